// Comparing a received program with the library's. Both files are read as
// stored, so that any line-end style (LF, CR LF, LF CR, LF CR CR, CR) splits
// the same lines; each side's lines are numbered as its own file counts them.
#include "audit/program_compare.h"

#include <cstdio>
#include <cstring>

#include "config/line_readers.h"
#include "pc/pc.h"

const char* compare_outcome_name(int16_t outcome) {
    switch (outcome) {
    case COMPARE_IDENTICAL: return "identical";
    case COMPARE_DIFFERENT: return "different";
    case COMPARE_MISSING: return "missing";
    case COMPARE_FAILED: return "failed";
    default: return "";
    }
}

namespace {

constexpr int LINE_MAX = 4096;  // longer lines are compared on their start

// Reads a file's lines as they count for the comparison.
struct LineSource {
    PcFile* file;
    int32_t number;    // file line of the last line given
    int pending_end;   // the other half of a CR LF or LF CR pair may follow
    bool ended;
    char line[LINE_MAX + 1];
};

bool is_fill(int c) { return c == 0 || c == 127 || c == 255; }

// The next physical line, its line end taken; false at the end of the file.
bool physical_line(LineSource& s, int* length) {
    int n = 0;
    bool any = false;
    for (;;) {
        int c = pc_fgetc(s.file);
        if (c < 0 || c == 26) {
            s.ended = true;
            break;
        }
        if (s.pending_end) {
            const int first = s.pending_end;
            s.pending_end = 0;
            // The second half of a two-character line end.
            if ((first == '\r' && c == '\n') || (first == '\n' && c == '\r')) continue;
        }
        if (c == '\r' || c == '\n') {
            s.pending_end = c;
            any = true;
            break;
        }
        any = true;
        if (is_fill(c)) continue;
        if (n < LINE_MAX) s.line[n++] = char(c);
    }
    if (!any) return false;
    ++s.number;
    while (n > 0 && (s.line[n - 1] == ' ' || s.line[n - 1] == '\t')) --n;
    s.line[n] = 0;
    *length = n;
    return true;
}

bool only_percent(const char* line) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '%') return false;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return *p == 0;
}

// The next line that counts; false when the program has ended.
bool next_line(LineSource& s) {
    int length = 0;
    while (physical_line(s, &length))
        if (length > 0 && !only_percent(s.line)) return true;
    return false;
}

void keep(char* out, const char* text) { std::snprintf(out, COMPARE_TEXT + 1, "%s", text); }

// The digits of an O number, leading zeros dropped; false when there are none.
bool o_digits(const char* text, char* digits, int size) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != 'O' && *p != 'o') return false;
    ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p == '0' && p[1] >= '0' && p[1] <= '9') ++p;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < size - 1) digits[n++] = *p;
    digits[n] = 0;
    return true;
}

// The O number of a program file's header: its first line that begins with
// O, within the first few lines.
bool file_o_digits(const char* path, char* digits, int size) {
    PcFile* f = pc_fopen(path, "r");
    if (!f) return false;
    char line[LINE_BUFFER_SIZE];
    bool found = false;
    for (int i = 0; i < 8 && !found && read_program_line(line, f); ++i)
        if (line[0] == 'O') found = o_digits(line, digits, size);
    pc_fclose(f);
    return found;
}

int mask_bits(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

int16_t compare_program_files(const char* received, const char* library, CompareResult* result) {
    *result = CompareResult{};
    LineSource a{}, b{};
    a.file = pc_fopen(received, "rb");
    b.file = pc_fopen(library, "rb");
    if (!a.file || !b.file) {
        result->outcome = COMPARE_FAILED;
        result->unreadable = a.file ? COMPARE_LIBRARY_SIDE : COMPARE_RECEIVED_SIDE;
        if (a.file) pc_fclose(a.file);
        if (b.file) pc_fclose(b.file);
        return 0;
    }
    for (;;) {
        const bool more_a = next_line(a), more_b = next_line(b);
        if (!more_a && !more_b) {
            result->outcome = COMPARE_IDENTICAL;
            break;
        }
        if (more_a && more_b && std::strcmp(a.line, b.line) == 0) continue;
        result->outcome = COMPARE_DIFFERENT;
        result->received_line = more_a ? a.number : 0;
        result->library_line = more_b ? b.number : 0;
        keep(result->received_text, more_a ? a.line : "");
        keep(result->library_text, more_b ? b.line : "");
        break;
    }
    pc_fclose(a.file);
    pc_fclose(b.file);
    return 1;
}

int16_t find_library_program(const char* o_number, int16_t nc, char* path, int size) {
    char wanted[LINE_BUFFER_SIZE];
    if (!o_digits(o_number, wanted, sizeof wanted)) return 0;
    PcFile* list = pc_fopen("parts.ini", "r");
    if (!list) return 0;
    char entry[LINE_BUFFER_SIZE], file[LINE_BUFFER_SIZE], digits[LINE_BUFFER_SIZE];
    int16_t found = 0;
    bool have_entry = read_content_line(entry, list) != nullptr;
    while (!found && have_entry) {
        if (entry[0] != ':') {
            have_entry = read_content_line(entry, list) != nullptr;
            continue;
        }
        if (!read_content_line(file, list)) break;
        if (file[0] == ':') {  // an entry without its path: the next one begins here
            std::strcpy(entry, file);
            continue;
        }
        const bool admitted = nc >= 0 && nc < 4 && (mask_bits(entry[1]) >> nc & 1);
        if (admitted && int(std::strlen(file)) < size && file_o_digits(file, digits, sizeof digits) &&
            std::strcmp(digits, wanted) == 0) {
            std::strcpy(path, file);
            found = 1;
        }
        have_entry = read_content_line(entry, list) != nullptr;
    }
    pc_fclose(list);
    return found;
}
