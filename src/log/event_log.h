// The event log: levelled, time-stamped lines appended to log.txt.
#pragma once

#include <cstdint>

enum LogLevel : int16_t {
    DEBUG4 = 0,
    DEBUG3 = 1,
    DEBUG2 = 2,
    DEBUG1 = 3,
    STATUS = 4,
    WARNING = 5,
    FATAL = 6,
};

int16_t log_event(int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// ERRLEVEL as the settings last said it: events below it are not written.
// The settings hand it over; until then every event is written.
void set_log_threshold(int16_t level);

// The text of the last FATAL event, so a fatal stop can tell the person at
// the terminal why it ended. Empty when there was none.
extern char last_fatal_text[256];
// The text of the last event of any level, as logged after its time stamp
// and level (kept whatever ERRLEVEL says): the vault's reception commits.
extern char last_event_text[256];
