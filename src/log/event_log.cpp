// The event log: one time-stamped line per event appended to log.txt, the
// file opened and closed for every line so nothing is lost when the station
// is switched off.
#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>

#include "console/console.h"
#include "pc/pc.h"

char last_fatal_text[256];
char last_event_text[256];

namespace {

const char level_names[7][8] = {"DEBUG4", "DEBUG3", "DEBUG2", "DEBUG1", "STATUS", "WARNING", "FATAL"};

const char* level_name(int16_t level) {
    return level >= 0 && level <= 6 ? level_names[level] : "";
}

}  // namespace

namespace {
int16_t threshold;
}  // namespace

void set_log_threshold(int16_t level) { threshold = level; }

int16_t log_event(int16_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(last_event_text, sizeof last_event_text, format, ap);
    va_end(ap);
    // Kept whatever ERRLEVEL says: the process end tells the operator why.
    if (level == FATAL) std::snprintf(last_fatal_text, sizeof last_fatal_text, "%s", last_event_text);
    if (threshold > level) return 0;

    PcFile* f = pc_fopen("log.txt", "a");
    if (!f) {
        put_text("\r\nUnable to open log file\r\n");
        return 1;
    }
    get_clock(&shared_time);
    DateRecord date;
    get_date(&date);
    pc_fprintf(f, "%04d%02d%02d-%02d%02d%02d:%s: ", date.year, date.month, date.day, shared_time.hour,
               shared_time.minute, shared_time.second, level_name(level));
    va_start(ap, format);
    pc_vfprintf(f, format, ap);
    va_end(ap);
    pc_fputs("\n", f);
    pc_fclose(f);
    return 1;
}
