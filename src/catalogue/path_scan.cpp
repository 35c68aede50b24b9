// The path scan: lists the program files named by each line of paths.ini and
// writes one catalogue entry per file. The catalogue is built under a scratch
// name and renamed to parts.ini only once the whole scan has succeeded, so a
// scan that dies part-way never leaves a half catalogue to be loaded as whole.
#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/part_names.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "console/console.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "station/station.h"

namespace {

const char PATH_LIST[] = "paths.ini";
const char PART_LIST[] = "parts.ini";
const char SCRATCH_PART_LIST[] = "parts.new";
const char LISTING_FILE[] = "temp.tmp";

// The longest program path a transfer can hold.
constexpr size_t MAX_PROGRAM_PATH = 63;

struct ScanFiles {
    PcFile* paths = nullptr;
    PcFile* listing = nullptr;
    PcFile* parts = nullptr;
    PcFile* program = nullptr;
};
ScanFiles open_files;

void close_scan_files() {
    PcFile** all[] = {&open_files.program, &open_files.parts, &open_files.listing, &open_files.paths};
    for (PcFile** f : all) {
        if (*f) pc_fclose(*f);
        *f = nullptr;
    }
}


// One listing line whole, however long: a path split at 127 characters
// would give one entry a wrong path and make a second entry of the rest.
// Leading blanks and empty lines are skipped as the program reader does.
bool read_listing_line(std::string& line, PcFile* f) {
    line.clear();
    for (;;) {
        int c = pc_fgetc(f);
        if (c < 0) return !line.empty();
        if (c == '\n') {
            if (!line.empty()) return true;
            continue;
        }
        if (line.empty() && (c == ' ' || c == '\t')) continue;
        line.push_back(char(c));
    }
}

// A directory the listing named, or a pipe or device that would block the
// start-up for ever, is no program file.
bool is_not_a_file(const char* name) {
    PcFileInfo info{};
    return pc_file_info(name, true, &info) == 0 && info.kind != PC_KIND_FILE;
}

// The part name: after the first '(' up to the next ')' or the line's end.
void take_part_name(const char* header, char* name) {
    name[0] = 0;
    const char* open = std::strchr(header, '(');
    if (!open) return;
    const char* start = open + 1;
    const char* close = std::strchr(start, ')');
    size_t n = close ? size_t(close - start) : std::strlen(start);
    std::memcpy(name, start, n);
    name[n] = 0;
}

// A line whose folder is not there lists nothing; whoever wrote it should
// know why its programs are missing. A folder with wildcards is left alone.
void warn_missing_folder(const char* spec) {
    const char* cut = nullptr;
    for (const char* p = spec; *p; ++p)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return;
    std::string folder(spec, size_t(cut - spec));
    if (folder.empty() || folder.find_first_of("*?") != std::string::npos) return;
    PcFileInfo info{};
    if (pc_file_info(folder.c_str(), true, &info) == 0) return;
    // A receive folder (RECEIVEDIR's nc1 to nc4) comes with the NC's first reception.
    size_t last = folder.find_last_of("/\\");
    std::string leaf = folder.substr(last == std::string::npos ? 0 : last + 1);
    if (leaf.size() == 3 && (leaf[0] == 'n' || leaf[0] == 'N') && (leaf[1] == 'c' || leaf[1] == 'C') && leaf[2] >= '1' &&
        leaf[2] <= '4')
        return;
    log_event(WARNING, "Program folder not found: %s (%s)", folder.c_str(), PATH_LIST);
    play_cue(CUE_WARNING);
}

}  // namespace

int16_t scan_part_paths() {
    open_files.paths = pc_fopen(PATH_LIST, "r");
    if (!open_files.paths) fatal_stop(close_scan_files, "Couldn't open path list. (%s)", PATH_LIST);
    if (has_lone_cr(open_files.paths)) {
        log_event(WARNING, "CR-only line ends in %s: read as one line", PATH_LIST);
        play_cue(CUE_WARNING);
    }
    // The listing stops where the catalogue would: 32,767 entries can never
    // need more, whatever a mask reaches (a loop of links, /proc).
    pc_set_listing_bounds(INT16_MAX, settings.scanallfs != 0);

    // The scratch catalogue starts empty: the scan only runs when parts.ini
    // could not be opened, and entries are appended to it line by line.
    open_files.parts = pc_fopen(SCRATCH_PART_LIST, "w");
    if (!open_files.parts) fatal_stop(close_scan_files, "Unable to open output file: %s", SCRATCH_PART_LIST);
    if (pc_fclose(open_files.parts) != 0) {
        open_files.parts = nullptr;
        fatal_stop(close_scan_files, "Unable to write output file: %s", SCRATCH_PART_LIST);
    }
    open_files.parts = nullptr;

    int16_t total = 0;
    char line[LINE_BUFFER_SIZE];
    while (read_content_line(line, open_files.paths)) {
        // A line needs ':', the mask, a separator and a specification; a
        // shorter one would list the whole working directory.
        if (line[0] != ':' || std::strlen(line) < 4)
            fatal_stop(close_scan_files, "Format error in path file. (%s)", PATH_LIST);
        char mask = line[1];
        const char* spec = line + 3;

        // The interpreter takes any length, so a specification longer than
        // the 102 characters DOS allowed is listed all the same.
        char command[LINE_BUFFER_SIZE + 32];
        std::snprintf(command, sizeof command, "DIR /ON /B /S %s > %s", spec, LISTING_FILE);
        // A listing cut short (a full disk) would pass for a folder with
        // fewer programs, and the catalogue built from it for a whole one.
        int16_t written = run_command(command);
        if (written == PC_LISTING_TOO_LONG) fatal_stop(close_scan_files, "Too many parts in list (>32767)");
        if (written != 0) fatal_stop(close_scan_files, "Unable to write output file: %s", LISTING_FILE);
        warn_missing_folder(spec);
        for (int i = 0; i < pc_listing_unreadable_count(); ++i) {
            log_event(WARNING, "Unable to read program folder: %s", pc_listing_unreadable(i));
            play_cue(CUE_WARNING);
        }

        open_files.listing = pc_fopen(LISTING_FILE, "r");
        if (!open_files.listing) fatal_stop(close_scan_files, "Unable to open input file: %s", LISTING_FILE);
        open_files.parts = pc_fopen(SCRATCH_PART_LIST, "a");
        if (!open_files.parts)
            fatal_stop(close_scan_files, "Unable to open output file: %s", SCRATCH_PART_LIST);

        int16_t count = 0;
        std::string listed;
        while (read_listing_line(listed, open_files.listing)) {
            if (int32_t(total) + count >= INT16_MAX)
                fatal_stop(close_scan_files, "Too many parts in list (>32767)");
            ++count;
            const char* file_path = listed.size() >= 2 ? listed.c_str() + 2 : "";

            if (!is_not_a_file(file_path)) open_files.program = pc_fopen(file_path, "r");
            if (!open_files.program) fatal_stop(close_scan_files, "Unable to open input file: %s", file_path);

            char first[LINE_BUFFER_SIZE];
            if (!read_program_line(first, open_files.program)) first[0] = 0;
            if (first[0] != '%') log_event(WARNING, "Program format error '%%' %s", listed.c_str());
            char second[LINE_BUFFER_SIZE];
            if (!read_program_line(second, open_files.program)) second[0] = 0;
            if (second[0] != 'O') log_event(WARNING, "Program format error 'O' %s", listed.c_str());
            char name[LINE_BUFFER_SIZE];
            take_part_name(second, name);
            if (!name[0]) name_unnamed_part(file_path, first, second, open_files.program, name);
            pc_fclose(open_files.program);
            open_files.program = nullptr;

            // Written all the same; whoever sets up the station learns of it
            // now rather than at the machine.
            if (std::strlen(file_path) > MAX_PROGRAM_PATH)
                log_event(WARNING, "Program path too long (>63): %s", file_path);

            if (pc_fprintf(open_files.parts, ":%c:%s\n%s\n", mask, name, file_path) < 0)
                fatal_stop(close_scan_files, "Unable to write output file: %s", SCRATCH_PART_LIST);
        }

        pc_fclose(open_files.listing);
        open_files.listing = nullptr;
        char del[32];
        std::snprintf(del, sizeof del, "DEL %s", LISTING_FILE);
        run_command(del);
        int closed = pc_fclose(open_files.parts);
        open_files.parts = nullptr;
        if (closed != 0) fatal_stop(close_scan_files, "Unable to write output file: %s", SCRATCH_PART_LIST);

        total = int16_t(total + count);
        log_event(DEBUG2, "%4d/%4d parts loaded from path%s", count, total, line);
    }

    log_event(DEBUG2, "%d total parts loaded.", total);
    pc_fclose(open_files.paths);
    open_files.paths = nullptr;

    // The one rename that replaces: parts.ini names a whole catalogue at every moment.
    if (pc_replace(SCRATCH_PART_LIST, PART_LIST) != 0)
        fatal_stop(close_scan_files, "Unable to open output file: %s", PART_LIST);
    return 1;
}
