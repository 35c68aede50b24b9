// Background transfers: with NCnBACKGROUND set, a chosen part goes out on its
// NC's line while the station is back at its menus. The THR-empty interrupt
// feeds the line from a ring (line_ports.h); service passes fill the ring
// from the file by the foreground engine's rules (rules/program_cursor.h),
// log, signal and end each transfer. Up to one per line, four at once.
#pragma once

#include <cstdint>

#include "rules/send_preparation.h"

// Where a background transfer stands, for the Lines screen and the status
// of the shop.
enum SendState : int16_t {
    SEND_NONE = 0,      // no transfer since the start
    SEND_STARTING = 1,  // waiting for the NC's first XON (NCnWAITXON)
    SEND_SENDING = 2,
    SEND_HOLDING = 3,   // the NC holds the line in XOFF
    SEND_WAITING = 4,   // TRANSFERMODE 1: a key before the next program
    SEND_PAUSING = 5,   // TRANSFERMODE 2: INTERDELAY between programs
    SEND_ENDED = 6,     // outcome says how
};

struct SendProgress {
    int16_t state;        // a SendState
    int16_t comm;
    char part[64];
    int16_t program;      // the program being sent, from 1
    int16_t count;        // programs in the file
    int32_t bytes;        // given to the line so far
    int32_t total;        // the whole transfer, its closing '%' included
    int32_t block;        // the block (line) on the wire, from 1
    int32_t rate;         // characters per second lately, 0 unknown
    int32_t seconds_left; // -1 unknown
    int32_t hold_seconds; // in XOFF for, while holding
    int16_t outcome;      // an AuditOutcome, once ended
};

// Starts a prepared transfer (rules/send_preparation.h), which takes its file
// over, or says why not (the line cannot be opened): 1 started, 0 not
// (logged and signalled; the file is closed either way when it ends). A
// file that changes after it was stamped ends the transfer without its
// closing '%'.
int16_t start_background_transfer(const PreparedSend* start);

// Whether a background transfer runs to this NC, or on this COM.
bool nc_transfer_running(int16_t nc);
bool comm_transfer_running(int16_t comm);
int16_t transfers_running();
// 1 and *out filled when the NC has had a background transfer since the start.
int16_t send_progress(int16_t nc, SendProgress* out);

// The operator stops a transfer: the queue is dropped, the closing '%' goes
// out, the end is logged as stopped.
void stop_background_transfer(int16_t nc);
// The answer at a TRANSFERMODE 1 prompt: go on with the next program, or
// stop there as Esc does in the foreground.
void answer_transfer_prompt(int16_t nc, bool go_on);
// Quit or restart: every running transfer stops as Esc would, each logged.
void stop_all_transfers();
// The station ends by a signal: each running transfer is logged and
// audited as stopped, at once, its line left as it is.
void stop_transfers_for_signal(const char* signal_name);

// One pass over the transfers (from the line service's pass).
void line_send_pass();
// A warning of the line services: its cue follows once no pass runs.
void signal_line_warning();
// Whether any NC is configured for background transfers.
bool background_configured();
// No transfer runs and no cue of one waits: the passes have nothing to do
// but what a byte or a key brings.
bool line_send_at_rest();
// When the transfers next have work that no byte or key brings: INT64_MAX
// for none, 0 when they have work in hand. A transfer held in XOFF (a feed
// hold), waiting for its first XON or at a prompt only waits for its
// time-out meanwhile.
int64_t line_send_due_us();

void reset_line_send();
