// Requests from the machines: one waiting request per NC, answered from the
// line service's passes once its delay is over and nothing stands in its
// way (the answers themselves are request_answers.cpp's).
#include "lines/requests.h"

#include <cstdio>
#include <cstring>

#include "audit/program_compare.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "lines/line_ports.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/request_answers.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"

namespace {

constexpr int NAME_SIZE = LINE_BUFFER_SIZE;

// What holds a request back once its delay is over.
enum Blocked : int16_t {
    FREE = 0,
    SENDING = 1,    // a transfer on its line
    INCOMING = 2,   // the NC is punching a program
    DOWN = 3,       // the line cannot be opened
    OPERATOR = 4,   // the operator chooses a part for the same NC
    CATALOGUE = 5,  // the catalogue is being loaded (not logged)
};

// One request, held by value: the slot keeps its own copies of the names and of the compare
// result, so whoever hands a request in need not keep them.
struct Waiting {
    int16_t kind;  // REQUEST_NONE: the slot is free
    char name[NAME_SIZE];
    int32_t serial;
    // Earliest time of the answer, on the clock of pc_now_us.
    int64_t due_us;
    int64_t operator_since_us;  // -1 until it waits for the operator
    // Starts as 0, which is FREE, so the first real reason always differs from it and gets logged.
    int16_t told;               // the Blocked it was last logged as waiting for
    char o_number[NAME_SIZE];   // REQUEST_COMPARE
    CompareResult compared;
};

// Indexed by NC, 0 to 3.
Waiting slots[4];
// Equals the number of slots whose kind is not REQUEST_NONE. Every place that fills or frees a
// slot must keep it in step, since request_pass returns at once when it is 0.
int16_t waiting_count;
int32_t serial_count;
// The NC the operator is choosing a part for, -1 for none; 0 would be a real NC.
int16_t operator_nc = -1;
bool catalogue_ready;
int16_t in_pass;  // an answer that waits (a cue) lets the other lines' passes run
void (*request_hook)(const RequestEvent*);

const char* nc_name(int16_t nc) { return nc_table[nc].name; }

// The event lies on the stack and its name points into w, so a hook must copy whatever it wants to
// keep after it returns.
void tell(int16_t event, int16_t nc, const Waiting& w, int16_t answer) {
    if (!request_hook) return;
    RequestEvent e{event, nc, w.serial, w.kind, answer, w.name};
    request_hook(&e);
}

// "part "BR"", "a listing", "the compare of O1234": what the request asks.
void describe(const Waiting& w, char* out, int size) {
    if (w.kind == REQUEST_PART) std::snprintf(out, size_t(size), "part \"%s\"", w.name);
    else if (w.kind == REQUEST_LISTING) std::snprintf(out, size_t(size), "a listing");
    else std::snprintf(out, size_t(size), "the compare of %s", w.o_number);
}

// The newest request of an NC wins. A replaced one is reported with its own serial before it is
// overwritten, and the count stays as it is because the slot was already occupied. Copying the
// whole of w also starts the delay, the operator's time and the logged reason afresh.
void put_in_slot(int16_t nc, const Waiting& w) {
    Waiting& slot = slots[nc];
    if (slot.kind != REQUEST_NONE) {
        char what[NAME_SIZE + 24];
        describe(slot, what, sizeof what);
        log_event(STATUS, "Request from \"%s\" for %s replaced by a newer one", nc_name(nc), what);
        tell(REQUEST_REPLACED, nc, slot, ANSWER_NONE);
    } else {
        ++waiting_count;
    }
    slot = w;
}

// Seconds to microseconds, a negative setting counting as 0. The widening comes before the
// multiplication: 3000 s is already 3,000,000,000 us, too much for 32 bits.
int64_t delay_us() { return int64_t(settings.requestdelay > 0 ? settings.requestdelay : 0) * 1000000; }

void answer(int16_t nc, Waiting& w, bool busy) {
    int16_t what = w.kind == REQUEST_LISTING ? ANSWER_LISTING : w.kind == REQUEST_COMPARE ? ANSWER_COMPARE
                                                                                           : ANSWER_PART;
    int16_t sent = 0;
    if (nc_table[nc].handshake != HANDSHAKE_XON_XOFF) {
        // The background transfers that answers are keep to XON/XOFF alone.
        log_event(WARNING, "Request from \"%s\" not answered: the NC has a hardware handshake", nc_name(nc));
        signal_line_warning();
    } else if (busy) {
        what = ANSWER_BUSY;
        sent = answer_busy(nc);
    } else if (w.kind == REQUEST_LISTING) {
        sent = answer_listing(nc);
    } else if (w.kind == REQUEST_COMPARE) {
        sent = answer_compare(nc, w.o_number, w.compared);
    } else {
        sent = answer_part(nc, w.name, &what);
    }
    tell(REQUEST_ANSWERED, nc, w, sent ? what : int16_t(ANSWER_NONE));
    w.kind = REQUEST_NONE;
    --waiting_count;
}

// The order matters. The line itself is tested before the operator, so OPERATOR means that the
// line could send, which the LINE BUSY answer relies on. The catalogue comes last, as that answer
// does not need it.
int16_t blocked(int16_t nc) {
    const NcRecord& r = nc_table[nc];
    // The second test also holds the request back when the COM port is busy with a transfer of
    // another NC that shares it.
    if (nc_transfer_running(nc) || comm_transfer_running(r.comm)) return SENDING;
    // comm counts from 1 and line_ports from 0; the range test keeps the index within the four
    // ports.
    if (r.comm >= 1 && r.comm <= 4 && line_ports[r.comm - 1].owner == LINE_FOREGROUND) return SENDING;
    switch (line_service_state(nc)) {
    case LINE_SERVICE_RECEIVING:
    case LINE_SERVICE_HELD: return INCOMING;
    case LINE_SERVICE_DOWN: return DOWN;
    case LINE_SERVICE_FOREGROUND: return SENDING;
    default: break;
    }
    if (operator_nc == nc) return OPERATOR;
    if (!catalogue_ready) return CATALOGUE;
    return FREE;
}

void tell_waiting(int16_t nc, Waiting& w, int16_t why) {
    // Called on every pass while the request waits, so a reason is logged only when it changes.
    // CATALOGUE leaves told as it was.
    if (w.told == why || why == CATALOGUE) return;
    w.told = why;
    const NcRecord& r = nc_table[nc];
    switch (why) {
    case SENDING: log_event(STATUS, "Request from \"%s\" waits: COM%d is sending", r.name, r.comm); break;
    case INCOMING: log_event(STATUS, "Request from \"%s\" waits: a program is coming in", r.name); break;
    case DOWN: log_event(STATUS, "Request from \"%s\" waits: COM%d cannot be opened", r.name, r.comm); break;
    // Only OPERATOR gets here: FREE is not passed in and CATALOGUE has returned above.
    default:
        log_event(STATUS, "Request from \"%s\" waits: the operator chooses a part for \"%s\"", r.name, r.name);
        break;
    }
}

}  // namespace

// Tries each comment of the line until one is a request: "(TEST)(PRG=br2)" gives REQUEST_PART with
// the name "BR2". Text is turned to capitals and trimmed first. name is written only for
// REQUEST_PART. The search goes on just after each '(', so in "(A (DIR)" the inner "(DIR)" is
// still found.
int16_t parse_request_comment(const char* line, char* name, int size) {
    for (const char* open = std::strchr(line, '('); open; open = std::strchr(open + 1, '(')) {
        const char* close = std::strchr(open + 1, ')');
        // With no ')' after this '(' no later comment can be closed either, so the search ends.
        if (!close) return REQUEST_NONE;
        char text[NAME_SIZE];
        size_t n = 0;
        for (const char* p = open + 1; p < close && n < sizeof text - 1; ++p)
            text[n++] = char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
        text[n] = 0;
        char* t = text;
        while (*t == ' ' || *t == '\t') ++t;
        char* end = t + std::strlen(t);
        while (end > t && (end[-1] == ' ' || end[-1] == '\t')) *--end = 0;
        const char* asked = nullptr;
        if (std::strncmp(t, "PRG=", 4) == 0) asked = t + 4;
        else if (std::strncmp(t, "SEND ", 5) == 0) asked = t + 5;
        else if (std::strcmp(t, "DIR") == 0) return REQUEST_LISTING;
        if (!asked) continue;
        while (*asked == ' ' || *asked == '\t') ++asked;
        // "(PRG=)" names nothing and is passed over like an ordinary comment.
        if (!*asked) continue;
        if (std::strcmp(asked, "DIRLIST") == 0) return REQUEST_LISTING;
        std::snprintf(name, size_t(size), "%s", asked);
        return REQUEST_PART;
    }
    return REQUEST_NONE;
}

// Compares by value, so with the number set to 9000 both "O9000" and "O09000" match, while
// "O9000A" does not. The limit on n stops a long row of digits before it can overflow: n never
// gets past 1,000,009.
bool is_request_number(const char* o_number) {
    if (!o_number || (o_number[0] != 'O' && o_number[0] != 'o') || !o_number[1]) return false;
    long n = 0;
    for (const char* p = o_number + 1; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) return false;
        n = n * 10 + (*p - '0');
    }
    return n == settings.requestnumber;
}

// Only notes the request; the answer comes from a later request_pass. name is read for
// REQUEST_PART alone.
void take_request(int16_t nc, int16_t kind, const char* name) {
    Waiting w{};
    w.kind = kind;
    std::snprintf(w.name, sizeof w.name, "%s", kind == REQUEST_PART ? name : "");
    // Counted over all NCs and both ways in, so a hook can match the end of a request with its
    // start.
    w.serial = ++serial_count;
    w.due_us = pc_now_us() + delay_us();
    w.operator_since_us = -1;
    char what[NAME_SIZE + 24];
    describe(w, what, sizeof what);
    log_event(STATUS, "Request from \"%s\" on COM%d: %s", nc_name(nc), nc_table[nc].comm, what);
    // Told before the slot is filled, so when an older request is replaced the hook hears of the
    // new one first and of the replacement after it.
    tell(REQUEST_TAKEN, nc, w, ANSWER_NONE);
    put_in_slot(nc, w);
}

// Queues a compare result under the same delay and blocking as a request, and like one it replaces
// whatever the NC had waiting. result must not be null. The event's name is empty; the O number is
// kept in the slot.
void take_compare_answer(int16_t nc, const char* o_number, const CompareResult* result) {
    Waiting w{};
    w.kind = REQUEST_COMPARE;
    w.serial = ++serial_count;
    w.due_us = pc_now_us() + delay_us();
    w.operator_since_us = -1;
    std::snprintf(w.o_number, sizeof w.o_number, "%s", o_number);
    w.compared = *result;
    tell(REQUEST_TAKEN, nc, w, ANSWER_NONE);
    put_in_slot(nc, w);
}

void request_pass() {
    // A slot is freed only at the end of answer(), so a pass run from within an answer would find
    // the same request still waiting and answer it again.
    if (waiting_count == 0 || in_pass) return;
    in_pass = 1;
    const int64_t now = pc_now_us();
    for (int16_t nc = 0; nc < 4; ++nc) {
        Waiting& w = slots[nc];
        if (w.kind == REQUEST_NONE || now < w.due_us) continue;
        // The settings may have changed since the request was taken, so this is tested again when
        // it falls due.
        if (!nc_table[nc].request || line_service_state(nc) == LINE_SERVICE_OFF) {
            log_event(STATUS, "Request from \"%s\" dropped: the NC takes no requests now", nc_name(nc));
            tell(REQUEST_ANSWERED, nc, w, ANSWER_NONE);
            w.kind = REQUEST_NONE;
            --waiting_count;
            continue;
        }
        int16_t why = blocked(nc);
        bool busy = false;
        if (why == OPERATOR) {
            if (w.operator_since_us < 0) w.operator_since_us = now;
            // Counted from the first pass that found the operator in the way, not from the
            // request. With a wait of 60, one first held at 100 s is answered LINE BUSY from 160 s
            // on; with 0 it waits as long as the operator takes.
            busy = settings.requestwait > 0 && now - w.operator_since_us >= int64_t(settings.requestwait) * 1000000;
        }
        if (why != FREE && !busy) {
            tell_waiting(nc, w, why);
            // The request keeps its slot for the next pass, and the other NCs still get their
            // turn.
            continue;
        }
        answer(nc, w, busy);
    }
    // Every way through the loop must end here; a return from inside it would leave in_pass set
    // and stop all later passes.
    in_pass = 0;
}

// Holds back the requests of this one NC until another value is set, -1 for none.
void request_operator_choosing(int16_t nc) { operator_nc = nc; }

int16_t requests_waiting() { return waiting_count; }

// Until this is true, requests of every kind wait, listings and compares included.
void requests_catalogue_ready(bool ready) { catalogue_ready = ready; }

// Returns 0 and leaves text as it was when nothing waits. During the delay it shows the time left,
// afterwards the reason last logged by tell_waiting.
int16_t request_waiting(int16_t nc, char* text, int size) {
    if (nc < 0 || nc > 3 || slots[nc].kind == REQUEST_NONE) return 0;
    const Waiting& w = slots[nc];
    const char* what = w.kind == REQUEST_PART ? w.name : w.kind == REQUEST_LISTING ? "listing" : "compare";
    const int64_t left = w.due_us - pc_now_us();
    if (left > 0) {
        // Rounded up, so 1,200,000 us shows as "2 s" and a delay still running never shows as 0.
        std::snprintf(text, size_t(size), "%s in %d s", what, int((left + 999999) / 1000000));
        return 1;
    }
    switch (w.told) {
    case SENDING: std::snprintf(text, size_t(size), "%s: line busy", what); break;
    case INCOMING: std::snprintf(text, size_t(size), "%s: receiving", what); break;
    case DOWN: std::snprintf(text, size_t(size), "%s: line down", what); break;
    case OPERATOR: std::snprintf(text, size_t(size), "%s: operator", what); break;
    default: std::snprintf(text, size_t(size), "%s", what); break;
    }
    return 1;
}

void set_request_hook(void (*hook)(const RequestEvent* event)) { request_hook = hook; }

// Slots and count are cleared together to stay in step. Afterwards the hook has to be set again,
// and requests wait until requests_catalogue_ready(true) is called.
void reset_requests() {
    for (Waiting& w : slots) w = Waiting{};
    waiting_count = 0;
    serial_count = 0;
    operator_nc = -1;
    catalogue_ready = false;
    in_pass = 0;
    request_hook = nullptr;
}
