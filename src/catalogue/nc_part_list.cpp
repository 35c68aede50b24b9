// Which NCs may receive a part, and the list of the parts the current NC may
// receive, in catalogue order. The list holds references into the
// catalogue's texts and owns only its array.
#include <cstdlib>

#include "catalogue/catalogue.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "station/station.h"

NcPartList nc_part_list;

int16_t nc_accepts_part(char mask) { return part_mask_admits(mask, current_nc); }

int16_t part_mask_admits(char mask, int16_t nc) {
    int value;
    if (mask >= '0' && mask <= '9')
        value = mask - '0';
    else if (mask >= 'A' && mask <= 'F')
        value = mask - 'A' + 10;
    else
        return 0;
    return nc >= 0 && nc <= 3 && (value >> nc & 1) ? 1 : 0;
}

void free_nc_part_list() {
    std::free(nc_part_list.entries);
    nc_part_list.entries = nullptr;
    nc_part_list.count = 0;
}

int16_t build_nc_part_list() {
    free_nc_part_list();
    int16_t eligible = 0;
    for (int16_t i = 0; i < part_catalogue.count; ++i)
        if (nc_accepts_part(part_catalogue.entries[i][0])) ++eligible;
    if (eligible == 0) return 0;

    char** entries = static_cast<char**>(std::malloc(size_t(eligible) * sizeof(char*)));
    if (!entries) {
        log_event(FATAL, "Not enough memory to allocate pruned buffer");
        play_cue(CUE_FATAL);
        end_process(1);
    }
    int16_t n = 0;
    for (int16_t i = 0; i < part_catalogue.count; ++i)
        if (nc_accepts_part(part_catalogue.entries[i][0])) entries[n++] = part_catalogue.entries[i];
    nc_part_list.entries = entries;
    nc_part_list.count = n;
    return 1;
}
