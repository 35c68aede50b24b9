// Program lookup in parts.ini and the transfer engine.
#pragma once

#include <cstddef>
#include <cstdint>

// Outcome of looking the selected part up in parts.ini.
enum PartLookup : int16_t {
    LOOKUP_FOUND = 0,    // path filled in
    LOOKUP_NO_LIST = 1,  // parts.ini missing: rebuild notice set, a restart is due
    LOOKUP_FAILED = 2,   // not found or malformed; warned and signalled
};
// The selected part's program path from parts.ini, read afresh. Every
// failure is logged and signalled with the warning cue here.
int16_t look_up_part_program(char* path, size_t size);
// The same for any PartEntry text, logged but without the cue or the
// rebuild notice: for callers that are not the operator's screens.
int16_t look_up_program(const char* entry, char* path, size_t size);

struct NcRecord;
// What goes out to this NC for each line end of the file.
const char* nc_line_end(const NcRecord* nc);
// The NC's XON and XOFF characters (NCnXON, NCnXOFF; DC1 and DC3 unless set).
uint8_t nc_xon(const NcRecord* nc);
uint8_t nc_xoff(const NcRecord* nc);

int16_t find_part_program();
int16_t transfer_program();
// The station ends by a signal in the middle of a foreground transfer: it is
// logged and audited as stopped.
void stop_foreground_for_signal(const char* signal_name);
// Ports whose want of modem lines the log was told of, once a run.
extern bool no_modem_lines_told[4];
