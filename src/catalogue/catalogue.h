// The part library: path scan into parts.ini, the catalogue in memory, the
// list of parts the current NC may receive, the parts of any NC, matching a
// typed name and looking a part's program up in parts.ini.
#pragma once

#include <cstddef>
#include <cstdint>

struct PartCatalogue {
    char** entries;  // exactly count PartEntry texts, null while empty
    int16_t count;
};

struct NcPartList {
    char** entries;  // references into the catalogue's texts
    int16_t count;
};

extern PartCatalogue part_catalogue;
extern NcPartList nc_part_list;
extern int16_t widest_part_name;  // starts at 15, only grows

int16_t scan_part_paths();
int16_t load_part_catalogue();
int16_t sort_part_catalogue();
void free_part_catalogue();

int16_t nc_accepts_part(char mask);
// Whether a mask character admits NC index nc (0 to 3).
int16_t part_mask_admits(char mask, int16_t nc);
int16_t build_nc_part_list();
// Releases the list's array and leaves it empty.
void free_nc_part_list();
// The parts NC index nc may receive, in catalogue order: a new array of
// references into the catalogue's texts that the caller frees; null (and
// count 0) when there are none or no memory.
char** nc_parts(int16_t nc, int16_t* count);

// A run of name-ordered entries: first, and the offset from it of its last
// entry (-1 when empty).
struct PartRun {
    char** first;
    int16_t last;
};
// The part of wider whose names have ch at position k, where the names of
// wider agree before k.
void narrow_part_run(const PartRun& wider, PartRun& run, int16_t k, char ch);
// The entries (name-ordered PartEntry texts) whose part names start with
// text, as the part screen narrows its list while the name is typed
// (letters upper-cased): how many, the first of them in *first.
int16_t match_part_names(char** entries, int16_t count, const char* text, char*** first);

// Outcome of looking a part up in parts.ini.
enum PartLookup : int16_t {
    LOOKUP_FOUND = 0,    // path filled in
    LOOKUP_NO_LIST = 1,  // parts.ini missing: a restart rebuilds it
    LOOKUP_FAILED = 2,   // not found or malformed
};
// The program path of a PartEntry text from parts.ini, read afresh; every
// failure is logged, without a cue.
int16_t look_up_program(const char* entry, char* path, size_t size);

// The part name of a PartEntry: its text from the third character.
inline const char* part_name_of(const char* entry) {
    return entry[0] && entry[1] ? entry + 2 : "";
}
