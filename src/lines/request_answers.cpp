// The answers to requests: the part goes out as a background transfer with
// the NC's settings; a listing or a refusal is written as a small program of
// comments and goes out the same way, so every answer has the transfer's log
// lines, cues and audit record.
#include "lines/request_answers.h"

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
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "rules/program_check.h"
#include "rules/program_cursor.h"
#include "rules/send_preparation.h"
#include "vault/station_vault.h"

namespace {

// Room for a part name or an answer's label. send_comments adds 8 to it for the number in front:
// "O9000 " takes six characters.
constexpr int NAME_SIZE = LINE_BUFFER_SIZE;
// One fixed name, opened with "w": the next answer written to the same folder replaces the last.
const char ANSWER_FILE[] = "answer.tmp";

const char* nc_name(int16_t nc) { return nc_table[nc].name; }

// REQUESTWIDTH held between 10 and LINE_BUFFER_SIZE - 1. The upper end leaves put_comment a byte
// for the terminating zero, the lower end room for eight characters between the parentheses.
int16_t comment_width() {
    int16_t w = settings.requestwidth;
    return w < 10 ? 10 : w > LINE_BUFFER_SIZE - 1 ? int16_t(LINE_BUFFER_SIZE - 1) : w;
}

// A comment line as a controller takes it: ISO 840 capitals, no
// parentheses or '%' inside, cut to REQUESTWIDTH with its parentheses.
void put_comment(PcFile* f, const char* text) {
    char line[LINE_BUFFER_SIZE];
    // With a width of 10, room is 8: the text fills line[1] to line[8], ')' goes to line[9] and
    // the zero to line[10]. The closing parenthesis is thus there however long the text is.
    const int room = comment_width() - 2;
    int n = 0;
    line[n++] = '(';
    for (const char* p = text; *p && n <= room; ++p) {
        int c = uint8_t(*p);
        if (c >= 'a' && c <= 'z') c -= 32;
        // One '-' for one byte, so positions do not shift: "Part(2)" goes out as "(PART-2-)".
        // same_as_shown repeats these same steps to find the name again, so a change here must be
        // made there too.
        if (!iso840_character(c) || std::strchr("()%\t\r", c)) c = '-';
        line[n++] = char(c);
    }
    line[n++] = ')';
    line[n] = 0;
    pc_fprintf(f, "%s\n", line);
}

// The attribute has the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 2, 3))) void put_commentf(PcFile* f, const char* format, ...) {
    char text[LINE_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    // A text too long for the buffer is cut here without harm to the answer: put_comment keeps at
    // most LINE_BUFFER_SIZE - 3 characters of it anyway.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    put_comment(f, text);
}

// Names of entries, at most REQUESTLINES, the rest counted.
void put_names(PcFile* f, char** entries, int16_t count) {
    // A REQUESTLINES of zero or less counts as 1, so a list that is not empty shows at least one
    // name.
    int16_t limit = settings.requestlines > 0 ? settings.requestlines : 1;
    for (int16_t i = 0; i < count && i < limit; ++i) put_comment(f, part_name_of(entries[i]));
    // With 12 names and a limit of 10, ten are written and then "(2 MORE NOT LISTED)".
    if (count > limit) put_commentf(f, "%d MORE NOT LISTED", count - limit);
}

// The answer program's file in the NC's folder, opened afresh with its
// first lines; null when it cannot be written.
PcFile* begin_answer(int16_t nc, char* path, int size) {
    char folder[RECEIVE_PATH_SIZE];
    if (!receive_folder(nc, folder, sizeof folder)) return nullptr;
    std::snprintf(path, size_t(size), "%s/%s", folder, ANSWER_FILE);
    PcFile* f = pc_fopen(path, "w");
    // Doubled for printf, the '%' goes out once. The number is padded to four digits: 42 becomes
    // O0042.
    if (f) pc_fprintf(f, "%%\nO%04d\n", int(settings.requestnumber));
    return f;
}

// Ends the program that begin_answer opened and closes its file. The result of the close decides:
// unless it is 0, send_comments sends nothing.
bool end_answer(PcFile* f) {
    pc_fprintf(f, "M30\n%%\n");
    return pc_fclose(f) == 0;
}

// The file goes out to the NC as a background transfer; label names it in
// the log and the audit record. 1 when it has begun.
int16_t send_file(int16_t nc, const char* label, const char* path) {
    AuditRecord audit{};
    begin_send_record(&audit, nc, label, path);
    PreparedSend send{
        .nc = nc, .record = &nc_table[nc], .part = label, .path = path, .announce_first = false, .audit = &audit};
    // A part or an answer that cannot be prepared ends here with the warning cue and 0; no
    // transfer is started.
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
    // This label is for the log and the audit record; it is not written into the answer program.
    std::snprintf(text, sizeof text, "O%04d %s", int(settings.requestnumber), label);
    PcFile* f = begin_answer(nc, path, sizeof path);
    if (!f) {
        log_event(WARNING, "Request from \"%s\" not answered: cannot write %s", nc_name(nc), path);
        signal_line_warning();
        return 0;
    }
    // fill runs here, before send_comments returns, so the callers' lambdas may hold their locals
    // by reference and free a list right afterwards.
    fill(f);
    if (!end_answer(f)) {
        log_event(WARNING, "Request from \"%s\" not answered: cannot write %s", nc_name(nc), path);
        signal_line_warning();
        return 0;
    }
    // The file is closed by now, so the transfer, which is given its path, finds the whole
    // program.
    return send_file(nc, text, path);
}

// A name as the answers show it: characters the control cannot take are '-'.
bool same_as_shown(const char* name, const char* asked, bool whole) {
    // Only name is converted; asked is compared as it stands, so a small letter in it never
    // matches. "Part(2)" matches "PART-2-" whole, but "PART-" only as a beginning.
    size_t i = 0;
    for (; asked[i]; ++i) {
        int c = uint8_t(name[i]);
        if (!c) return false;
        if (c >= 'a' && c <= 'z') c -= 32;
        if (!iso840_character(c) || std::strchr("()%\t\r", c)) c = '-';
        if (c != asked[i]) return false;
    }
    // With whole set, name must end where asked ends; without it, asked need only be its
    // beginning.
    return !whole || !name[i];
}

}  // namespace

int16_t answer_busy(int16_t nc) {
    log_event(STATUS, "Request from \"%s\" answered: line busy, the operator at the station chooses a part",
              nc_name(nc));
    return send_comments(nc, "LINE BUSY", [&](PcFile* f) { put_comment(f, "LINE BUSY TRY AGAIN"); });
}

int16_t answer_listing(int16_t nc) {
    int16_t count = 0;
    char** list = nc_parts(nc, &count);
    log_event(STATUS, "Request from \"%s\" answered: a listing of %d parts", nc_name(nc), count);
    int16_t sent = send_comments(nc, "LISTING", [&](PcFile* f) {
        put_commentf(f, "%d PARTS FOR %s", count, nc_name(nc));
        put_names(f, list, count);
    });
    // The names have been written to the answer file by now, so the list can go.
    std::free(list);
    return sent;
}

// *answer must come in as ANSWER_PART: the function tests it further down to tell whether a
// refusal has already been sent. With another value a part that was found would not go out.
int16_t answer_part(int16_t nc, const char* asked, int16_t* answer) {
    int16_t count = 0;
    char** list = nc_parts(nc, &count);
    char** run = nullptr;
    int16_t n = list ? match_part_names(list, count, asked, &run) : 0;
    const char* entry = nullptr;
    // An exact name wins over longer ones that begin with it: "SHAFT" is sent although "SHAFT-2"
    // matches as well.
    for (int16_t i = 0; i < n && !entry; ++i)
        if (std::strcmp(part_name_of(run[i]), asked) == 0) entry = run[i];
    if (n == 0 && list) {
        // The name as a listing showed it, '-' for what the control cannot take.
        int16_t m = 0;
        // The matches are moved to the front of the same array. m never passes i, so no entry is
        // overwritten before it has been looked at.
        for (int16_t i = 0; i < count; ++i)
            if (same_as_shown(part_name_of(list[i]), asked, false)) list[m++] = list[i];
        run = list;
        n = m;
        for (int16_t i = 0; i < n && !entry; ++i)
            if (same_as_shown(part_name_of(run[i]), asked, true)) entry = run[i];
    }
    // One match that is not exact is enough; the log says which part was taken for the name asked.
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
        // Here n is at least 2, as a single match was taken above. The operator gets the names to
        // choose from.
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
    // Not in the catalogue and not to be opened give the same answer. path is emptied in the first
    // case, so the log names a file only when one was looked up.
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
        // 0 because no rule of the program check is involved; a refusal by the check passes what
        // check_program returned.
        record_refused(nc, part, path, 0);
        return send_comments(nc, "NOT RELEASED", [&](PcFile* f) { put_commentf(f, "NOT RELEASED %s", part); });
    }
    const NcRecord& r = nc_table[nc];
    // This only warns: the part still goes on to the check and out.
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
            // Stays empty when the check shows no finding, and the second log line is then left
            // out.
            char first[256] = "";
            if (result.shown > 0) describe_finding(result.findings[0], r.decimals, first, sizeof first);
            if (first[0]) log_event(WARNING, "Program check: %s", first);
            signal_line_warning();
            record_refused(nc, part, path, broken);
            return send_comments(nc, "REFUSED", [&](PcFile* f) {
                put_commentf(f, "REFUSED BY CHECK %s", part);
                // The machine is told the line of the first finding; what is wrong there goes to
                // the station's log.
                if (result.shown > 0) put_commentf(f, "LINE %ld", long(result.findings[0].line));
            });
        }
    } else {
        pc_fclose(file);
    }
    log_event(STATUS, "Request from \"%s\" answered: part \"%s\"", nc_name(nc), part);
    // *answer stays ANSWER_PART even if this returns 0, so the caller learns from the return value
    // whether the part began to go out.
    return send_file(nc, part, path);
}

int16_t answer_compare(int16_t nc, const char* o_number, const CompareResult& c) {
    log_event(STATUS, "Compare of %s sent back to \"%s\"", o_number, nc_name(nc));
    return send_comments(nc, "COMPARE", [&](PcFile* f) {
        if (c.outcome == COMPARE_IDENTICAL) {
            put_commentf(f, "COMPARE %s IDENTICAL", o_number);
        } else if (c.outcome == COMPARE_DIFFERENT) {
            put_commentf(f, "COMPARE %s DIFFERENT", o_number);
            put_commentf(f, "RECEIVED LINE %ld", long(c.received_line));
            // An empty text would go out as "()", so it is left out and the line number stands
            // alone.
            if (c.received_text[0]) put_comment(f, c.received_text);
            put_commentf(f, "LIBRARY LINE %ld", long(c.library_line));
            if (c.library_text[0]) put_comment(f, c.library_text);
        } else if (c.outcome == COMPARE_AMBIGUOUS) {
            put_commentf(f, "COMPARE %s AMBIGUOUS", o_number);
            put_commentf(f, "%d IN LIBRARY NONE IDENTICAL", int(c.matches));
            // The count above is of all matches; the names stop at COMPARE_NAMES.
            for (int i = 0; i < COMPARE_NAMES && i < c.matches; ++i) put_comment(f, c.names[i]);
        } else if (c.outcome == COMPARE_FAILED) {
            // The machine is not told which side was unreadable; report() puts that in the log.
            put_commentf(f, "COMPARE %s FAILED", o_number);
        } else {
            // Any outcome not named above ends here, so a new one needs its own branch or it is
            // reported as not in the library.
            put_commentf(f, "COMPARE %s NOT IN LIBRARY", o_number);
        }
    });
}

