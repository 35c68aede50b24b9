// The report of a reception at its end, after its file is in place: the
// log's lines, the Lines screen's events and the cue, the hook of the tests
// and benchmarks, the vault, and the audit record that is published as an
// event; the two ends that store nothing (a compare, a request); and what
// the service does, told to the status as it changes.
#include <climits>
#include <cstdio>
#include <cstring>

#include "audit/program_compare.h"
#include "catalogue/path_list.h"
#include "lines/line_cues.h"
#include "lines/line_events.h"
#include "lines/lines.h"
#include "lines/reception.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "status/status.h"
#include "vault/station_vault.h"

namespace {

void (*reception_hook)(const ReceptionReport*);

int16_t audit_outcome_of(int16_t outcome, const char* cut) {
    switch (outcome) {
    case RECEPTION_STORED:
    case RECEPTION_IDENTICAL:
    case RECEPTION_COMPARED:
    case RECEPTION_REQUEST: return AUDIT_FINISHED;
    case RECEPTION_KEPT_APART:
        // Kept apart for its line errors alone, it did come to its end.
        if (!*cut) return AUDIT_FINISHED;
        return std::strcmp(cut, "line lost") == 0 ? AUDIT_LINE_LOST : AUDIT_STOPPED;
    default: return AUDIT_STOPPED;  // nothing could be written
    }
}

// The audit record of the reception: appended to audit.txt (AUDIT), and
// every record goes to the shop's systems as an event, receptions too.
void write_reception_record(int16_t nc, const LineService& s, int16_t outcome, const char* path, const char* cut,
                            const CompareResult* compared) {
    const int64_t now = pc_now_us();
    AuditRecord a{};
    a.kind = AUDIT_RECEIVE;
    std::snprintf(a.start, sizeof a.start, "%s", s.start);
    audit_time_now(a.end);
    a.nc = int16_t(nc + 1);
    std::snprintf(a.nc_name, sizeof a.nc_name, "%s", nc_table[nc].name);
    a.com = s.comm;
    std::snprintf(a.part, sizeof a.part, "%s", s.part);
    std::snprintf(a.file, sizeof a.file, "%s", path);
    a.size = -1;
    if (a.file[0]) audit_file_digest(a.file, &a.size, a.sha256);
    a.bytes = s.received;
    a.xoffs = s.xoffs;
    a.longest_hold_ms = s.longest_hold_ms;
    // A hold still on counts as far as it has lasted.
    if (s.held_since_us >= 0 && (now - s.held_since_us) / 1000 > a.longest_hold_ms)
        a.longest_hold_ms = int32_t((now - s.held_since_us) / 1000);
    a.outcome = audit_outcome_of(outcome, cut);
    a.compare = compared ? compared->outcome : int16_t(-1);
    status_transfer_ended(a);
    if (settings.audit != 0) write_audit_record(a);
}

// Several library programs of one number, none identical: each is named
// with where it differs.
void report_ambiguous(int16_t nc, const char* o, const LibraryCompare& all) {
    const LibraryPrograms& p = all.programs;
    log_event(WARNING, "Compared %s from \"%s\": %d programs of the library carry %s, none identical", o,
              nc_name(nc), int(p.count), o);
    for (int i = 0; i < p.kept; ++i) {
        const CompareResult& c = all.each[i];
        if (c.outcome == COMPARE_DIFFERENT)
            log_event(WARNING, "Compared %s from \"%s\" with %s: received line %ld \"%s\", library line %ld \"%s\"", o,
                      nc_name(nc), p.path[i], long(c.received_line), c.received_text, long(c.library_line),
                      c.library_text);
        else
            log_event(WARNING, "Compare of %s from \"%s\" failed: %s could not be read", o, nc_name(nc), p.path[i]);
    }
    if (p.count > p.kept)
        log_event(WARNING, "Compared %s from \"%s\": %d more not compared", o, nc_name(nc), int(p.count - p.kept));
    line_event(nc, "compared %.12s: %d in the library, none identical", o, int(p.count));
}

}  // namespace

void report(int16_t nc, LineService& s, int16_t outcome, const char* path, int64_t errors, const char* cut,
            const CompareResult* compared, const LibraryCompare* all, const char* why) {
    const char* o = s.o_number[0] ? s.o_number : "(no O number)";
    long bytes = long(s.bytes);
    switch (outcome) {
    case RECEPTION_REQUEST:
        break;  // logged as a request when taken
    case RECEPTION_COMPARED:
        if (compared->outcome == COMPARE_IDENTICAL) {
            log_event(STATUS, "Compared %s from \"%s\" with %s: identical", o, nc_name(nc), path);
            line_event(nc, "compared %.12s: identical", o);
            queue_line_received();
        } else if (compared->outcome == COMPARE_DIFFERENT) {
            log_event(WARNING, "Compared %s from \"%s\" with %s: received line %ld \"%s\", library line %ld \"%s\"",
                      o, nc_name(nc), path, long(compared->received_line), compared->received_text,
                      long(compared->library_line), compared->library_text);
            line_event(nc, "compared %.12s: differs at line %ld", o, long(compared->received_line));
            queue_line_warning();
        } else if (compared->outcome == COMPARE_AMBIGUOUS) {
            report_ambiguous(nc, o, *all);
            queue_line_warning();
        } else if (compared->outcome == COMPARE_FAILED) {
            if (compared->unreadable == COMPARE_RECEIVED_SIDE) {
                log_event(WARNING, "Compare of %s from \"%s\" failed: the reception could not be read back", o,
                          nc_name(nc));
                line_event(nc, "compare of %.12s failed: reception unreadable", o);
            } else {
                log_event(WARNING, "Compare of %s from \"%s\" failed: %s could not be read", o, nc_name(nc), path);
                line_event(nc, "compare of %.12s failed: library file unreadable", o);
            }
            queue_line_warning();
        } else {
            log_event(WARNING, "Compared %s from \"%s\": no %s in the library", o, nc_name(nc), o);
            line_event(nc, "compared %.12s: not in the library", o);
            queue_line_warning();
        }
        break;
    case RECEPTION_STORED:
        log_event(STATUS, "Received %s \"%s\" from \"%s\": %ld bytes, %s, %ld errors", o, s.part, nc_name(nc), bytes,
                  path, long(errors));
        line_event(nc, "received %.12s, %ld bytes", o, bytes);
        queue_line_received();
        if (path_list_covers(nc, path)) {
            // The catalogue takes the name from the O line: a blank row nobody can type
            // (unless PARTNAME names it after its file or its first comment).
            if (!s.named && settings.partname == 0)
                log_event(WARNING, "Received %s from \"%s\" names no part in its O line: it is listed without a name",
                          o, nc_name(nc));
            if (settings.rebuild) parts_waiting = 1;
        }
        break;
    case RECEPTION_IDENTICAL:
        log_event(STATUS, "Received %s \"%s\" from \"%s\": %ld bytes, identical to %s, not stored again", o, s.part,
                  nc_name(nc), bytes, path);
        line_event(nc, "received %.12s, identical, not stored again", o);
        queue_line_received();
        break;
    case RECEPTION_KEPT_APART:
        log_event(WARNING, "Received %s \"%s\" from \"%s\": %ld bytes, %s, %ld errors, kept apart%s%s%s%s", o, s.part,
                  nc_name(nc), bytes, path, long(errors), *cut ? ", cut short: " : "", cut, *why ? ", " : "", why);
        line_event(nc, "received %.12s, kept apart", o);
        queue_line_warning();
        break;
    default:
        log_event(WARNING, "Reception from \"%s\" lost: %ld bytes could not be stored (%s)", nc_name(nc), bytes,
                  s.temp_path);
        line_event(nc, "reception lost: %ld bytes not stored", bytes);
        queue_line_warning();
        break;
    }
    if (reception_hook) {
        ReceptionReport r{};
        r.nc = nc;
        r.outcome = outcome;
        r.path = path;
        r.o_number = s.o_number;
        r.part = s.part;
        r.bytes = s.bytes;
        r.errors = int16_t(errors > INT16_MAX ? INT16_MAX : errors < 0 ? 0 : errors);
        r.cut = cut;
        reception_hook(&r);
    }
    if (outcome == RECEPTION_STORED || outcome == RECEPTION_KEPT_APART) vault_reception_stored(nc, path);
    if (settings.audit || status_publishing()) write_reception_record(nc, s, outcome, path, cut, compared);
}

// The program just received against the library's; the temporary file goes.
void compare_reception(int16_t nc, LineService& s, int64_t errors) {
    static LibraryCompare compared;  // large for the stack; one compare at a time
    if (receive_disk_fault.unreadable) {
        receive_disk_fault.unreadable = 0;
        pc_remove(s.temp_path);
    }
    compare_with_library(s.temp_path, s.o_number, nc, &compared);
    pc_remove(s.temp_path);
    s.compare = 0;
    const char* library = compared.chosen >= 0 ? compared.programs.path[compared.chosen] : "";
    report(nc, s, RECEPTION_COMPARED, library, errors, "", &compared.result, &compared);
    if (s.requests) take_compare_answer(nc, s.o_number, &compared.result);
}

// A request is never stored: it is answered on the line.
void take_reception_request(int16_t nc, LineService& s) {
    pc_remove(s.temp_path);
    take_request(nc, s.request_kind, s.request_name);
    if (s.request_kind == REQUEST_PART) std::snprintf(s.part, sizeof s.part, "REQUEST %s", s.request_name);
    else std::snprintf(s.part, sizeof s.part, "REQUEST LISTING");
    report(nc, s, RECEPTION_REQUEST, "", 0, "");
}

void tell_status(LineService& s) {
    const int32_t bytes = receiving(s) ? s.bytes : 0;
    if (s.told && bytes == s.told_bytes) return;
    s.told = 1;
    s.told_bytes = bytes;
    const int16_t shown = shown_state(s);
    const int16_t state = shown == LINE_SERVICE_LISTENING                                 ? NC_LISTENING
                          : shown == LINE_SERVICE_RECEIVING || shown == LINE_SERVICE_HELD ? NC_RECEIVING
                                                                                           : NC_IDLE;
    status_line_service(nc_of(s), state, bytes);
}

void set_reception_hook(void (*hook)(const ReceptionReport* report)) { reception_hook = hook; }
