// paths.ini asked about one file. A path line is ":M " and a DIR pattern,
// M the mask of the NCs it feeds; the scan walks the pattern's folder and
// every folder below it.
#include "catalogue/path_list.h"

#include <fnmatch.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue/catalogue.h"
#include "config/line_readers.h"
#include "pc/pc.h"

int16_t path_list_covers(int16_t nc, const char* path) {
    PcFile* list = pc_fopen("paths.ini", "r");
    if (!list) return 0;
    char folder_real[PATH_MAX];
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%s", path);
    char* slash = std::strrchr(folder, '/');
    const char* file = slash ? slash + 1 : folder;
    if (slash) *slash = 0;
    bool covered = false;
    if (slash && realpath(folder, folder_real)) {
        char line[LINE_BUFFER_SIZE];
        while (!covered && read_content_line(line, list)) {
            if (line[0] != ':' || std::strlen(line) < 4) continue;
            if (!part_mask_admits(line[1], nc)) continue;
            char spec[LINE_BUFFER_SIZE];
            pc_host_path(line + 3, spec, sizeof spec);
            char* cut = std::strrchr(spec, '/');
            const char* pattern = cut ? cut + 1 : spec;
            char spec_real[PATH_MAX];
            if (cut) *cut = 0;
            if (!realpath(cut ? (spec[0] ? spec : "/") : ".", spec_real)) continue;
            size_t n = std::strlen(spec_real);
            // The listing takes sub-folders too.
            bool under = std::strncmp(folder_real, spec_real, n) == 0 &&
                         (folder_real[n] == 0 || folder_real[n] == '/' || (n == 1 && spec_real[0] == '/'));
            if (under && fnmatch(pattern, file, FNM_CASEFOLD) == 0) covered = true;
        }
    }
    pc_fclose(list);
    return covered ? 1 : 0;
}
