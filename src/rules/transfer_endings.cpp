// The table of a transfer's endings and the filling of its texts.
#include "rules/transfer_endings.h"

#include <cstdio>

#include "audit/audit_record.h"
#include "log/event_log.h"

namespace {

constexpr const char* CLOSED = "MSG12 Closed serial port. COM%d";
constexpr const char* CLOSE_FAILED = "Unable to close serial port. COM%d";
// A null format makes ending_text return an empty string, so a row can leave out a text without
// its args being looked at.
constexpr EndingText NONE{nullptr, WITH_NOTHING};
// Shared by the three time-out rows: the screen shows the same words for each, while their log
// lines and events tell them apart.
constexpr EndingText TIMED_OUT{"Transfer timed out....", WITH_NOTHING};

// In TransferEnding's order.
constexpr EndingRule RULES[ENDINGS] = {
    // ENDING_FINISHED: the foreground shows the finish, the background logs it.
    {AUDIT_FINISHED, STATUS, {"Finish transfering \"%s\" to \"%s\" on COM%d", WITH_FINISH}, LOGGED_BY_BACKGROUND,
     false, ENDING_CUE_FINISHED, CLOSED, CLOSE_FAILED, WARNING,
     {"Finish transfering \"%s\" to \"%s\" on COM%d", WITH_FINISH}, {"finished %.40s", WITH_PART}, true},
    // ENDING_NO_PROGRAM_START: logged when the file is through, before the closing '%'.
    {AUDIT_FINISHED, WARNING, {"No program start found in program file: %s", WITH_PATH}, LOGGED_BY_BOTH, false,
     ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING, {"No program start found in program file: %s", WITH_PATH},
     {"no program start in %.40s", WITH_PART}},
    // ENDING_ESC: the operator at the screen knows; the Lines screen's operator does not.
    {AUDIT_STOPPED, STATUS, {"Transfer of \"%s\" stopped", WITH_PART}, LOGGED_BY_BACKGROUND, false, ENDING_CUE_NONE,
     CLOSED, CLOSE_FAILED, WARNING, NONE, {"stopped %.40s", WITH_PART}},
    // ENDING_STOPPED: logged when it is stopped, closed once the closing '%' is out.
    {AUDIT_STOPPED, STATUS, {"Transfer of \"%s\" stopped", WITH_PART}, LOGGED_BY_BACKGROUND, false, ENDING_CUE_NONE,
     CLOSED, CLOSE_FAILED, WARNING, NONE, {"stopped %.40s", WITH_PART}},
    // ENDING_OPERATOR_STOP
    {AUDIT_STOPPED, WARNING, {"Transfer of \"%s\" to \"%s\" stopped by the operator", WITH_PART_AND_NC},
     LOGGED_BY_FOREGROUND, false, ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING,
     {"Transfer stopped....", WITH_NOTHING}, NONE},
    // ENDING_KEY_TIMEOUT
    {AUDIT_TIMED_OUT, DEBUG1, {"Key wait timed out.", WITH_NOTHING}, LOGGED_BY_BOTH, false, ENDING_CUE_WARNING,
     "MSG8 Closed serial port. COM%d", CLOSE_FAILED, WARNING, TIMED_OUT, {"timed out at the prompt", WITH_NOTHING}},
    // ENDING_FLOW_TIMEOUT
    {AUDIT_TIMED_OUT, WARNING, {"Transfer timed out.", WITH_NOTHING}, LOGGED_BY_BOTH, false, ENDING_CUE_WARNING,
     "MSG10 Closed serial port. COM%d", "MSG9 Unable to close serial port. COM%d", DEBUG2, TIMED_OUT,
     {"timed out in XOFF", WITH_NOTHING}},
    // ENDING_START_TIMEOUT
    {AUDIT_TIMED_OUT, WARNING, {"No XON from \"%s\" within %d seconds.", WITH_NC_AND_WAITXON}, LOGGED_BY_BOTH, false,
     ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING, TIMED_OUT, {"no first XON", WITH_NOTHING}},
    // ENDING_LINE_NOT_OPENED
    {AUDIT_LINE_LOST, WARNING, {"Unable to open serial port. COM%d", WITH_COMM}, LOGGED_BY_BOTH, true,
     ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING, {"Unable to open serial port. COM%d", WITH_COMM},
     {"cannot open COM%d", WITH_COMM}},
    // ENDING_LINE_LOST
    {AUDIT_LINE_LOST, WARNING, {"Line lost on serial port. COM%d", WITH_COMM}, LOGGED_BY_BOTH, true,
     ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING, {"Line lost on serial port. COM%d", WITH_COMM},
     {"line lost", WITH_NOTHING}},
    // ENDING_FILE_CHANGED
    {AUDIT_STOPPED, WARNING, {"Program file changed during transfer: %s", WITH_PATH}, LOGGED_BY_BOTH, false,
     ENDING_CUE_WARNING, CLOSED, CLOSE_FAILED, WARNING, {"Program file changed during transfer: %s", WITH_PATH},
     {"file changed: %.40s", WITH_PART}},
    // ENDING_SIGNAL: the process ends next.
    {AUDIT_STOPPED, WARNING, {"Transfer of \"%s\" stopped: the station ends (%s)", WITH_PART_AND_SIGNAL},
     LOGGED_BY_BOTH, false, ENDING_CUE_NONE, nullptr, nullptr, WARNING, NONE, NONE},
};

// Passing a null pointer to %s is undefined, so a fact the caller left out is printed as nothing.
const char* text_of(const char* s) { return s ? s : ""; }

}  // namespace

// The ending is used directly as the index, so the rows of RULES must stay in the enum's order. A
// number outside 0 to ENDINGS - 1, such as -1 or 12, gets the ENDING_ESC row instead of reading
// past the table. The row is static, so the reference stays valid.
const EndingRule& ending_rule(int16_t ending) { return RULES[ending >= 0 && ending < ENDINGS ? ending : int16_t(ENDING_ESC)]; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The args value chooses which facts go to the format, and the format comes from the table, so the
// compiler cannot check the two against each other. A row's conversions must match its args in
// number, type and order: WITH_NC_AND_WAITXON needs a %s and then a %d. A text too long for out is
// cut and still terminated.
void ending_text(const EndingText& text, const EndingFacts& f, char* out, int size) {
    // With no room even for the terminator, out is left untouched.
    if (size <= 0) return;
    // Terminated before the null check, so a row without a text yields an empty string and not
    // what the buffer held before.
    out[0] = 0;
    if (!text.format) return;
    const size_t n = size_t(size);
    switch (text.args) {
    case WITH_COMM: std::snprintf(out, n, text.format, f.comm); break;
    case WITH_PATH: std::snprintf(out, n, text.format, text_of(f.path)); break;
    case WITH_PART: std::snprintf(out, n, text.format, text_of(f.part)); break;
    case WITH_PART_AND_NC: std::snprintf(out, n, text.format, text_of(f.part), text_of(f.nc_name)); break;
    case WITH_NC_AND_WAITXON: std::snprintf(out, n, text.format, text_of(f.nc_name), int(f.waitxon)); break;
    case WITH_PART_AND_SIGNAL: std::snprintf(out, n, text.format, text_of(f.part), text_of(f.signal)); break;
    case WITH_FINISH: {
        // snprintf returns the length the whole text needs, not what was stored. Part "A1", NC "L"
        // and COM1 give k = 38, whether size is 80 or 30.
        const int k = std::snprintf(out, n, text.format, text_of(f.part), text_of(f.nc_name), f.comm);
        // The sum is added only when the first text fitted whole. With k = 38 and size 80 it
        // starts at the terminator, has 42 bytes left and takes 18 characters. With size 30 it is
        // skipped, as out + 38 would lie outside the buffer.
        if (f.sum && f.sum[0] && k >= 0 && k < size) std::snprintf(out + k, n - size_t(k), ", SHA-256 %.8s", f.sum);
        break;
    }
    // WITH_NOTHING comes here, and so does an unknown args value. The format is copied as plain
    // text, so a conversion in it is never filled from a missing argument.
    default: std::snprintf(out, n, "%s", text.format); break;
    }
}
#pragma GCC diagnostic pop
