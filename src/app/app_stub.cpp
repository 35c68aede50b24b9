// Interim stand-ins until the shell's own modules land.
#include "app/cues.h"
#include "app/frame.h"
#include "app/station.h"
#include "pc/pc.h"
// Gives the station's shared variables their storage and answers the cycle, cue, screen and key
// calls with fixed values; only end_process acts, passing its code to pc_exit without a text.
// station.cpp and its neighbours define the same names, so one program cannot link both.
const char STARTUP_REBUILD_NOTICE[] = "Startup: Rebuilding Part list.";
const char RESTART_REBUILD_NOTICE[] = "Restart: Rebuilding Part list.";
const char TRANSFER_REBUILD_NOTICE[] = "Transfer: Rebuilding Part list.";
int16_t current_nc;
const char* rebuild_notice = STARTUP_REBUILD_NOTICE;
const char* selected_part;
char program_path[64];
int32_t last_activity_time;
TimeRecord shared_time;
ShownTime last_shown_time;
int16_t run_main_cycle() { return 0; }
int16_t restart_system() { return 1; }
void end_process(int16_t code) { pc_exit(code, nullptr); }
void reset_station_state() {}
int16_t play_cue(int16_t) { return 1; }
int16_t draw_frame() { return 1; }
int16_t show_clock(const TimeRecord*) { return 1; }
int16_t read_key() { return 0; }
int16_t wait_key(int16_t) { return 0; }
void flush_keys() {}
