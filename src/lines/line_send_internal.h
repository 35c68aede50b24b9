// What the files of the background transfers share: each transfer's state
// machine and the steps that more than one of them takes. The transfers run
// (line_send.cpp), end (line_send_end.cpp) and show how they stand
// (line_send_progress.cpp). Only those files include it.
#pragma once

#include <cstdint>

#include "audit/audit_record.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "lines/line_ports.h"
#include "pc/pc.h"
#include "rules/program_cursor.h"

namespace background {

constexpr int16_t LF = 10;
// Samples of the rate kept: one a second over the last 10 s.
constexpr int RATE_SAMPLES = 11;

enum Phase : int16_t {
    IDLE = 0,
    START = 1,      // held until the NC's first XON
    RUN = 2,
    PROMPT = 3,     // the '%' before the prompt is going out, then the key wait
    PAUSE = 4,      // the bytes before the pause are going out, then INTERDELAY
    CLOSING = 5,    // the closing '%' and trailer are going out
    ENDED = 6,
    DRAINING = 7,   // the file is through: its last bytes go out, then the closing '%'
    CONNECTING = 8, // the line's device server is being connected
};

struct LineSend {
    int16_t phase;
    int16_t nc;
    NcRecord nc_record;  // as it was at the start: a reload cannot move it
    int16_t comm;
    char part[64];
    char path[64];
    PcFile* file;
    PcFileStamp opened;
    bool stamped;
    int64_t stamp_checked_us;  // the last look
    ProgramCursor cur;
    AuditRecord audit;
    int16_t ending;      // a TransferEnding, set when the closing bytes are queued
    int16_t outcome;     // AuditOutcome once ENDED

    uint32_t sent_base;  // the port's tx_sent at the start
    uint32_t queued;     // the port's count of bytes put on the ring, same base
    int32_t total;
    int32_t blocks;      // line ends queued
    uint32_t m30_end;    // queued count after the last M30 line's end; 0 none
    char line[LINE_BUFFER_SIZE];
    int16_t line_length;

    int64_t next_byte_us;   // NCnDELAY: when the next byte may be queued
    int64_t pause_end_us;   // INTERDELAY, once the ring is empty
    int64_t prompt_since;   // when the prompt began, -1 not yet
    int64_t start_since;    // when the first XON wait began
    int16_t answer;         // prompt: 0 none, 1 go on, 2 stop

    int16_t holding;
    int64_t hold_since_us;
    uint16_t xoffs_base;

    int64_t rate_at_us[RATE_SAMPLES];  // a ring of (time, bytes on the line) samples
    uint32_t rate_sent[RATE_SAMPLES];
    int16_t rate_newest, rate_kept;
    int32_t rate;
};

extern LineSend sends[4];
// A pass runs: a cue waits for its end.
extern int16_t in_pass;

inline LinePort& port_of(const LineSend& s) { return line_ports[s.comm - 1]; }
inline bool running(const LineSend& s) { return s.phase != IDLE && s.phase != ENDED; }
inline uint16_t room(const LineSend& s) { return line_tx_room(port_of(s)); }

// The foreground's log line, then the NC and COM it concerns.
__attribute__((format(printf, 3, 4))) void send_log(const LineSend& s, int16_t level, const char* format, ...);
void queue(LineSend& s, uint8_t byte);
void queue_nuls(LineSend& s);
void close_file(LineSend& s);
bool m30_on_the_wire(const LineSend& s);
// A time-out of whole seconds has passed since since.
bool passed(int64_t now, int64_t since, int16_t seconds);

// The endings (line_send_end.cpp). ending is a TransferEnding.
void end_early(LineSend& s, int16_t ending);
void end_after_m30(LineSend& s, const char* how);
void end_stopped(LineSend& s);
void close_program(LineSend& s);
void finish(LineSend& s);

// The rate on the line (line_send_progress.cpp).
void start_rate(LineSend& s, int64_t now, uint32_t sent);
void update_rate(LineSend& s, int64_t now);

}  // namespace background
