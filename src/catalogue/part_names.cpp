// Names for programs whose O line names no part. CAM output and many
// controls' own styles carry the name in a comment line of its own, or only
// in the file name; without a name the part cannot be picked by typing.
#include "catalogue/part_names.h"

#include <cstring>

#include "config/line_readers.h"
#include "config/settings.h"
#include "log/event_log.h"

namespace {

// A program's first comment is near its top; a file without one in its first
// lines is not read to its end for it.
constexpr int COMMENT_LINES = 40;

// The text between the first '(' and the next ')' (or the line's end), its
// blanks at both ends dropped; false when the line has no comment or an
// empty one.
bool comment_of(const char* line, char* out) {
    const char* open = std::strchr(line, '(');
    if (!open) return false;
    const char* start = open + 1;
    const char* end = std::strchr(start, ')');
    if (!end) end = start + std::strlen(start);
    while (start < end && (*start == ' ' || *start == '\t')) ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    size_t n = size_t(end - start);
    if (n == 0) return false;
    if (n > size_t(MAX_PART_NAME)) n = MAX_PART_NAME;
    std::memcpy(out, start, n);
    out[n] = 0;
    return true;
}

void file_name_of(const char* path, char* out) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char* dot = std::strrchr(base, '.');
    size_t n = dot && dot != base ? size_t(dot - base) : std::strlen(base);
    if (n > size_t(MAX_PART_NAME)) n = MAX_PART_NAME;
    for (size_t i = 0; i < n; ++i) out[i] = base[i] >= 'a' && base[i] <= 'z' ? char(base[i] - 'a' + 'A') : base[i];
    out[n] = 0;
}

}  // namespace

void name_unnamed_part(const char* file_path, const char* first, const char* second, PcFile* program, char* name) {
    name[0] = 0;
    if (settings.partname == 0) return;
    if (settings.partname == 2) {
        bool found = comment_of(first, name) || comment_of(second, name);
        char line[LINE_BUFFER_SIZE];
        for (int i = 0; !found && program && i < COMMENT_LINES && read_program_line(line, program); ++i)
            found = comment_of(line, name);
        if (found) {
            log_event(DEBUG2, "Part name of %s taken from its first comment: %s", file_path, name);
            return;
        }
    }
    file_name_of(file_path, name);
    if (name[0]) log_event(DEBUG2, "Part name of %s taken from its file name: %s", file_path, name);
}
