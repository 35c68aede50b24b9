// The table of a transfer's endings: each row's texts, close line and
// outcome as the operator at the screen, the log and the Lines screen read
// them, for the foreground and the background alike. A row out of its
// ending's place, or a text filled with the wrong facts, shows here.
#include <gtest/gtest.h>

#include <string>

#include "audit/audit_record.h"
#include "log/event_log.h"
#include "rules/transfer_endings.h"

namespace {

// Expands one text through ending_text() and returns it as a string, so that comparisons look at
// the characters and a failure prints both sides. The 400 bytes hold each text expected in full;
// the cutting of a text is tested with a smaller buffer of its own.
std::string filled(const EndingText& text, const EndingFacts& facts) {
    char out[400];
    ending_text(text, facts, out, sizeof out);
    return out;
}

// One expected row. logged, shown and event are texts after filling, and "" means that nothing is
// said there. closed is the raw pattern with its %d still in it, and null means that the ending
// has no close line.
struct EndingCase {
    int16_t ending;
    int16_t outcome;
    int16_t level;
    int16_t logged_by;
    const char* logged;
    const char* shown;  // the foreground's screen
    const char* event;  // the background's Lines screen
    const char* closed;
};

TEST(TransferEndings, each_ending_reads_as_the_station_writes_it) {
    // The facts differ from one another, so a text filled with the wrong one shows: 7 appears only
    // in the start time-out's text and SIGTERM only in the signal's. The null sum leaves the
    // SHA-256 tail off the finish line.
    const EndingFacts facts{"BRACKET", "MILL", 2, "progs/bracket.nc", 7, nullptr, "SIGTERM"};
    const EndingCase cases[] = {
        {ENDING_FINISHED, AUDIT_FINISHED, STATUS, LOGGED_BY_BACKGROUND,
         "Finish transfering \"BRACKET\" to \"MILL\" on COM2", "Finish transfering \"BRACKET\" to \"MILL\" on COM2",
         "finished BRACKET", "MSG12 Closed serial port. COM%d"},
        {ENDING_NO_PROGRAM_START, AUDIT_FINISHED, WARNING, LOGGED_BY_BOTH,
         "No program start found in program file: progs/bracket.nc",
         "No program start found in program file: progs/bracket.nc", "no program start in BRACKET",
         "MSG12 Closed serial port. COM%d"},
        {ENDING_ESC, AUDIT_STOPPED, STATUS, LOGGED_BY_BACKGROUND, "Transfer of \"BRACKET\" stopped", "",
         "stopped BRACKET", "MSG12 Closed serial port. COM%d"},
        {ENDING_STOPPED, AUDIT_STOPPED, STATUS, LOGGED_BY_BACKGROUND, "Transfer of \"BRACKET\" stopped", "",
         "stopped BRACKET", "MSG12 Closed serial port. COM%d"},
        {ENDING_OPERATOR_STOP, AUDIT_STOPPED, WARNING, LOGGED_BY_FOREGROUND,
         "Transfer of \"BRACKET\" to \"MILL\" stopped by the operator", "Transfer stopped....", "",
         "MSG12 Closed serial port. COM%d"},
        {ENDING_KEY_TIMEOUT, AUDIT_TIMED_OUT, DEBUG1, LOGGED_BY_BOTH, "Key wait timed out.", "Transfer timed out....",
         "timed out at the prompt", "MSG8 Closed serial port. COM%d"},
        {ENDING_FLOW_TIMEOUT, AUDIT_TIMED_OUT, WARNING, LOGGED_BY_BOTH, "Transfer timed out.",
         "Transfer timed out....", "timed out in XOFF", "MSG10 Closed serial port. COM%d"},
        {ENDING_START_TIMEOUT, AUDIT_TIMED_OUT, WARNING, LOGGED_BY_BOTH, "No XON from \"MILL\" within 7 seconds.",
         "Transfer timed out....", "no first XON", "MSG12 Closed serial port. COM%d"},
        {ENDING_LINE_NOT_OPENED, AUDIT_LINE_LOST, WARNING, LOGGED_BY_BOTH, "Unable to open serial port. COM2",
         "Unable to open serial port. COM2", "cannot open COM2", "MSG12 Closed serial port. COM%d"},
        {ENDING_LINE_LOST, AUDIT_LINE_LOST, WARNING, LOGGED_BY_BOTH, "Line lost on serial port. COM2",
         "Line lost on serial port. COM2", "line lost", "MSG12 Closed serial port. COM%d"},
        {ENDING_FILE_CHANGED, AUDIT_STOPPED, WARNING, LOGGED_BY_BOTH,
         "Program file changed during transfer: progs/bracket.nc",
         "Program file changed during transfer: progs/bracket.nc", "file changed: BRACKET",
         "MSG12 Closed serial port. COM%d"},
        {ENDING_SIGNAL, AUDIT_STOPPED, WARNING, LOGGED_BY_BOTH,
         "Transfer of \"BRACKET\" stopped: the station ends (SIGTERM)", "", "", nullptr},
    };
    // If ENDINGS changes without a matching change to the cases, the test stops here before it
    // compares a row.
    ASSERT_EQ(sizeof cases / sizeof cases[0], size_t(ENDINGS));
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.logged);
        // The rule is looked up by the ending's number, so the order of the cases does not matter,
        // but a rule standing in another ending's place brings the wrong texts and levels.
        const EndingRule& r = ending_rule(c.ending);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.level, c.level);
        EXPECT_EQ(r.logged_by, c.logged_by);
        EXPECT_EQ(filled(r.logged, facts), c.logged);
        EXPECT_EQ(filled(r.shown, facts), c.shown);
        EXPECT_EQ(filled(r.event, facts), c.event);
        // A std::string must not be built from a null pointer, so both sides turn null into
        // "(none)" first. The pattern is compared unfilled, unlike the three texts above.
        EXPECT_EQ(std::string(r.closed ? r.closed : "(none)"), c.closed ? c.closed : "(none)");
        // Only the lines the host can say a reason for add it.
        EXPECT_EQ(r.reason, c.ending == ENDING_LINE_NOT_OPENED || c.ending == ENDING_LINE_LOST);
    }
}

// The two time-outs differ in both text and level: the XOFF one has a numbered message at DEBUG2,
// the key wait a plain one at WARNING. The patterns are compared with their %d unfilled.
TEST(TransferEndings, the_foreground_alone_hears_of_a_port_that_would_not_close) {
    EXPECT_STREQ(ending_rule(ENDING_FLOW_TIMEOUT).close_failed, "MSG9 Unable to close serial port. COM%d");
    EXPECT_EQ(ending_rule(ENDING_FLOW_TIMEOUT).close_failed_level, DEBUG2);
    EXPECT_STREQ(ending_rule(ENDING_KEY_TIMEOUT).close_failed, "Unable to close serial port. COM%d");
    EXPECT_EQ(ending_rule(ENDING_KEY_TIMEOUT).close_failed_level, WARNING);
}

TEST(TransferEndings, a_finish_names_the_start_of_its_sum_and_a_long_text_is_cut_whole) {
    EndingFacts facts{"BRACKET", "MILL", 2, "", 0, "0123456789abcdef", nullptr};
    const EndingText finish = ending_rule(ENDING_FINISHED).logged;
    // Only the first 8 of the sum's 16 characters are shown. An empty sum, like a null one, drops
    // the whole tail, comma included.
    EXPECT_EQ(filled(finish, facts), "Finish transfering \"BRACKET\" to \"MILL\" on COM2, SHA-256 01234567");
    facts.sum = "";
    EXPECT_EQ(filled(finish, facts), "Finish transfering \"BRACKET\" to \"MILL\" on COM2");
    // The Lines screen keeps 40 characters of a part's name.
    const std::string long_name(60, 'P');
    // facts keeps only the pointer, so long_name has to outlive the calls that use it. Of its 60
    // characters the event text takes 40.
    facts.part = long_name.c_str();
    EXPECT_EQ(filled(ending_rule(ENDING_FINISHED).event, facts), "finished " + std::string(40, 'P'));
    char small[12];
    // The size passed includes the terminator: 12 bytes hold the 11 characters "Finish tran" and
    // the closing NUL.
    ending_text(finish, facts, small, sizeof small);
    EXPECT_STREQ(small, "Finish tran");
}

}  // namespace
