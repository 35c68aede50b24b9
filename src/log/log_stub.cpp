// Interim stand-in until the event log lands.
#include "log/event_log.h"
char last_fatal_text[256];
int16_t log_event(int16_t, const char*, ...) { return 1; }
