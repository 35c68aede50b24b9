// The state of each NC as the shop sees it from outside: a small record per
// NC, handed to a sink that publishes it. A transfer updates it at its own
// points (it begins, a byte goes out, an XOFF holds it, a prompt waits, it
// ends); the line services tell it what they do on the NC's line when that
// changes (listening, receiving and the bytes so far), and that shows
// whenever no transfer of its own does. The line shown is the one the PC
// says stands behind the NC's port. Without a sink nothing is published,
// so a station that publishes nothing does exactly what it did before.
#pragma once

#include <cstdint>

#include "audit/audit_record.h"

enum NcState : int16_t {
    NC_OFF = 0,        // not enabled
    NC_IDLE = 1,
    NC_LISTENING = 2,  // a line service waits for a program
    NC_RECEIVING = 3,
    NC_SENDING = 4,
    NC_HOLDING = 5,    // the NC holds the sending with XOFF
    NC_WAITING = 6,    // a prompt waits for the operator's key
};

// The name of a state as the published texts give it.
const char* nc_state_name(int16_t state);

struct NcStatus {
    int16_t state;
    int16_t outcome;        // AuditOutcome of the last transfer, -1 before the first
    char name[30];          // the NC's name and COM port, as configured
    int16_t comm;
    char line[64];          // the host line behind the port, as configured
    char part[64];          // the part being sent, or last sent
    int64_t bytes;          // sent on the line so far
    int64_t total;          // bytes the NC receives for the whole program, 0 when unknown
    int64_t started_us;     // host clock at the start,
    int64_t hold_started_us;  // and at the start of the current hold (0: none)
    int64_t longest_hold_us;
};
extern NcStatus nc_status[4];

// Where the pictures go: the host's publisher. Every call is made on the
// station's own thread and must not block it.
struct StatusSink {
    // The settings were loaded: start, change or stop publishing; 1 when
    // the settings ask for publishing.
    int16_t (*configure)();
    // The record of NC index nc (0 to 3) changed.
    void (*state)(int16_t nc, const NcStatus* status);
    // A transfer ended: its audit record.
    void (*event)(const AuditRecord* record);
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

// Whether the settings ask for publishing; every call below does nothing
// when they do not.
bool status_publishing();

// A transfer, its NC numbered 1 to 4 as its audit record counts them.
// on_line is what the NC receives for the whole program, as bytes counts it
// (-1 when not known: the program file's size stands in).
void status_transfer_begun(const AuditRecord& record, int64_t on_line = -1);
void status_sent(int16_t nc, uint32_t bytes);  // bytes on the line so far
void status_hold(int16_t nc, bool holding);
void status_prompt(int16_t nc, bool waiting);
void status_transfer_ended(const AuditRecord& record);
// What the line service on NC index nc (0 to 3) does, told when it
// changes: NC_LISTENING, NC_RECEIVING with the bytes stored so far, or
// NC_IDLE for neither (no service, the line down or lent to a transfer).
void status_line_service(int16_t nc, int16_t state, int32_t bytes);
