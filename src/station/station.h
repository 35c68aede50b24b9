// Shared state of the station: the screen outcome, the current NC, the
// selected part, the program path, the rebuild notice and the idle state that
// both selection screens share; the cue for the current NC; the process end.
#pragma once

#include <cstdint>

#include "console/console.h"

// Outcome of every screen.
constexpr int16_t OUTCOME_GO_ON = 0;
constexpr int16_t OUTCOME_RESTART = 1;
constexpr int16_t OUTCOME_QUIT = 2;

constexpr int16_t VERSION_MAJOR = 1;
constexpr int16_t VERSION_MINOR = 7;

extern const char STARTUP_REBUILD_NOTICE[];   // "Startup: Rebuilding Part list."
extern const char RESTART_REBUILD_NOTICE[];   // "Restart: Rebuilding Part list."
extern const char TRANSFER_REBUILD_NOTICE[];  // "Transfer: Rebuilding Part list."

extern int16_t current_nc;          // 0 to 3 into nc_table
extern const char* rebuild_notice;  // one of the three notices
extern const char* selected_part;   // PartEntry text owned by the catalogue, or null
extern char program_path[64];       // up to 63 characters

// Idle state shared by both selection screens for the whole run.
struct ShownTime {
    uint8_t hour, minute, second;
};
extern int32_t last_activity_time;  // 0 at program start
extern ShownTime last_shown_time;   // what the frame's clock shows

// A cue (cues/cues.h) for the current NC.
int16_t play_cue(int16_t cue);

// Ends the process at once (fatal stops and the name guards). Never returns.
[[noreturn]] void end_process(int16_t code);

// A fatal stop: the FATAL line, the fatal cue, exit code 1. release, when
// given, runs first, so nothing the caller held is left behind.
[[noreturn]] __attribute__((format(printf, 2, 3)))
void fatal_stop(void (*release)(), const char* format, ...);

// Back to program-start state (every station room's part of it is in
// reset_station_state, app/main_cycle.h).
void reset_shared_state();
