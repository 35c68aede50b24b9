// Interim stand-ins until the part library lands.
#include "catalogue/catalogue.h"
#include "pc/pc.h"
// Scan, load and sort return 1 yet leave the catalogue zero-initialised: entries null, count 0.
PartCatalogue part_catalogue;
NcPartList nc_part_list;
int16_t widest_part_name = 15;
int16_t scan_part_paths() { return 1; }
int16_t load_part_catalogue() { return 1; }
int16_t sort_part_catalogue() { return 1; }
void free_part_catalogue() {}
int16_t nc_accepts_part(char) { return 0; }
// 0 is also the answer when no part is eligible; the list stays empty.
int16_t build_nc_part_list() { return 0; }
void free_nc_part_list() {}
int pc_dir_listing(const char*, const char*) { return -1; }
