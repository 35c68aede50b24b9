// The station's shared state, and the process end that fatal stops use.
#include "station/station.h"

#include <cstdarg>
#include <cstdio>

#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"

const char STARTUP_REBUILD_NOTICE[] = "Startup: Rebuilding Part list.";
const char RESTART_REBUILD_NOTICE[] = "Restart: Rebuilding Part list.";
const char TRANSFER_REBUILD_NOTICE[] = "Transfer: Rebuilding Part list.";

int16_t current_nc;
const char* rebuild_notice = STARTUP_REBUILD_NOTICE;
const char* selected_part;
char program_path[64];

int32_t last_activity_time;
ShownTime last_shown_time;

int16_t play_cue(int16_t cue) { return play_nc_cue(cue, current_nc); }

void end_process(int16_t code) {
    // The host prints the FATAL text, so whoever started the station sees why it stopped.
    pc_exit(code, last_fatal_text[0] ? last_fatal_text : nullptr);
}

void fatal_stop(void (*release)(), const char* format, ...) {
    if (release) release();
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_event(FATAL, "%s", text);
    play_cue(CUE_FATAL);
    end_process(1);
}

void reset_shared_state() {
    current_nc = 0;
    rebuild_notice = STARTUP_REBUILD_NOTICE;
    selected_part = nullptr;
    program_path[0] = 0;
    last_activity_time = 0;
    shared_time = TimeRecord{};
    last_shown_time = ShownTime{};
    last_fatal_text[0] = 0;
}
