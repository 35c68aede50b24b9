// The line service: per NC with NCnRECEIVE set, listening on its line,
// finding each program's start and end in what the NC punches, writing it
// to the library and logging it. All of it runs in service passes, from the
// station's waits; the rings are filled by the handlers of line_ports.cpp.
#include "lines/lines.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "audit/audit_record.h"
#include "audit/program_compare.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "cues/cues.h"
#include "lines/library.h"
#include "lines/line_cues.h"
#include "lines/line_events.h"
#include "lines/line_ports.h"
#include "lines/line_send.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "vault/station_vault.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"
#include "status/status.h"
#include "catalogue/program_number.h"

ReceiveDiskFault receive_disk_fault;

namespace {

constexpr uint8_t NUL = 0, ETX = 3, EOT = 4, LF = 10, CR = 13, DC1 = 17, DC3 = 19, SUB = 26, DEL = 127;
// A line that cannot be opened is tried again this long after the attempt
// ended, twice as long each time while it stays down, up to LINERETRYMAX.
constexpr int64_t RETRY_US = 5 * 1000000;
constexpr int64_t DISK_RETRY_US = 2 * 1000000;  // a full disk is tried again
constexpr int OUT_SIZE = 4096;
constexpr int HEADER_LIMIT = 16;  // "&HE:%;" and its kin; longer is no header

enum Phase : int16_t {
    WAITING = 0,  // leader, or nothing yet
    HEADER = 1,   // a header before the program, up to its ';'
    PROGRAM = 2,  // storing
    DISCARD = 3,  // cut at the size limit: the rest goes until the line is silent
};

struct LineService {
    int16_t active;
    int16_t comm;
    uint16_t divisor;
    uint8_t line_control;
    int16_t down;      // the line is not usable: logged once, tried again
    int64_t retry_us;  // next try of a line that is down
    int64_t backoff_us;   // the wait before the next try
    int16_t attempting;   // a try is under way (a device server connecting)
    int16_t lent;      // the foreground transfer has the port

    int16_t phase;
    int16_t opened;   // the '%' that opens the stored program is written
    int16_t open_line_ended;  // ... and the line end after it
    int16_t content;  // a byte other than '%' and line ends was stored
    int16_t closed;   // the closing '%' line is written
    int16_t header_length;
    uint8_t header[HEADER_LIMIT];  // held back until it shows whether it is a header
    // Bytes handled again before the ring's: what was held back as a header
    // and was none, and the byte that showed it.
    uint8_t replay[HEADER_LIMIT + 1];
    int16_t replay_at;
    int16_t replay_length;
    int64_t replay_errors;  // the line errors of the bytes held back: each reception made of them has them
    int16_t pending;  // a byte taken from the ring but not yet handled, -1 none
    int fd;
    char temp_path[RECEIVE_PATH_SIZE];
    uint8_t out[OUT_SIZE];
    int16_t out_length;
    int16_t out_done;      // of out, on the disk already (a write cut short)
    int16_t out_digested;  // of out, in the digest already
    int64_t on_disk;       // bytes of the file on the disk
    EVP_MD_CTX* digest;    // of every byte given to the file
    int32_t bytes;        // written to the file so far, out included
    int64_t last_byte_us;
    char line[LINE_BUFFER_SIZE];
    int16_t line_length;
    char o_number[LINE_BUFFER_SIZE];
    ProgramNumberScan number;
    char part[LINE_BUFFER_SIZE];
    int16_t named;  // the program's first line (the one after its '%', where the catalogue looks) names a part
    int16_t first_line_seen;
    int64_t errors;      // line errors of the bytes this reception took
    int64_t unassigned;  // of the bytes taken before it began (a loss just before its start)
    int16_t disk_held;
    int16_t disk_warned;  // once per outage
    int16_t end_pending;  // the end came while the disk was full
    int64_t disk_retry_us;

    // The audit record of the reception, and compare.
    char start[AUDIT_TIME_SIZE];
    int32_t received;
    int32_t xoffs;
    int32_t longest_hold_ms;
    int64_t held_since_us;  // -1 while the NC is not held
    uint16_t holds_seen;    // the port's count of holds at the last look
    int16_t compare;        // the next program is compared, not stored

    int16_t requests;       // NCnREQUEST: a program may be a request
    int16_t request_kind;   // the request comment of this program, if any
    char request_name[LINE_BUFFER_SIZE];
};

LineService services[4];
int write_errno;  // why the last write or open of a received file failed
int16_t any_active;
int16_t in_pass;
int16_t parts_waiting;
void (*reception_hook)(const ReceptionReport*);

const char* nc_name(int16_t nc) { return nc_table[nc].name; }

int32_t size_limit_bytes() {
    int32_t kb = settings.receivelimit > 0 ? settings.receivelimit : 16384;
    return kb * 1024;
}

int64_t idle_limit_us() { return int64_t(settings.receiveidle > 0 ? settings.receiveidle : 1) * 1000000; }

bool is_stripped(uint8_t b) { return b == NUL || b == DEL || b == 0xFF || b == SUB; }

// Flow characters the NC sends at rest start no program either.
bool is_leader(uint8_t b) {
    return is_stripped(b) || b == CR || b == LF || b == ' ' || b == '\t' || b == ETX || b == EOT || b == DC1 ||
           b == DC3;
}

// ---------------------------------------------------------------- the file

void disk_back(LineService& s) {
    if (!s.disk_warned) return;
    s.disk_warned = 0;
    log_event(STATUS, "Receive: writing again for \"%s\"", nc_table[&s - services].name);
}

// What is in out goes to the disk from the first byte not there yet: a
// write the disk cut short is never written twice or skipped.
bool flush_out(LineService& s) {
    if (s.out_length == 0) return true;
    if (s.fd < 0) return false;
    if (s.digest && s.out_digested < s.out_length) {
        EVP_DigestUpdate(s.digest, s.out + s.out_digested, size_t(s.out_length - s.out_digested));
        s.out_digested = s.out_length;
    }
    int want = s.out_length - s.out_done;
    int done = write_receive_bytes(s.fd, s.on_disk, s.out + s.out_done, want);
    s.on_disk += done;
    s.out_done = int16_t(s.out_done + done);
    if (done < want) {
        write_errno = errno;
        return false;
    }
    s.out_length = s.out_done = s.out_digested = 0;
    disk_back(s);
    return true;
}

void emit(LineService& s, uint8_t b) {
    s.out[s.out_length++] = b;
    ++s.bytes;
}

void emit_line_end(LineService& s) {
    emit(s, CR);
    emit(s, LF);
}

// A stored program opens with its '%' line, whether the NC sent one or not,
// so that the catalogue finds its O line next; blank lines between go.
void open_program(LineService& s) {
    if (!s.opened) {
        emit(s, '%');
        s.opened = 1;
    }
    if (!s.open_line_ended) {
        emit_line_end(s);
        s.open_line_ended = 1;
    }
}

// And closes with its own '%' line, whichever end the NC gave it.
void close_program(LineService& s);

// The program's number, read as everywhere in the station, and the part
// name in its line's comment.
void note_program_line(LineService& s) {
    s.line[s.line_length] = 0;
    if (!s.first_line_seen) {
        // As the path scan reads it: after the first '(' up to ')' or the end.
        const char* open = std::strchr(s.line, '(');
        s.named = open && open[1] && open[1] != ')';
        s.first_line_seen = 1;
    }
    if (s.requests && !s.request_kind)
        s.request_kind = parse_request_comment(s.line, s.request_name, sizeof s.request_name);
    if (s.number.state != NUMBER_LOOKING) return;
    for (const char* c = s.line; *c; ++c) program_number_take(&s.number, uint8_t(*c));
    if (program_number_take(&s.number, LF) != NUMBER_FOUND) return;
    std::snprintf(s.o_number, sizeof s.o_number, "O%s", s.number.digits);
    const char* p = s.line;
    s.part[0] = 0;
    if (const char* open = std::strchr(p, '(')) {
        const char* close = std::strchr(open + 1, ')');
        size_t len = close ? size_t(close - open - 1) : std::strlen(open + 1);
        if (len >= sizeof s.part) len = sizeof s.part - 1;
        std::memcpy(s.part, open + 1, len);
        s.part[len] = 0;
    }
}

bool numbered(const LineService& s) {
    size_t digits = s.o_number[0] ? std::strlen(s.o_number) - 1 : 0;
    return digits >= 1 && digits <= 7;
}

// The 8.3 name: o and the O number's digits, or, without a usable O number,
// n and seven hex digits of the program's digest (store_numberless).
void base_name(const LineService& s, uint32_t digest, char* base, int size) {
    if (numbered(s)) std::snprintf(base, size_t(size), "o%s", s.o_number + 1);
    else std::snprintf(base, size_t(size), "n%07x", unsigned(digest & 0xFFFFFFF));
}

// Whether a path line of paths.ini lists this file for this NC.
bool path_line_covers(int16_t nc, const char* path) {
    PcFile* list = pc_fopen("paths.ini", "r");
    if (!list) return false;
    char folder_real[PATH_MAX];
    char folder[RECEIVE_PATH_SIZE];
    std::snprintf(folder, sizeof folder, "%s", path);
    char* slash = std::strrchr(folder, '/');
    const char* file = slash ? slash + 1 : folder;
    if (slash) *slash = 0;
    bool covered = false;
    if (slash && realpath(folder, folder_real)) {
        char line[LINE_BUFFER_SIZE];
        while (!covered && read_content_line(line, list)) {
            if (line[0] != ':' || std::strlen(line) < 4) continue;
            char mask = line[1];
            int bits = mask >= '0' && mask <= '9' ? mask - '0'
                       : mask >= 'A' && mask <= 'F' ? mask - 'A' + 10
                       : mask >= 'a' && mask <= 'f' ? mask - 'a' + 10 : 0;
            if (!(bits & (1 << nc))) continue;
            char spec[LINE_BUFFER_SIZE];
            pc_host_path(line + 3, spec, sizeof spec);
            char* cut = std::strrchr(spec, '/');
            const char* pattern = cut ? cut + 1 : spec;
            char spec_real[PATH_MAX];
            if (cut) *cut = 0;
            if (!realpath(cut ? (spec[0] ? spec : "/") : ".", spec_real)) continue;
            size_t n = std::strlen(spec_real);
            // The listing takes sub-folders too.
            bool under = std::strncmp(folder_real, spec_real, n) == 0 &&
                         (folder_real[n] == 0 || folder_real[n] == '/' || (n == 1 && spec_real[0] == '/'));
            if (under && fnmatch(pattern, file, FNM_CASEFOLD) == 0) covered = true;
        }
    }
    pc_fclose(list);
    return covered;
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

void report(int16_t nc, LineService& s, int16_t outcome, const char* path, int64_t errors, const char* cut,
            const CompareResult* compared = nullptr, const LibraryCompare* all = nullptr, const char* why = "") {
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
        if (path_line_covers(nc, path)) {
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
    if (vault_active()) {
        ReceptionReport r{};
        r.nc = nc;
        r.outcome = outcome;
        r.path = path;
        vault_reception_stored(&r);
    }
    if (settings.audit || status_publishing()) {
        const int64_t now = pc_now_us();
        ReceptionReport r{};
        r.nc = nc;
        r.outcome = outcome;
        r.path = path;
        r.part = s.part;
        r.cut = cut;
        r.start = s.start;
        r.comm = s.comm;
        r.received = s.received;
        r.xoffs = s.xoffs;
        r.longest_hold_ms = s.longest_hold_ms;
        if (s.held_since_us >= 0 && (now - s.held_since_us) / 1000 > r.longest_hold_ms)
            r.longest_hold_ms = int32_t((now - s.held_since_us) / 1000);
        r.compared = compared ? compared->outcome : int16_t(-1);
        write_reception_record(r);
    }
}

// The program just received against the library's; the temporary file goes.
void compare_reception(int16_t nc, LineService& s, int64_t errors) {
    static LibraryCompare compared;  // large for the stack; one compare at a time
    if (receive_disk_fault.unreadable) {
        receive_disk_fault.unreadable = 0;
        unlink(s.temp_path);
    }
    compare_with_library(s.temp_path, s.o_number, nc, &compared);
    unlink(s.temp_path);
    s.compare = 0;
    const char* library = compared.chosen >= 0 ? compared.programs.path[compared.chosen] : "";
    report(nc, s, RECEPTION_COMPARED, library, errors, "", &compared.result, &compared);
    if (s.requests) take_compare_answer(nc, s.o_number, &compared.result);
}

// A request is never stored: it is answered on the line.
void take_reception_request(int16_t nc, LineService& s) {
    unlink(s.temp_path);
    take_request(nc, s.request_kind, s.request_name);
    if (s.request_kind == REQUEST_PART) std::snprintf(s.part, sizeof s.part, "REQUEST %s", s.request_name);
    else std::snprintf(s.part, sizeof s.part, "REQUEST LISTING");
    report(nc, s, RECEPTION_REQUEST, "", 0, "");
}

// Holds of the NC by our XOFF, seen from the passes: every hold lasts at
// least until a pass has drained the ring.
void note_hold(LineService& s, const LinePort& p, int64_t now) {
    // Holds the handler began since the last look, timed from their XOFF.
    if (uint16_t(p.holds - s.holds_seen) != 0) {
        s.xoffs += uint16_t(p.holds - s.holds_seen);
        s.holds_seen = p.holds;
        if (s.held_since_us < 0) s.held_since_us = p.held_at_us;
    }
    if (p.nc_held && s.held_since_us < 0) {
        s.held_since_us = now;
        ++s.xoffs;
    }
    if (!p.nc_held && s.held_since_us >= 0) {
        const int64_t ms = (now - s.held_since_us) / 1000;
        if (ms > s.longest_hold_ms) s.longest_hold_ms = int32_t(ms > INT32_MAX ? INT32_MAX : ms);
        s.held_since_us = -1;
    }
}

bool receiving(const LineService& s) { return s.phase == PROGRAM || s.phase == HEADER || s.fd >= 0; }

void hold_for_disk(LineService& s, int64_t now);
bool take_byte(LineService& s, uint8_t b, int64_t now);

// No header after all: the bytes held back go into the reception from its
// '&' on, then the byte that showed it (next, or -1), then whatever was
// waiting to be handled again already.
void release_header(LineService& s, int16_t next) {
    uint8_t queue[2 * (HEADER_LIMIT + 1)];
    int n = 0;
    for (int i = 0; i < s.header_length; ++i) queue[n++] = s.header[i];
    if (next >= 0) queue[n++] = uint8_t(next);
    // Counted when they came; they are counted again as they are handled.
    s.received -= n;
    for (int i = s.replay_at; i < s.replay_length; ++i) queue[n++] = s.replay[i];
    // The header's bytes came from the replay when it was not empty: it
    // never grows past one header and its next byte.
    if (n > int(sizeof s.replay)) n = int(sizeof s.replay);
    std::memcpy(s.replay, queue, size_t(n));
    s.replay_at = 0;
    s.replay_length = int16_t(n);
    // Only held-back bytes were taken so far: whatever came with them is theirs.
    if (s.errors > s.replay_errors) s.replay_errors = s.errors;
    s.header_length = 0;
    s.phase = PROGRAM;
}

void clear_reception(LineService& s) {
    s.phase = WAITING;
    s.opened = 0;
    s.named = 0;
    s.first_line_seen = 0;
    s.open_line_ended = 0;
    s.closed = 0;
    s.content = 0;
    s.out_done = 0;
    s.out_digested = 0;
    s.on_disk = 0;
    s.header_length = 0;
    s.fd = -1;
    s.out_length = 0;
    s.bytes = 0;
    s.line_length = 0;
    s.o_number[0] = 0;
    program_number_start(&s.number);
    s.part[0] = 0;
    s.disk_held = 0;
    s.end_pending = 0;
    s.request_kind = REQUEST_NONE;
    s.request_name[0] = 0;
}

int16_t nc_of(const LineService& s) { return int16_t(&s - services); }

void close_program(LineService& s) {
    if (s.closed) return;
    if (s.line_length) {
        emit_line_end(s);
        note_program_line(s);
        s.line_length = 0;
    }
    emit(s, '%');
    emit_line_end(s);
    s.closed = 1;
}

void free_digest(LineService& s) {
    if (s.digest) EVP_MD_CTX_free(s.digest);
    s.digest = nullptr;
}

// What the file took, as a number for a name, and whether the disk holds
// exactly that: read back before the file goes into place.
bool check_digest(LineService& s, uint32_t* name_digest) {
    uint8_t took[32] = {};
    unsigned len = 0;
    bool ok = s.digest && EVP_DigestFinal_ex(s.digest, took, &len) == 1 && len == 32;
    free_digest(s);
    *name_digest = uint32_t(took[0]) << 24 | uint32_t(took[1]) << 16 | uint32_t(took[2]) << 8 | took[3];
    uint8_t disk[32];
    return ok && receive_file_digest(s.temp_path, disk) && std::memcmp(took, disk, 32) == 0;
}

// The end of a reception, proper (cut empty) or cut short (cut says why).
void end_reception(LineService& s, const char* cut);

// The bytes waiting to be handled again. Returns whether any was taken.
bool take_replay(LineService& s, int64_t now) {
    bool took = false;
    while (!s.disk_held && (s.pending >= 0 || s.replay_at < s.replay_length)) {
        if (s.out_length > OUT_SIZE - 8 && !flush_out(s)) {
            hold_for_disk(s, now);
            break;
        }
        const bool replayed = s.pending < 0;
        int16_t b = s.pending >= 0 ? s.pending : s.replay[s.replay_at++];
        s.pending = -1;
        took = true;
        if (replayed) {
            int64_t& to = receiving(s) ? s.errors : s.unassigned;
            if (s.replay_errors > to) to = s.replay_errors;
        }
        if (!take_byte(s, uint8_t(b), now)) {
            s.pending = b;
            break;
        }
        // A reception begun by this byte has the held-back bytes' errors too.
        if (replayed && receiving(s) && s.replay_errors > s.errors) s.errors = s.replay_errors;
    }
    if (s.replay_at >= s.replay_length) s.replay_errors = 0;
    return took;
}

// The end of what is coming in, with a header still undecided: it was none,
// and what was held back is stored before the end. The replay may end that
// reception and begin another, which this end then ends too. A proper end
// held by the disk comes when the disk is back; one cut short takes what
// could be written.
void finish_reception(LineService& s, const char* cut, int64_t now) {
    while (s.phase == HEADER && !s.disk_held) {
        release_header(s, -1);
        take_replay(s, now);
    }
    if (s.disk_held && !*cut) return;
    if (receiving(s)) end_reception(s, cut);
}

void end_reception(LineService& s, const char* cut) {
    int16_t nc = nc_of(s);
    LinePort& p = line_ports[s.comm - 1];
    // A loss after its last byte, with nothing come since, may be its own
    // tail as well as the start of what comes next: it counts for both.
    const int64_t errors = s.errors + line_ring_head_errors(p);
    bool written = true;
    if (!*cut && s.content && !s.closed) {
        if (s.out_length > OUT_SIZE - 8) written = flush_out(s);
        if (written) close_program(s);
    }
    if (s.line_length) note_program_line(s);
    if (written) written = flush_out(s);
    if (!written && !*cut && s.fd >= 0) {
        // A proper end waits for the disk, the NC held meanwhile.
        s.end_pending = 1;
        hold_for_disk(s, pc_now_us());
        return;
    }
    if (s.fd >= 0 && !close_receive_temp(s.fd, s.on_disk)) written = false;
    s.fd = -1;
    uint32_t digest = 0;
    bool whole = check_digest(s, &digest);
    const char* not_whole = "";
    if (written && s.content && !whole) {
        written = false;
        not_whole = "the file on the disk is not what came from the line";
    }
    if (!s.content && !*cut) {
        // A lone '%' or a header: no program came.
        unlink(s.temp_path);
    } else if (!*cut && written && errors == 0 && s.request_kind != REQUEST_NONE && is_request_number(s.o_number)) {
        take_reception_request(nc, s);
    } else if (s.compare && !*cut && written) {
        compare_reception(nc, s, errors);
    } else {
        char base[16];
        base_name(s, digest, base, sizeof base);
        int16_t kind = *cut || !written ? KEEP_CUT : errors > 0 ? KEEP_ERRORS : KEEP_GOOD;
        if (!written && !*cut) cut = *not_whole ? not_whole : "disk full";
        char path[RECEIVE_PATH_SIZE];
        const char* why = "";
        int16_t outcome = kind == KEEP_GOOD && !numbered(s)
                              ? store_numberless(nc, s.temp_path, digest, path, sizeof path)
                              : store_reception(nc, s.temp_path, base, kind, path, sizeof path, &why);
        if (*why) {
            char folder[RECEIVE_PATH_SIZE];
            receive_folder(nc, folder, sizeof folder);
            log_event(WARNING, "Receive: the version numbers of %s in %s are used up (.001 to .999)", base, folder);
        }
        report(nc, s, outcome, path, errors, cut, nullptr, nullptr, why);
    }
    p.hold = 0;
    clear_reception(s);
    s.phase = *cut && std::strcmp(cut, "size limit") == 0 ? DISCARD : WAITING;
}

bool start_reception(LineService& s) {
    LinePort& p = line_ports[s.comm - 1];
    clear_reception(s);
    s.fd = open_receive_temp(nc_of(s), s.temp_path, sizeof s.temp_path);
    if (s.fd < 0) {
        write_errno = errno;
        return false;
    }
    disk_back(s);
    // A loss just before its first byte may have taken its start.
    s.errors = s.unassigned;
    s.unassigned = 0;
    free_digest(s);
    s.digest = EVP_MD_CTX_new();
    if (s.digest && EVP_DigestInit_ex(s.digest, EVP_sha256(), nullptr) != 1) free_digest(s);
    s.phase = PROGRAM;
    audit_time_now(s.start);
    s.received = 0;
    s.xoffs = 0;
    s.longest_hold_ms = 0;
    s.held_since_us = -1;
    s.holds_seen = p.holds;
    note_hold(s, p, pc_now_us());
    log_event(DEBUG2, "Receive: program coming in from \"%s\" on COM%d", nc_name(nc_of(s)), s.comm);
    return true;
}

void hold_for_disk(LineService& s, int64_t now) {
    LinePort& p = line_ports[s.comm - 1];
    if (!s.disk_warned) {
        s.disk_warned = 1;
        char folder[RECEIVE_PATH_SIZE];
        receive_folder(nc_of(s), folder, sizeof folder);
        log_event(WARNING, "Receive: cannot write to %s, \"%s\" held: %s", folder, nc_name(nc_of(s)),
                  std::strerror(write_errno ? write_errno : ENOSPC));
        queue_line_warning();
    }
    s.disk_held = 1;
    s.disk_retry_us = now + DISK_RETRY_US;
    p.hold = 1;
}

// One byte of what the NC sends. Returns false when the byte must wait (the
// file cannot be written).
bool take_byte(LineService& s, uint8_t b, int64_t now) {
    if (is_stripped(b)) return true;
    if (s.phase == PROGRAM || s.phase == HEADER) ++s.received;
    switch (s.phase) {
    case DISCARD: return true;
    case WAITING:
        if (is_leader(b)) return true;
        if (!start_reception(s)) {
            hold_for_disk(s, now);
            return false;
        }
        s.received = 1;
        if (b == '&') {
            s.phase = HEADER;
            s.header[0] = b;
            s.header_length = 1;
            return true;
        }
        break;
    case HEADER:
        // Up to its ';' within the limit; an end marker shows it is none.
        if (s.header_length < HEADER_LIMIT && b != ETX && b != EOT) {
            if (b == ';') {
                s.header_length = 0;
                s.phase = PROGRAM;
            } else {
                s.header[s.header_length++] = b;
            }
            return true;
        }
        release_header(s, b);
        return true;
    default: break;
    }
    if (b == ETX || b == EOT) {
        end_reception(s, "");
        return true;
    }
    if (b == CR) return true;
    if (b == LF) {
        if (!s.content) {
            // The opening '%' line's end; blank lines before the program go.
            if (s.opened && !s.open_line_ended) {
                emit_line_end(s);
                s.open_line_ended = 1;
            }
            return true;
        }
        emit_line_end(s);
        note_program_line(s);
        s.line_length = 0;
    } else if (b == '%') {
        if (!s.content) {
            if (!s.opened) emit(s, '%');
            s.opened = 1;
            return true;
        }
        close_program(s);
        end_reception(s, "");
        return true;
    } else {
        open_program(s);
        emit(s, b);
        s.content = 1;
        if (s.line_length < LINE_BUFFER_SIZE - 1) s.line[s.line_length++] = char(b);
    }
    if (s.bytes >= size_limit_bytes()) end_reception(s, "size limit");
    return true;
}

// The bytes of the ring, as far as the disk lets. Returns whether any was taken.
bool take_ring(LineService& s, LinePort& p, int64_t now) {
    bool took = false;
    for (;;) {
        if (take_replay(s, now)) took = true;
        if (s.disk_held || s.pending >= 0 || s.replay_at < s.replay_length) break;
        if (s.out_length > OUT_SIZE - 8 && !flush_out(s)) {
            hold_for_disk(s, now);
            break;
        }
        uint32_t errors = 0;
        int16_t b = line_ring_take(p, &errors);
        if (b < 0) break;
        took = true;
        if (receiving(s)) s.errors += errors;
        else s.unassigned += errors;
        if (!take_byte(s, uint8_t(b), now)) {
            s.pending = b;
            break;
        }
        if (s.disk_held) break;
    }
    return took;
}

int64_t retry_last_us() { return settings.lineretrymax > 5 ? int64_t(settings.lineretrymax) * 1000000 : RETRY_US; }

// A try has ended and the line is still down: the next pause is twice the last.
void tried_again(LineService& s, int64_t now) {
    s.attempting = 0;
    s.backoff_us = s.backoff_us * 2 < retry_last_us() ? s.backoff_us * 2 : retry_last_us();
    s.retry_us = now + s.backoff_us;
}

void serve(LineService& s, int64_t now) {
    LinePort& p = line_ports[s.comm - 1];
    // Lent to the foreground transfer, or feeding the NC in the background;
    // an NC that sends requests is still heard while it is fed.
    if (p.owner == LINE_FOREGROUND || (p.sending && !s.requests)) {
        if (receiving(s)) finish_reception(s, "line taken by a transfer", now);
        s.pending = -1;
        s.replay_at = s.replay_length = 0;
        s.lent = 1;
        return;
    }
    s.lent = 0;

    if (serial_line_state_at(p.base) == LINE_PENDING) {
        // A try under way: nothing to hear yet, nothing to say yet.
        while (line_ring_take(p) >= 0) {
        }
        return;
    }
    if (serial_line_state_at(p.base) != LINE_OK) {
        // What came before the loss belongs to the reception it cuts; none
        // of it may start another once the line is back.
        if (receiving(s)) {
            take_ring(s, p, now);
            finish_reception(s, "line lost", now);
        }
        while (line_ring_take(p) >= 0) {
        }
        s.pending = -1;
        s.replay_at = s.replay_length = 0;
        if (!s.down) {
            bool lost = serial_line_state_at(p.base) == LINE_LOST;
            if (lost) log_event(WARNING, "Line lost on serial port. COM%d", s.comm);
            else log_event(WARNING, "Unable to open serial port. COM%d", s.comm);
            const char* reason = serial_line_reason_at(p.base);
            if (reason && *reason) log_event(WARNING, "Serial line: %s", reason);
            queue_line_warning();
            s.down = 1;
            s.attempting = 0;
            s.backoff_us = RETRY_US;
            s.retry_us = now + RETRY_US;
            return;
        }
        if (s.attempting) {
            // The try ended: the next is counted from here.
            tried_again(s, now);
            return;
        }
        if (now < s.retry_us) return;
        line_port_reopen(s.comm);
        const int16_t state = serial_line_state_at(p.base);
        if (state == LINE_PENDING) {
            s.attempting = 1;
            return;
        }
        if (state != LINE_OK) {
            tried_again(s, pc_host()->now_us());
            return;
        }
    }
    s.attempting = 0;
    if (s.down) {
        s.down = 0;
        log_event(STATUS, "Receive: line back on COM%d for \"%s\"", s.comm, nc_name(nc_of(s)));
    }

    if (s.disk_held) {
        if (now < s.disk_retry_us) return;
        if (s.fd >= 0 && !flush_out(s)) {
            s.disk_retry_us = now + DISK_RETRY_US;
            return;
        }
        // Without a file yet, the pending byte tries the start again.
        s.disk_held = 0;
        p.hold = 0;
        if (s.end_pending) end_reception(s, "");
    }

    if (receiving(s)) note_hold(s, p, now);
    bool took = take_ring(s, p, now);
    // Errors in the leader long before a program are none of its own.
    if (s.phase == WAITING && s.pending < 0 && line_ring_count(p) == 0 && now - s.last_byte_us >= idle_limit_us()) {
        s.unassigned = 0;
        line_ring_forget_head_errors(p);
    }
    // A write may have taken its time: silence counts from now.
    if (took) s.last_byte_us = now = pc_host()->now_us();

    // An NC held by our XOFF is silent for it, not because its program ended.
    if (s.phase != WAITING && !p.nc_held && now - s.last_byte_us >= idle_limit_us() && !s.disk_held) {
        if (s.phase == DISCARD) s.phase = WAITING;
        else finish_reception(s, "", now);
    }
    line_flow_update(p);
    if (receiving(s)) note_hold(s, p, now);
}

void stop_service(LineService& s, const char* why) {
    if (!s.active) return;
    if (receiving(s)) finish_reception(s, why, pc_now_us());
    line_ports[s.comm - 1].keep_while_sending = 0;
    line_port_stop(s.comm);
    s.active = 0;
}

}  // namespace

void set_reception_hook(void (*hook)(const ReceptionReport* report)) { reception_hook = hook; }

int16_t compare_next(int16_t nc) {
    if (nc < 0 || nc >= 4 || !services[nc].active) return 0;
    services[nc].compare = 1;
    log_event(STATUS, "Compare: the next program from \"%s\" is compared with the library", nc_name(nc));
    return 1;
}

void configure_lines() {
    int16_t claimed[5] = {-1, -1, -1, -1, -1};  // NC on each COM
    for (int16_t nc = 0; nc < 4; ++nc) {
        const NcRecord& r = nc_table[nc];
        LineService& s = services[nc];
        bool wanted = (r.receive != 0 || r.request != 0) && r.comm >= 1 && r.comm <= 4;
        if (wanted && claimed[r.comm] >= 0) {
            log_event(WARNING, "Receive: COM%d already serves \"%s\", \"%s\" is not listened for", r.comm,
                      nc_name(claimed[r.comm]), r.name);
            wanted = false;
        }
        if (wanted) claimed[r.comm] = nc;
        uint16_t divisor = baud_divisor(r.baud);
        uint8_t lcr = line_control_byte(r.data, r.stop, r.parity);
        if (s.active && (!wanted || s.comm != r.comm || s.divisor != divisor || s.line_control != lcr))
            stop_service(s, "settings changed");
        if (wanted) {
            s.requests = int16_t(r.request != 0);
            line_ports[r.comm - 1].keep_while_sending = s.requests;
        }
        if (!wanted || s.active) continue;
        clear_reception(s);
        s.active = 1;
        s.comm = r.comm;
        s.divisor = divisor;
        s.line_control = lcr;
        s.down = 0;
        s.pending = -1;
        s.replay_at = s.replay_length = 0;
        s.lent = 0;
        s.last_byte_us = pc_now_us();
        s.unassigned = 0;
        char kept[RECEIVE_PATH_SIZE];
        if (keep_apart_leftover(nc, kept, sizeof kept)) {
            log_event(WARNING, "Receive: a reception from \"%s\" cut short when the station last ended is kept apart: %s",
                      r.name, kept[0] ? kept : "it could not be moved");
            queue_line_warning();
        }
        line_port_listen(r.comm, divisor, lcr);
        log_event(DEBUG2, "Receive: listening on COM%d for \"%s\"", r.comm, r.name);
    }
    any_active = 0;
    for (const LineService& s : services) any_active = int16_t(any_active || s.active);
    if (background_configured() || transfers_running()) any_active = 1;
    if (any_active) {
        line_ports_share_with_driver();
        set_wait_service(line_service_pass);
        serial_set_wait_service(line_service_pass);
        line_service_pass();
    } else {
        set_wait_service(nullptr);
        serial_set_wait_service(nullptr);
    }
}

void stop_lines() {
    stop_all_transfers();
    for (LineService& s : services) stop_service(s, "station shut down");
    any_active = 0;
    set_wait_service(nullptr);
    serial_set_wait_service(nullptr);
}

void line_service_pass() {
    if (!any_active || in_pass) return;
    in_pass = 1;
    // The host's clock itself: the waits that run the pass serve the
    // interrupts already, and a pass that finds nothing stays cheap.
    int64_t now = pc_host()->now_us();
    for (LineService& s : services)
        if (s.active) serve(s, now);
    line_send_pass();
    status_lines_served();
    in_pass = 0;
    request_pass();
    // Cues take their time: played once no pass runs, so that the passes
    // run in their pauses.
    play_line_cues();
}

int64_t line_services_due_us() {
    if (!any_active) return INT64_MAX;
    if (in_pass || line_cues_waiting() || requests_waiting()) return 0;
    int64_t due = line_send_due_us();
    if (due == 0) return 0;
    for (const LineService& s : services) {
        if (!s.active) continue;
        const LinePort& p = line_ports[s.comm - 1];
        if (p.owner != LINE_SERVICE) return 0;
        // Lent to a transfer: the transfer says when.
        if (p.sending && !s.requests) continue;
        if (s.lent || p.sending) return 0;
        if (s.phase != WAITING || receiving(s) || s.pending >= 0 || s.disk_held || s.end_pending) return 0;
        if (line_ring_count(p) || p.x_char || p.nc_held || p.hold) return 0;
        const int16_t state = serial_line_state_at(p.base);
        const bool up = state == LINE_OK;
        // A try under way is looked at by the UART; its end brings a pass.
        if (state == LINE_PENDING) continue;
        // A loss not yet logged, a try that ended, or a line back not yet said so.
        if (up == (s.down != 0) || s.attempting) return 0;
        if (s.down && s.retry_us < due) due = s.retry_us;
    }
    return due;
}

int32_t line_service_bytes(int16_t nc) {
    if (nc < 0 || nc > 3 || !services[nc].active || !receiving(services[nc])) return 0;
    return services[nc].bytes;
}

int16_t compare_pending(int16_t nc) { return nc >= 0 && nc < 4 && services[nc].active && services[nc].compare; }

int16_t line_service_state(int16_t nc) {
    if (nc < 0 || nc > 3 || !services[nc].active) return LINE_SERVICE_OFF;
    const LineService& s = services[nc];
    if (s.lent || line_ports[s.comm - 1].owner == LINE_FOREGROUND) return LINE_SERVICE_FOREGROUND;
    if (s.down) return LINE_SERVICE_DOWN;
    if (s.disk_held) return LINE_SERVICE_HELD;
    if (receiving(s)) return LINE_SERVICE_RECEIVING;
    return LINE_SERVICE_LISTENING;
}

int16_t received_parts_waiting() { return parts_waiting; }
void received_parts_taken() { parts_waiting = 0; }

void reset_lines() {
    for (LineService& s : services) {
        if (s.fd >= 0 && s.active) close(s.fd);
        free_digest(s);
        s = LineService{};
        s.fd = -1;
        s.pending = -1;
    }
    any_active = 0;
    in_pass = 0;
    reset_line_cues();
    parts_waiting = 0;
    reception_hook = nullptr;
    receive_disk_fault = ReceiveDiskFault{};
    reset_requests();
    reset_line_send();
    line_ports_power_on();
    set_wait_service(nullptr);
    serial_set_wait_service(nullptr);
    serial_set_share(nullptr);
}
