// The part library: path scan into parts.ini, the catalogue in memory and the
// list of parts the current NC may receive.
#pragma once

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

// The part name of a PartEntry: its text from the third character.
inline const char* part_name_of(const char* entry) {
    return entry[0] && entry[1] ? entry + 2 : "";
}
