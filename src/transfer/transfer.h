// The selected part's program and the foreground transfer engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/catalogue.h"

// The selected part's program path from parts.ini, read afresh (a
// PartLookup). Every failure is logged and signalled with the warning cue
// here, and a missing list sets the rebuild notice.
int16_t look_up_part_program(char* path, size_t size);

int16_t find_part_program();
int16_t transfer_program();
// The station ends by a signal in the middle of a foreground transfer: it is
// logged and audited as stopped.
void stop_foreground_for_signal(const char* signal_name);
// Ports whose want of modem lines the log was told of, once a run.
extern bool no_modem_lines_told[4];
