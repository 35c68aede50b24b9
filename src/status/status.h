// The state of each NC as the shop sees it from outside: a small record per
// NC that the station updates at its own points (a transfer begins, a byte
// goes out, an XOFF holds it, a prompt waits, the transfer ends), handed to a
// sink that publishes it. Without a sink every call returns at once, so a
// station that publishes nothing does exactly what it did before.
#pragma once

#include <cstdint>

enum NcState : int16_t {
    NC_OFF = 0,        // not enabled
    NC_IDLE = 1,
    NC_LISTENING = 2,  // a line service waits for a program
    NC_RECEIVING = 3,
    NC_SENDING = 4,
    NC_HOLDING = 5,    // the NC holds the sending with XOFF
    NC_WAITING = 6,    // a prompt waits for the operator's key
};

enum TransferOutcome : int16_t {
    TRANSFER_NONE = 0,  // no transfer since the start
    TRANSFER_FINISHED = 1,
    TRANSFER_STOPPED = 2,    // Esc at the prompt
    TRANSFER_TIMED_OUT = 3,  // no key, or no XON
    TRANSFER_LINE_LOST = 4,  // the line could not be opened or went away
    TRANSFER_REFUSED = 5,    // the program was refused before the port opened
};

// The names the published texts use.
const char* nc_state_name(int16_t state);
const char* transfer_outcome_name(int16_t outcome);

struct NcStatus {
    int16_t state;
    int16_t outcome;       // of the current or last transfer
    char name[30];         // the NC's name and COM port, as configured
    int16_t comm;
    char line[64];         // the host line behind the port, as configured
    char part[64];         // the part being sent, or last sent
    char program[64];      // its program file
    int32_t bytes;         // sent on the line so far
    int32_t total;         // size of the program file, 0 when unknown
    int32_t xoffs;         // XOFFs that held the sending
    int64_t started_us;    // host clock at the start, at the end,
    int64_t ended_us;      // and at the start of the current hold (0: none)
    int64_t hold_started_us;
    int64_t longest_hold_us;
};
extern NcStatus nc_status[4];

// Where the pictures go: the host's publisher. Every call is made on the
// station's own thread and must not block it.
struct StatusSink {
    // The settings were loaded: start, change or stop publishing.
    void (*configure)();
    // The NC's record changed.
    void (*state)(int16_t nc, const NcStatus* status);
    // A transfer ended: the record holds its final figures.
    void (*event)(int16_t nc, const NcStatus* status);
    // A message for the log from the publisher (1 when one was taken).
    int16_t (*take_notice)(int16_t* level, char* text, int16_t size);
    // The station shuts down: say so and let go of the broker.
    void (*stop)();
};
void status_install_sink(const StatusSink* sink);  // null: none

// After each load of the settings, and at the shut-down.
void status_configure();
void status_stop();
// Logs what the publisher has to say; from the idle passes.
void status_service();

// The foreground transfer of the current NC.
void status_transfer_begun(int16_t nc, const char* part, const char* program);
void status_byte_sent(int16_t nc);
void status_hold(int16_t nc, bool holding);
void status_prompt(int16_t nc, bool waiting);
void status_transfer_ended(int16_t nc, int16_t outcome);
