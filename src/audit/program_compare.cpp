// Comparing a received program with the library's. Both files are read as
// stored, so that any line-end style (LF, CR LF, LF CR, LF CR CR, CR) splits
// the same lines; each side's lines are numbered as its own file counts them.
#include "audit/program_compare.h"

#include <cstdio>
#include <cstring>

#include "config/line_readers.h"
#include "pc/pc.h"
#include "catalogue/program_number.h"

const char* compare_outcome_name(int16_t outcome) {
    switch (outcome) {
    case COMPARE_IDENTICAL: return "identical";
    case COMPARE_DIFFERENT: return "different";
    case COMPARE_MISSING: return "missing";
    case COMPARE_FAILED: return "failed";
    case COMPARE_AMBIGUOUS: return "ambiguous";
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

int16_t find_library_programs(const char* o_number, int16_t nc, LibraryPrograms* found) {
    *found = LibraryPrograms{};
    if (!same_program_number(o_number, o_number)) return 0;  // no number: nothing to look for
    PcFile* list = pc_fopen("parts.ini", "r");
    if (!list) return 0;
    char entry[LINE_BUFFER_SIZE], file[LINE_BUFFER_SIZE], digits[LINE_BUFFER_SIZE];
    bool have_entry = read_content_line(entry, list) != nullptr;
    while (have_entry) {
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
        bool seen = false;  // two parts of one file are one program
        for (int i = 0; i < found->kept; ++i) seen = seen || std::strcmp(found->path[i], file) == 0;
        if (admitted && !seen && std::strlen(file) < sizeof found->path[0] &&
            program_number_of_file(file, digits, sizeof digits) && same_program_number(digits, o_number)) {
            if (found->kept < COMPARE_NAMES) {
                std::strcpy(found->path[found->kept], file);
                std::snprintf(found->part[found->kept], sizeof found->part[0], "%s",
                              std::strlen(entry) > 3 ? entry + 3 : "");
                ++found->kept;
            }
            if (found->count < INT16_MAX) ++found->count;
        }
        have_entry = read_content_line(entry, list) != nullptr;
    }
    pc_fclose(list);
    return found->count;
}

void compare_with_library(const char* received, const char* o_number, int16_t nc, LibraryCompare* out) {
    *out = LibraryCompare{};
    out->chosen = -1;
    out->result.outcome = COMPARE_MISSING;
    LibraryPrograms& p = out->programs;
    if (!find_library_programs(o_number, nc, &p)) return;
    for (int16_t i = 0; i < p.kept; ++i) {
        compare_program_files(received, p.path[i], &out->each[i]);
        const CompareResult& r = out->each[i];
        // The reception itself unreadable fails them all alike.
        if (r.outcome == COMPARE_IDENTICAL || (r.outcome == COMPARE_FAILED && r.unreadable == COMPARE_RECEIVED_SIDE)) {
            out->chosen = i;
            break;
        }
    }
    if (out->chosen < 0 && p.count == 1) out->chosen = 0;
    if (out->chosen >= 0) {
        out->result = out->each[out->chosen];
        return;
    }
    out->result = CompareResult{};
    out->result.outcome = COMPARE_AMBIGUOUS;
    out->result.matches = p.count;
    for (int i = 0; i < p.kept; ++i) std::snprintf(out->result.names[i], COMPARE_NAME + 1, "%s", p.part[i]);
}
