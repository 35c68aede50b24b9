// The Lines screen's last events: a short list, the oldest dropped.
#include "lines/line_events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "console/console.h"

namespace {

// Both entry points format through keep_event into fixed text rows, oldest at index 0; event_count
// bounds what readers see.
char events[LINE_EVENTS][96];
int16_t event_count;

void keep_event(const char* name, const char* format, va_list ap) {
    char text[80];
    std::vsnprintf(text, sizeof text, format, ap);
    if (event_count == LINE_EVENTS) {
        // With all 8 rows used, rows 1 to 7 move down one, so the new event lands in row 7.
        std::memmove(events[0], events[1], sizeof events[0] * (LINE_EVENTS - 1));
        --event_count;
    }
    TimeRecord t{};
    get_clock(&t);
    // The time takes 9 characters and the separator 2, so a full 79-character text loses its end
    // once the name exceeds 5.
    std::snprintf(events[event_count++], sizeof events[0], "%02d:%02d:%02d %s: %s", t.hour, t.minute, t.second, name,
                  text);
}

}  // namespace

void line_event(int16_t nc, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    keep_event(nc >= 0 && nc < 4 ? nc_table[nc].name : "", format, ap);
    va_end(ap);
}

void line_event_named(const char* name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    keep_event(name, format, ap);
    va_end(ap);
}

int16_t line_event_count() { return event_count; }
// Points into the live row: a later event on a full list changes the text under the caller.
const char* line_event_text(int16_t i) { return i >= 0 && i < event_count ? events[i] : ""; }

void reset_line_events() { event_count = 0; }
