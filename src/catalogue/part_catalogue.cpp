// The part catalogue in memory: every entry of parts.ini, each text in a
// block of its exact length, the array of references exactly count long.
// Repeated entries are found through a table of the texts stored so far and
// the sort is a stable merge sort, so a full catalogue of 32,767 entries
// loads in a blink; warnings, their order and the sorted order are those of
// comparing every entry with every earlier one and of an insertion sort.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "catalogue/catalogue.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "console/console.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "station/station.h"

PartCatalogue part_catalogue;
int16_t widest_part_name = 15;

namespace {

const char PART_LIST[] = "parts.ini";

// A PartEntry: mask, separator and a part name of up to 60 characters.
constexpr size_t MIN_ENTRY = 2;
constexpr size_t MAX_ENTRY = 62;

PcFile* part_list_file;

// Before a fatal stop: the file is closed and what was stored so far released.
void release_load() {
    if (part_list_file) pc_fclose(part_list_file);
    part_list_file = nullptr;
    free_part_catalogue();
}

}  // namespace

int16_t load_part_catalogue() {
    part_list_file = pc_fopen(PART_LIST, "r");
    if (!part_list_file) {
        if (settings.rebuild == 0) fatal_stop(release_load, "Could not open part list.");
        log_event(WARNING, "Could not open part list, Rebuilding...");
        put_text("%s\r\n", rebuild_notice);
        scan_part_paths();
        part_list_file = pc_fopen(PART_LIST, "r");
        if (!part_list_file) fatal_stop(release_load, "Unable to recreate part list. (%s)", PART_LIST);
    }

    char line[LINE_BUFFER_SIZE];
    int32_t counted = 0;
    while (read_content_line(line, part_list_file)) {
        if (line[0] != ':') continue;
        // The count is 16 bits: stop before it wraps.
        if (++counted > INT16_MAX) fatal_stop(release_load, "Too many parts in list (>32767)");
    }

    // A file without entry lines loads as an empty catalogue.
    char** entries = nullptr;
    if (counted > 0) {
        entries = static_cast<char**>(std::malloc(size_t(counted) * sizeof(char*)));
        if (!entries) fatal_stop(release_load, "Not enough memory to allocate list buffer");
    }
    part_catalogue.entries = entries;
    part_catalogue.count = 0;
    pc_rewind(part_list_file);

    // How many copies of each entry text are stored; the views point into
    // the catalogue's own texts.
    std::unordered_map<std::string_view, int32_t> seen;
    seen.reserve(size_t(counted));
    while (part_catalogue.count < counted && read_content_line(line, part_list_file)) {
        if (line[0] != ':') continue;
        const char* e = line + 1;
        size_t len = std::strlen(e);

        auto it = seen.find(std::string_view(e, len));
        if (it != seen.end()) {
            for (int32_t i = 0; i < it->second; ++i) {
                log_event(WARNING, "duplicate warning: %s", part_name_of(e));
                play_cue(CUE_WARNING);
            }
        }

        if (len < MIN_ENTRY || len > MAX_ENTRY)
            fatal_stop(release_load, "Part name too long (>60): %s", part_name_of(e));

        char* text = static_cast<char*>(std::malloc(len + 1));
        if (!text) fatal_stop(release_load, "Not enough memory to allocate part name buffer");
        std::memcpy(text, e, len + 1);
        part_catalogue.entries[part_catalogue.count++] = text;
        if (it != seen.end())
            ++it->second;
        else
            seen.emplace(std::string_view(text, len), 1);

        if (int16_t(len - 2) > widest_part_name) widest_part_name = int16_t(len - 2);
    }
    pc_fclose(part_list_file);
    part_list_file = nullptr;

    // The file lost entries between the two passes: keep the array exact.
    if (part_catalogue.count < counted) {
        if (part_catalogue.count == 0) {
            std::free(part_catalogue.entries);
            part_catalogue.entries = nullptr;
        } else if (void* shrunk = std::realloc(part_catalogue.entries,
                                               size_t(part_catalogue.count) * sizeof(char*))) {
            part_catalogue.entries = static_cast<char**>(shrunk);
        }
    }
    return 1;
}

int16_t sort_part_catalogue() {
    if (part_catalogue.count > 1) {
        // By part name, bytes as unsigned values; equal names keep file order.
        std::stable_sort(part_catalogue.entries, part_catalogue.entries + part_catalogue.count,
                         [](const char* a, const char* b) { return std::strcmp(a + 2, b + 2) < 0; });
    }
    return 1;
}

void free_part_catalogue() {
    if (part_catalogue.count == 0 && !part_catalogue.entries) return;
    for (int16_t i = 0; i < part_catalogue.count; ++i) std::free(part_catalogue.entries[i]);
    std::free(part_catalogue.entries);
    part_catalogue.entries = nullptr;
    part_catalogue.count = 0;
}
