// The selected part's program: its path from parts.ini into the program
// path, and the transfer started.
#include "catalogue/catalogue.h"
#include "cues/cues.h"
#include "station/station.h"
#include "transfer/transfer.h"

int16_t look_up_part_program(char* out, size_t size) {
    int16_t found = look_up_program(selected_part ? selected_part : "", out, size);
    if (found == LOOKUP_NO_LIST) rebuild_notice = TRANSFER_REBUILD_NOTICE;
    if (found != LOOKUP_FOUND) play_cue(CUE_WARNING);
    return found;
}

int16_t find_part_program() {
    switch (look_up_part_program(program_path, sizeof program_path)) {
    case LOOKUP_FOUND: return transfer_program();
    case LOOKUP_NO_LIST: return OUTCOME_RESTART;
    default: return OUTCOME_GO_ON;
    }
}
