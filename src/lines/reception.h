// Inside the line services: the record each NC's service keeps, the states
// of its reception, and the calls between the service's own files (the
// pass in line_services.cpp, the state machine in reception.cpp, the
// program file in reception_file.cpp, the report in reception_report.cpp).
// Nothing outside src/lines/ includes it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "audit/audit_record.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "lines/library.h"
#include "lines/line_ports.h"
#include "catalogue/program_number.h"

struct CompareResult;
struct LibraryCompare;

constexpr int RECEIVE_OUT_SIZE = 4096;
constexpr int HEADER_LIMIT = 16;  // "&HE:%;" and its kin; longer is no header

// What a line's service is doing: one value, from which whether a program
// is coming in and the state shown (LineServiceState) follow. A line lent
// to a transfer or down has no reception; it goes back to the state in
// resume (listening, a start waiting for the disk, or discarding).
enum ReceptionState : int16_t {
    RX_OFF = 0,         // no service on the line
    RX_LISTENING,       // waiting for a program: leader, or nothing yet
    RX_HEADER,          // a header before the program, up to its ';'
    RX_RECEIVING,       // storing a program
    RX_DISCARDING,      // cut at the size limit: the rest goes until the line is silent
    RX_START_HELD,      // a program's first byte waits for the disk (no file yet), the NC held
    RX_HELD,            // the program being stored waits for the disk, the NC held
    RX_END_HELD,        // its proper end came and waits for the disk, the NC held
    RX_DOWN,            // the line cannot be opened or was lost: tried again
    RX_RETRYING,        // down, and a try is under way (a device server connecting)
    RX_LENT,            // a transfer has the port
    RX_LENT_DOWN,       // a transfer has the port of a line that is down
    RX_LENT_RETRYING,   // ... of a line being tried again
};

struct LineService {
    int16_t state;   // a ReceptionState
    int16_t resume;  // the state a line lent or down goes back to
    int16_t told;    // the status has been told the state as it is now
    int32_t told_bytes;
    int16_t comm;
    uint16_t divisor;
    uint8_t line_control;
    int64_t retry_us;    // next try of a line that is down
    int64_t backoff_us;  // the wait before the next try

    int16_t opened;           // the '%' that opens the stored program is written
    int16_t open_line_ended;  // ... and the line end after it
    int16_t content;          // a byte other than '%' and line ends was stored
    int16_t closed;           // the closing '%' line is written
    int16_t header_length;
    uint8_t header[HEADER_LIMIT];  // held back until it shows whether it is a header
    // Bytes handled again before the ring's: what was held back as a header
    // and was none, and the byte that showed it.
    uint8_t replay[HEADER_LIMIT + 1];
    int16_t replay_at;
    int16_t replay_length;
    int64_t replay_errors;  // the line errors of the bytes held back: each reception made of them has them
    int16_t pending;        // a byte taken from the ring but not yet handled, -1 none
    int fd;
    char temp_path[RECEIVE_PATH_SIZE];
    uint8_t out[RECEIVE_OUT_SIZE];
    int16_t out_length;
    int16_t out_done;      // of out, on the disk already (a write cut short)
    int16_t out_digested;  // of out, in the digest already
    int64_t on_disk;       // bytes of the file on the disk
    EVP_MD_CTX* digest;    // of every byte given to the file
    int32_t bytes;         // written to the file so far, out included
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
    int16_t disk_warned;  // once per outage
    int64_t disk_retry_us;

    // The audit record of the reception, and compare.
    char start[AUDIT_TIME_SIZE];
    int32_t received;
    int32_t xoffs;
    int32_t longest_hold_ms;
    int64_t held_since_us;  // -1 while the NC is not held
    uint16_t holds_seen;    // the port's count of holds at the last look
    int16_t compare;        // the next program is compared, not stored

    int16_t requests;      // NCnREQUEST: a program may be a request
    int16_t request_kind;  // the request comment of this program, if any
    char request_name[LINE_BUFFER_SIZE];
};

extern LineService services[4];
extern int write_errno;        // why the last write or open of a received file failed
extern int16_t parts_waiting;  // a received program waits for the catalogue rebuild

inline const char* nc_name(int16_t nc) { return nc_table[nc].name; }
inline int16_t nc_of(const LineService& s) { return int16_t(&s - services); }
inline bool service_active(const LineService& s) { return s.state != RX_OFF; }
// The disk holds the NC: what waits is the start, the program or its end.
inline bool held(const LineService& s) {
    return s.state == RX_START_HELD || s.state == RX_HELD || s.state == RX_END_HELD;
}
inline bool down(const LineService& s) { return s.state == RX_DOWN || s.state == RX_RETRYING; }
inline bool lent(const LineService& s) {
    return s.state == RX_LENT || s.state == RX_LENT_DOWN || s.state == RX_LENT_RETRYING;
}

// ---------------------------------------------------------------- reception.cpp

void enter(LineService& s, int16_t state);
// A program is coming in (its file may be open).
bool receiving(const LineService& s);
// The LineServiceState shown for the reception's state.
int16_t shown_state(const LineService& s);
// Back to waiting for a program, nothing of a reception kept.
void clear_reception(LineService& s);
// One look at the line: its owner, whether it is up, the disk, its bytes.
void serve(LineService& s, int64_t now);
// The reception in progress ends, cut short when cut says why.
void finish_reception(LineService& s, const char* cut, int64_t now);

// ---------------------------------------------------------------- reception_file.cpp

void disk_back(LineService& s);
// What is in out to the disk; false when the disk did not take all of it.
bool flush_out(LineService& s);
void emit(LineService& s, uint8_t b);
void emit_line_end(LineService& s);
void open_program(LineService& s);
void close_program(LineService& s);
// The line just ended: the program's number, its part, a request comment.
void note_program_line(LineService& s);
// The O number is one a file can be named after.
bool numbered(const LineService& s);
void base_name(const LineService& s, uint32_t digest, char* base, int size);
void start_digest(LineService& s);
void free_digest(LineService& s);
bool check_digest(LineService& s, uint32_t* name_digest);

// ---------------------------------------------------------------- reception_report.cpp

// A reception has ended as outcome says: the log, the Lines screen's
// events, the cue, the hook, the vault, the audit record and its event.
void report(int16_t nc, LineService& s, int16_t outcome, const char* path, int64_t errors, const char* cut,
            const CompareResult* compared = nullptr, const LibraryCompare* all = nullptr, const char* why = "");
// The program just received is compared with the library's, or taken as
// a request; either way its temporary file goes.
void compare_reception(int16_t nc, LineService& s, int64_t errors);
void take_reception_request(int16_t nc, LineService& s);
// The status is told what the service does now, when that changed.
void tell_status(LineService& s);
