// Program lookup: finds the selected part's record in parts.ini on disk,
// copies its path line into the program path and starts the transfer.
#include <cstring>

#include "config/line_readers.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace {

const char PART_LIST[] = "parts.ini";

}  // namespace

// The entry must equal everything after the ':' of a heading line, and the first match wins. The
// out buffer is written only on LOOKUP_FOUND, so after a failure it still holds what it held
// before.
int16_t look_up_program(const char* entry, char* out, size_t size) {
    PcFile* list = pc_fopen(PART_LIST, "r");
    if (!list) {
        log_event(WARNING, "Couldn't open part list. (%s)", PART_LIST);
        return LOOKUP_NO_LIST;
    }

    // Used for the log alone. The length test keeps entry + 2 from pointing past the end of an
    // entry of one character or none.
    const char* name = std::strlen(entry) >= 2 ? entry + 2 : "";
    char line[LINE_BUFFER_SIZE];
    bool found = false;
    while (read_content_line(line, list)) {
        if (line[0] == ':' && std::strcmp(line + 1, entry) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        pc_fclose(list);
        log_event(WARNING, "Part not found in list: %s", name);
        return LOOKUP_FAILED;
    }

    // Reading goes on from the matched heading, so this is the next line the reader yields; null
    // means the list ended there.
    char* path = read_content_line(line, list);
    pc_fclose(list);
    if (!path) {
        log_event(WARNING, "Unexpected EOF on read of %s", PART_LIST);
        return LOOKUP_FAILED;
    }
    // Another heading here means the part has no path line of its own.
    if (path[0] == ':') {
        log_event(WARNING, "Format error in %s at %s", PART_LIST, entry);
        return LOOKUP_FAILED;
    }
    // The program path holds 63 characters; a cut path would name another file.
    if (std::strlen(path) >= size) {
        log_event(WARNING, "Program path too long in %s for %s", PART_LIST, name);
        return LOOKUP_FAILED;
    }
    std::strcpy(out, path);
    return LOOKUP_FOUND;
}

// With no part selected the entry is "", which only a bare ':' line matches.
int16_t look_up_part_program(char* out, size_t size) {
    int16_t found = look_up_program(selected_part ? selected_part : "", out, size);
    if (found == LOOKUP_NO_LIST) rebuild_notice = TRANSFER_REBUILD_NOTICE;
    if (found != LOOKUP_FOUND) play_cue(CUE_WARNING);
    return found;
}

// The path must be in program_path before transfer_program runs, since that opens the file by it.
int16_t find_part_program() {
    switch (look_up_part_program(program_path, sizeof program_path)) {
    case LOOKUP_FOUND: return transfer_program();
    case LOOKUP_NO_LIST: return OUTCOME_RESTART;
    default: return OUTCOME_GO_ON;
    }
}
