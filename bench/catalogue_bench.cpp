// The part library with 1,000, 10,000 and 32,000 entries: the path scan over
// a generated directory tree, the catalogue load and sort, and beside them a
// straightforward quadratic load (every entry compared with every earlier
// one, then an insertion sort) over the same parts.ini in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "bench.h"
#include "catalogue/catalogue.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/host/test_host.h"
#include "station/station.h"

namespace {

// N program files, 100 to a folder, with scrambled part names so the sort
// has work to do, and one repeated part every 250 files.
void make_tree(int n) {
    std::filesystem::remove_all("progs");
    for (int i = 0; i < n; ++i) {
        char dir[32], file[64];
        std::snprintf(dir, sizeof dir, "progs/g%03d", i / 100);
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        std::snprintf(file, sizeof file, "%s/p%05d.nc", dir, i);
        int part = i % 250 == 249 ? (i - 1) : i;
        long scrambled = long(part) * 7919 % 100003;
        std::ofstream(file) << "%\nO" << 1000 + i % 9000 << " (PART-" << scrambled << ")\nG0 X0 Y0\nM30\n%\n";
    }
    std::ofstream("paths.ini") << ":F:progs/*.nc\n";
}

// The load as first written: the same two passes over the file, each entry
// compared with all stored before it, then a stable insertion sort.
char** quadratic_load_and_sort(int16_t* count_out) {
    PcFile* f = pc_fopen("parts.ini", "r");
    char line[LINE_BUFFER_SIZE];
    int16_t count = 0;
    while (read_content_line(line, f))
        if (line[0] == ':') ++count;
    char** entries = static_cast<char**>(std::malloc(size_t(count) * sizeof(char*)));
    pc_rewind(f);
    int16_t stored = 0;
    while (stored < count && read_content_line(line, f)) {
        if (line[0] != ':') continue;
        const char* e = line + 1;
        for (int16_t j = 0; j < stored; ++j)
            if (std::strcmp(entries[j], e) == 0) {
                log_event(WARNING, "duplicate warning: %s", part_name_of(e));
                play_cue(CUE_WARNING);
            }
        size_t len = std::strlen(e);
        entries[stored] = static_cast<char*>(std::malloc(len + 1));
        std::memcpy(entries[stored++], e, len + 1);
    }
    pc_fclose(f);
    for (int16_t i = 1; i < stored; ++i) {
        char* key = entries[i];
        int16_t j = i - 1;
        while (j >= 0 && std::strcmp(entries[j] + 2, key + 2) > 0) {
            entries[j + 1] = entries[j];
            --j;
        }
        entries[j + 1] = key;
    }
    *count_out = stored;
    return entries;
}

}  // namespace

void run_catalogue_bench() {
    char tmpl[] = "/tmp/veldar-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) {
        std::perror("catalogue bench: mkdtemp");
        return;
    }
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    test_host_install();
    reset_station_state();
    settings = Settings{}; hand_over_settings();
    settings.errlevel = WARNING; hand_over_settings();

    std::printf("catalogue: entries   scan s   load+sort s   quadratic s   quadratic/ours   same result\n");
    for (int n : {1000, 10000, 32000}) {
        make_tree(n);
        std::filesystem::remove("parts.ini");
        double t0 = wall_s();
        scan_part_paths();
        double scan = wall_s() - t0;

        double ours = 1e9;
        for (int rep = 0; rep < 3; ++rep) {
            free_part_catalogue();
            t0 = wall_s();
            load_part_catalogue();
            sort_part_catalogue();
            ours = std::min(ours, wall_s() - t0);
        }

        int16_t qcount = 0;
        t0 = wall_s();
        char** q = quadratic_load_and_sort(&qcount);
        double quad = wall_s() - t0;

        bool same = qcount == part_catalogue.count;
        for (int16_t i = 0; same && i < qcount; ++i) same = std::strcmp(q[i], part_catalogue.entries[i]) == 0;
        for (int16_t i = 0; i < qcount; ++i) std::free(q[i]);
        std::free(q);
        free_part_catalogue();

        std::printf("catalogue: %7d  %7.3f  %12.4f  %12.4f   %14.1f   %s\n", n, scan, ours, quad, quad / ours,
                    same ? "yes" : "NO");
    }
    std::printf("catalogue: target: 32000 entries load and sort in under 1/20 of the quadratic time\n");

    std::filesystem::current_path(old);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
