// The per-line services: the station listens on the line of every NC with
// NCnRECEIVE set, beside the menus and the foreground transfer, and stores
// each program the NC punches under RECEIVEDIR. Bytes reach the rings by
// interrupt (line_ports.h); the service passes, run from every wait of the
// station (line_services.cpp), find each program's start and end
// (reception.cpp), write it (reception_file.cpp) and report it
// (reception_report.cpp): the log, the audit record, the status.
#pragma once

#include <cstdint>

// What the service does on an NC's line, for the status of the shop.
enum LineServiceState : int16_t {
    LINE_SERVICE_OFF = 0,         // NCnRECEIVE is 0
    LINE_SERVICE_LISTENING = 1,   // waiting for a program
    LINE_SERVICE_RECEIVING = 2,   // a program is coming in
    LINE_SERVICE_HELD = 3,        // receiving, the NC held in XOFF (the disk is full)
    LINE_SERVICE_DOWN = 4,        // the line cannot be opened or was lost; tried again
    LINE_SERVICE_FOREGROUND = 5,  // lent to the foreground transfer
};

// How a reception ended up.
enum ReceptionOutcome : int16_t {
    RECEPTION_STORED = 0,      // a new program or a new version of one
    RECEPTION_IDENTICAL = 1,   // the same as the newest version: not stored again
    RECEPTION_KEPT_APART = 2,  // line errors or cut short: stored under a name that says so
    RECEPTION_LOST = 3,        // nothing could be written (disk)
    RECEPTION_COMPARED = 4,    // compared with the library's program (compare_next), not stored
    RECEPTION_REQUEST = 5,     // a request (NCnREQUEST), answered on the line, not stored
};

// The completion point of every reception, after its file is in place
// (for the tests and the benchmarks).
struct ReceptionReport {
    int16_t nc;            // 0 to 3
    int16_t outcome;       // a ReceptionOutcome
    const char* path;      // the file stored, kept apart or matched; "" if none
    const char* o_number;  // as received ("O1234"), "" when the program had none
    const char* part;      // the part name from the O line, "" when none
    int32_t bytes;         // bytes of the file as stored
    int16_t errors;        // line errors counted during the reception
    const char* cut;       // why it was cut short, "" when it ended properly
};
void set_reception_hook(void (*hook)(const ReceptionReport* report));

// The next program received from NC index nc is compared with the library's
// program of its O number (parts.ini) instead of being stored; logged and
// audited. 0 when the NC does not listen (NCnRECEIVE 0).
int16_t compare_next(int16_t nc);
// Whether the next program from the NC is to be compared.
int16_t compare_pending(int16_t nc);

// After every load of the settings: start, keep or stop each line's service.
void configure_lines();
// At shut-down: receptions in progress are kept apart, the lines stop.
void stop_lines();
// One service pass; run from the station's waits (cheap when idle).
void line_service_pass();
// When the passes next have work that no byte, key or second of the clock
// brings (a line that is down tried again): INT64_MAX for none, 0 when
// they have work in hand (a reception, a transfer, a request, a cue).
int64_t line_services_due_us();

int16_t line_service_state(int16_t nc);
// Bytes of the reception in progress stored so far (0 when none).
int32_t line_service_bytes(int16_t nc);
// A received program that a path line covers waits for the catalogue rebuild.
int16_t received_parts_waiting();
void received_parts_taken();

// For tests: a reception gone from the disk between the passes. The disk's
// own faults (stalls, a full disk, a write cut short, a byte changed) are
// the test host's (test_disk_fault).
struct ReceiveDiskFault {
    int16_t unreadable; // the next reception to compare is gone before it is read back
};
extern ReceiveDiskFault receive_disk_fault;

// Back to program-start state.
void reset_lines();
