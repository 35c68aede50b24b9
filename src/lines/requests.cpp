// Requests from the machines: one waiting request per NC, answered from the
// line service's passes once its delay is over and nothing stands in its
// way. The part goes out as a background transfer with the NC's settings;
// a listing or a refusal is written as a small program of comments and goes
// out the same way, so every answer has the transfer's log lines, cues and
// audit record.
#include "lines/requests.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit_record.h"
#include "audit/program_compare.h"
#include "catalogue/catalogue.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "lines/library.h"
#include "lines/line_ports.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "log/event_log.h"
#include "vault/station_vault.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"
#include "status/status.h"
#include "rules/program_check.h"
#include "rules/program_cursor.h"
#include "rules/send_preparation.h"

namespace {

constexpr int NAME_SIZE = LINE_BUFFER_SIZE;
const char ANSWER_FILE[] = "answer.tmp";

// What holds a request back once its delay is over.
enum Blocked : int16_t {
    FREE = 0,
    SENDING = 1,    // a transfer on its line
    INCOMING = 2,   // the NC is punching a program
    DOWN = 3,       // the line cannot be opened
    OPERATOR = 4,   // the operator chooses a part for the same NC
    CATALOGUE = 5,  // the catalogue is being loaded (not logged)
};

struct Waiting {
    int16_t kind;  // REQUEST_NONE: the slot is free
    char name[NAME_SIZE];
    int32_t serial;
    int64_t due_us;
    int64_t operator_since_us;  // -1 until it waits for the operator
    int16_t told;               // the Blocked it was last logged as waiting for
    char o_number[NAME_SIZE];   // REQUEST_COMPARE
    CompareResult compared;
};

Waiting slots[4];
int16_t waiting_count;
int32_t serial_count;
int16_t operator_nc = -1;
bool catalogue_ready;
int16_t in_pass;  // an answer that waits (a cue) lets the other lines' passes run
void (*request_hook)(const RequestEvent*);

const char* nc_name(int16_t nc) { return nc_table[nc].name; }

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

int64_t delay_us() { return int64_t(settings.requestdelay > 0 ? settings.requestdelay : 0) * 1000000; }

int16_t comment_width() {
    int16_t w = settings.requestwidth;
    return w < 10 ? 10 : w > LINE_BUFFER_SIZE - 1 ? int16_t(LINE_BUFFER_SIZE - 1) : w;
}

// ---------------------------------------------------------------- answers

// A comment line as a controller takes it: ISO 840 capitals, no
// parentheses or '%' inside, cut to REQUESTWIDTH with its parentheses.
void put_comment(PcFile* f, const char* text) {
    char line[LINE_BUFFER_SIZE];
    const int room = comment_width() - 2;
    int n = 0;
    line[n++] = '(';
    for (const char* p = text; *p && n <= room; ++p) {
        int c = uint8_t(*p);
        if (c >= 'a' && c <= 'z') c -= 32;
        if (!iso840_character(c) || std::strchr("()%\t\r", c)) c = '-';
        line[n++] = char(c);
    }
    line[n++] = ')';
    line[n] = 0;
    pc_fprintf(f, "%s\n", line);
}

__attribute__((format(printf, 2, 3))) void put_commentf(PcFile* f, const char* format, ...) {
    char text[LINE_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    put_comment(f, text);
}

// Names of entries, at most REQUESTLINES, the rest counted.
void put_names(PcFile* f, char** entries, int16_t count) {
    int16_t limit = settings.requestlines > 0 ? settings.requestlines : 1;
    for (int16_t i = 0; i < count && i < limit; ++i) put_comment(f, part_name_of(entries[i]));
    if (count > limit) put_commentf(f, "%d MORE NOT LISTED", count - limit);
}

// The answer program's file in the NC's folder, opened afresh with its
// first lines; null when it cannot be written.
PcFile* begin_answer(int16_t nc, char* path, int size) {
    char folder[RECEIVE_PATH_SIZE];
    if (!receive_folder(nc, folder, sizeof folder)) return nullptr;
    std::snprintf(path, size_t(size), "%s/%s", folder, ANSWER_FILE);
    PcFile* f = pc_fopen(path, "w");
    if (f) pc_fprintf(f, "%%\nO%04d\n", int(settings.requestnumber));
    return f;
}

bool end_answer(PcFile* f) {
    pc_fprintf(f, "M30\n%%\n");
    return pc_fclose(f) == 0;
}

// The file goes out to the NC as a background transfer; label names it in
// the log and the audit record. 1 when it has begun.
int16_t send_file(int16_t nc, const char* label, const char* path) {
    AuditRecord audit{};
    begin_send_record(&audit, nc, label, path);
    PreparedSend send{};
    send.nc = nc;
    send.record = &nc_table[nc];
    send.part = label;
    send.path = path;
    send.announce_first = false;
    send.audit = &audit;
    if (!prepare_send(&send)) {
        signal_line_warning();
        return 0;
    }
    return start_background_transfer(&send);
}

// A comment answer: label for the log, then the lines that fill(f) writes.
template <typename Fill>
int16_t send_comments(int16_t nc, const char* label, Fill fill) {
    char path[RECEIVE_PATH_SIZE];
    char text[NAME_SIZE + 8];
    std::snprintf(text, sizeof text, "O%04d %s", int(settings.requestnumber), label);
    PcFile* f = begin_answer(nc, path, sizeof path);
    if (!f) {
        log_event(WARNING, "Request from \"%s\" not answered: cannot write %s", nc_name(nc), path);
        signal_line_warning();
        return 0;
    }
    fill(f);
    if (!end_answer(f)) {
        log_event(WARNING, "Request from \"%s\" not answered: cannot write %s", nc_name(nc), path);
        signal_line_warning();
        return 0;
    }
    return send_file(nc, text, path);
}

// A name as the answers show it: characters the control cannot take are '-'.
bool same_as_shown(const char* name, const char* asked, bool whole) {
    size_t i = 0;
    for (; asked[i]; ++i) {
        int c = uint8_t(name[i]);
        if (!c) return false;
        if (c >= 'a' && c <= 'z') c -= 32;
        if (!iso840_character(c) || std::strchr("()%\t\r", c)) c = '-';
        if (c != asked[i]) return false;
    }
    return !whole || !name[i];
}

int16_t answer_listing(int16_t nc) {
    int16_t count = 0;
    char** list = nc_parts(nc, &count);
    log_event(STATUS, "Request from \"%s\" answered: a listing of %d parts", nc_name(nc), count);
    int16_t sent = send_comments(nc, "LISTING", [&](PcFile* f) {
        put_commentf(f, "%d PARTS FOR %s", count, nc_name(nc));
        put_names(f, list, count);
    });
    std::free(list);
    return sent;
}

int16_t answer_part(int16_t nc, const Waiting& w, int16_t* answer) {
    const char* asked = w.name;
    int16_t count = 0;
    char** list = nc_parts(nc, &count);
    char** run = nullptr;
    int16_t n = list ? match_part_names(list, count, asked, &run) : 0;
    const char* entry = nullptr;
    for (int16_t i = 0; i < n && !entry; ++i)
        if (std::strcmp(part_name_of(run[i]), asked) == 0) entry = run[i];
    if (n == 0 && list) {
        // The name as a listing showed it, '-' for what the control cannot take.
        int16_t m = 0;
        for (int16_t i = 0; i < count; ++i)
            if (same_as_shown(part_name_of(list[i]), asked, false)) list[m++] = list[i];
        run = list;
        n = m;
        for (int16_t i = 0; i < n && !entry; ++i)
            if (same_as_shown(part_name_of(run[i]), asked, true)) entry = run[i];
    }
    if (!entry && n == 1) {
        entry = run[0];
        log_event(STATUS, "Request from \"%s\": \"%s\" taken as the unique prefix of \"%s\"", nc_name(nc), asked,
                  part_name_of(entry));
    }
    int16_t sent = 0;
    if (!entry && n == 0 && vault_not_released(asked)) {
        // In the library, but no revision of it is released.
        *answer = ANSWER_NOT_FOUND;
        log_event(STATUS, "Request from \"%s\" answered: \"%s\" is not released", nc_name(nc), asked);
        sent = send_comments(nc, "NOT RELEASED", [&](PcFile* f) { put_commentf(f, "NOT RELEASED %s", asked); });
    } else if (!entry && n == 0) {
        *answer = ANSWER_NOT_FOUND;
        log_event(STATUS, "Request from \"%s\" answered: no part \"%s\"", nc_name(nc), asked);
        sent = send_comments(nc, "NOT FOUND", [&](PcFile* f) { put_commentf(f, "NOT FOUND %s", asked); });
    } else if (!entry) {
        *answer = ANSWER_AMBIGUOUS;
        log_event(STATUS, "Request from \"%s\" answered: \"%s\" matches %d parts", nc_name(nc), asked, n);
        sent = send_comments(nc, "AMBIGUOUS", [&](PcFile* f) {
            put_commentf(f, "%d PARTS MATCH %s", n, asked);
            put_names(f, run, n);
        });
    }
    if (*answer != ANSWER_PART) {
        std::free(list);
        return sent;
    }

    char part[NAME_SIZE];
    std::snprintf(part, sizeof part, "%s", part_name_of(entry));
    std::free(list);
    char path[64];
    PcFile* file = nullptr;
    if (look_up_program(entry, path, sizeof path) == LOOKUP_FOUND) file = pc_fopen(path, "r");
    else path[0] = 0;
    if (!file) {
        *answer = ANSWER_FILE_MISSING;
        log_event(WARNING, "Request from \"%s\" answered: file missing for \"%s\"%s%s", nc_name(nc), part,
                  path[0] ? ": " : "", path);
        signal_line_warning();
        return send_comments(nc, "FILE MISSING", [&](PcFile* f) { put_commentf(f, "FILE MISSING %s", part); });
    }
    char revision[64];
    if (!vault_program_revision(path, revision, sizeof revision)) {
        pc_fclose(file);
        *answer = ANSWER_REFUSED;
        log_event(WARNING, "Program changed since its release: %s", path);
        signal_line_warning();
        record_refused(nc, part, path, 0);
        return send_comments(nc, "NOT RELEASED", [&](PcFile* f) { put_commentf(f, "NOT RELEASED %s", part); });
    }
    const NcRecord& r = nc_table[nc];
    if (warn_uncarried_bytes(file, r, path, false)) signal_line_warning();
    if (r.check != 0) {
        // Nobody at the station to say "send anyway": a program that breaks
        // a rule is refused, and the operator at the machine told so.
        CheckResult result;
        int16_t broken =
            check_program(file, r.check, r.decimals, int16_t(std::strlen(nc_line_end(&r))), r.data, &result);
        pc_fclose(file);
        if (broken) {
            *answer = ANSWER_REFUSED;
            log_event(WARNING, "Request from \"%s\" answered: \"%s\" refused by the program check, %ld line(s) in %s",
                      nc_name(nc), part, long(result.lines), path);
            char first[256] = "";
            if (result.shown > 0) describe_finding(result.findings[0], r.decimals, first, sizeof first);
            if (first[0]) log_event(WARNING, "Program check: %s", first);
            signal_line_warning();
            record_refused(nc, part, path, broken);
            return send_comments(nc, "REFUSED", [&](PcFile* f) {
                put_commentf(f, "REFUSED BY CHECK %s", part);
                if (result.shown > 0) put_commentf(f, "LINE %ld", long(result.findings[0].line));
            });
        }
    } else {
        pc_fclose(file);
    }
    log_event(STATUS, "Request from \"%s\" answered: part \"%s\"", nc_name(nc), part);
    return send_file(nc, part, path);
}

int16_t answer_compare(int16_t nc, const Waiting& w) {
    const CompareResult& c = w.compared;
    log_event(STATUS, "Compare of %s sent back to \"%s\"", w.o_number, nc_name(nc));
    return send_comments(nc, "COMPARE", [&](PcFile* f) {
        if (c.outcome == COMPARE_IDENTICAL) {
            put_commentf(f, "COMPARE %s IDENTICAL", w.o_number);
        } else if (c.outcome == COMPARE_DIFFERENT) {
            put_commentf(f, "COMPARE %s DIFFERENT", w.o_number);
            put_commentf(f, "RECEIVED LINE %ld", long(c.received_line));
            if (c.received_text[0]) put_comment(f, c.received_text);
            put_commentf(f, "LIBRARY LINE %ld", long(c.library_line));
            if (c.library_text[0]) put_comment(f, c.library_text);
        } else if (c.outcome == COMPARE_AMBIGUOUS) {
            put_commentf(f, "COMPARE %s AMBIGUOUS", w.o_number);
            put_commentf(f, "%d IN LIBRARY NONE IDENTICAL", int(c.matches));
            for (int i = 0; i < COMPARE_NAMES && i < c.matches; ++i) put_comment(f, c.names[i]);
        } else if (c.outcome == COMPARE_FAILED) {
            put_commentf(f, "COMPARE %s FAILED", w.o_number);
        } else {
            put_commentf(f, "COMPARE %s NOT IN LIBRARY", w.o_number);
        }
    });
}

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
        log_event(STATUS, "Request from \"%s\" answered: line busy, the operator at the station chooses a part",
                  nc_name(nc));
        sent = send_comments(nc, "LINE BUSY", [&](PcFile* f) { put_comment(f, "LINE BUSY TRY AGAIN"); });
    } else if (w.kind == REQUEST_LISTING) {
        sent = answer_listing(nc);
    } else if (w.kind == REQUEST_COMPARE) {
        sent = answer_compare(nc, w);
    } else {
        sent = answer_part(nc, w, &what);
    }
    tell(REQUEST_ANSWERED, nc, w, sent ? what : int16_t(ANSWER_NONE));
    w.kind = REQUEST_NONE;
    --waiting_count;
}

int16_t blocked(int16_t nc) {
    const NcRecord& r = nc_table[nc];
    if (nc_transfer_running(nc) || comm_transfer_running(r.comm)) return SENDING;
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
    if (w.told == why || why == CATALOGUE) return;
    w.told = why;
    const NcRecord& r = nc_table[nc];
    switch (why) {
    case SENDING: log_event(STATUS, "Request from \"%s\" waits: COM%d is sending", r.name, r.comm); break;
    case INCOMING: log_event(STATUS, "Request from \"%s\" waits: a program is coming in", r.name); break;
    case DOWN: log_event(STATUS, "Request from \"%s\" waits: COM%d cannot be opened", r.name, r.comm); break;
    default:
        log_event(STATUS, "Request from \"%s\" waits: the operator chooses a part for \"%s\"", r.name, r.name);
        break;
    }
}

}  // namespace

int16_t parse_request_comment(const char* line, char* name, int size) {
    for (const char* open = std::strchr(line, '('); open; open = std::strchr(open + 1, '(')) {
        const char* close = std::strchr(open + 1, ')');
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
        if (!*asked) continue;
        if (std::strcmp(asked, "DIRLIST") == 0) return REQUEST_LISTING;
        std::snprintf(name, size_t(size), "%s", asked);
        return REQUEST_PART;
    }
    return REQUEST_NONE;
}

bool is_request_number(const char* o_number) {
    if (!o_number || (o_number[0] != 'O' && o_number[0] != 'o') || !o_number[1]) return false;
    long n = 0;
    for (const char* p = o_number + 1; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) return false;
        n = n * 10 + (*p - '0');
    }
    return n == settings.requestnumber;
}

void take_request(int16_t nc, int16_t kind, const char* name) {
    Waiting w{};
    w.kind = kind;
    std::snprintf(w.name, sizeof w.name, "%s", kind == REQUEST_PART ? name : "");
    w.serial = ++serial_count;
    w.due_us = pc_now_us() + delay_us();
    w.operator_since_us = -1;
    char what[NAME_SIZE + 24];
    describe(w, what, sizeof what);
    log_event(STATUS, "Request from \"%s\" on COM%d: %s", nc_name(nc), nc_table[nc].comm, what);
    tell(REQUEST_TAKEN, nc, w, ANSWER_NONE);
    put_in_slot(nc, w);
}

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
    if (waiting_count == 0 || in_pass) return;
    in_pass = 1;
    const int64_t now = pc_now_us();
    for (int16_t nc = 0; nc < 4; ++nc) {
        Waiting& w = slots[nc];
        if (w.kind == REQUEST_NONE || now < w.due_us) continue;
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
            busy = settings.requestwait > 0 && now - w.operator_since_us >= int64_t(settings.requestwait) * 1000000;
        }
        if (why != FREE && !busy) {
            tell_waiting(nc, w, why);
            continue;
        }
        answer(nc, w, busy);
    }
    in_pass = 0;
}

void request_operator_choosing(int16_t nc) { operator_nc = nc; }

int16_t requests_waiting() { return waiting_count; }

void requests_catalogue_ready(bool ready) { catalogue_ready = ready; }

int16_t request_waiting(int16_t nc, char* text, int size) {
    if (nc < 0 || nc > 3 || slots[nc].kind == REQUEST_NONE) return 0;
    const Waiting& w = slots[nc];
    const char* what = w.kind == REQUEST_PART ? w.name : w.kind == REQUEST_LISTING ? "listing" : "compare";
    const int64_t left = w.due_us - pc_now_us();
    if (left > 0) {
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

void reset_requests() {
    for (Waiting& w : slots) w = Waiting{};
    waiting_count = 0;
    serial_count = 0;
    operator_nc = -1;
    catalogue_ready = false;
    in_pass = 0;
    request_hook = nullptr;
}
