// The selection screens: the processor time of one key in the part selection
// screen with 32,000 parts (handled and repainted), the cells a key changes
// against those the repaint writes, and the processor share of the real
// station waiting at its NC menu in a terminal (KEYDELAY 4).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "bench.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "pc/host/terminal_picture.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"

namespace {

// mkdtemp writes into the template, so it has to be an array and not a literal. 64 characters
// leave room for a name of 38; a longer one would cut into the X's, mkdtemp would fail and the
// path would come back empty.
std::filesystem::path make_scratch(const char* what) {
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/veldar-bench-%s-XXXXXX", what);
    char* d = mkdtemp(tmpl);
    return d ? std::filesystem::path(d) : std::filesystem::path();
}

struct KeyFigure {
    const char* name;
    std::vector<int> keys;  // typed in order; the figure is for the last one
};

void key_bench() {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::path dir = make_scratch("keys");
    std::filesystem::current_path(dir);
    test_host_install();
    reset_station_state();
    std::ofstream("veldar.ini") << "SOUND=0\r\nERRLEVEL=6\r\n";
    load_settings();
    draw_frame();
    const int parts = 32000;
    // The order matters: the catalogue is written, loaded and sorted before the list for
    // current_nc is built.
    bench_write_catalogue(parts);
    load_part_catalogue();
    sort_part_catalogue();
    current_nc = 0;
    build_nc_part_list();

    const KeyFigure figures[] = {
        {"first letter (scan of 32,000)", {'M'}},
        {"letter matching nothing", {'#'}},
        {"second letter", {'M', 'Q'}},
        {"Backspace", {'M', KEY_BACKSPACE}},
        {"Down", {KEY_DOWN}},
        {"Down on the bottom row (scroll)", {KEY_PGDN, KEY_PGDN, KEY_DOWN}},
        {"PgDn (a page)", {KEY_PGDN, KEY_PGDN, KEY_PGDN}},
        {"End", {KEY_END}},
        {"PgUp from the end", {KEY_END, KEY_PGUP, KEY_PGUP}},
        {"Home", {KEY_END, KEY_HOME}},
    };
    constexpr int ROUNDS = 200;
    std::printf("\nscreens: one key in the part selection screen, %d parts, 25 rows\n", parts);
    std::printf("  %-34s %10s %10s %14s %14s\n", "key", "mean us", "max us", "cells written", "cells changed");

    // The measuring is handed to the test host as a script because it works on part_screen, the
    // state of the screen that select_part runs below.
    test_host_script([&] {
        static uint16_t before[PC_MAX_ROWS][PC_COLUMNS];
        for (const auto& f : figures) {
            double total = 0, worst = 0;
            size_t changed = 0;
            for (int r = 0; r < ROUNDS; ++r) {
                // Back to the entry state, then the keys that lead up to the measured one.
                PartScreen& s = part_screen;
                // Without this reset each round would go on from where the last one ended, and 200
                // rounds of Down would be measured at different places in the list.
                s.level = 0;
                s.typed[0] = 0;
                s.top = 0;
                s.highlight = -1;
                repaint_part_list();
                int16_t outcome = 0;
                // Stops before the last key: of {'M', 'Q'} the M is handled and repainted here,
                // untimed, and for a single key the loop does nothing.
                for (size_t k = 0; k + 1 < f.keys.size(); ++k) {
                    handle_part_key(int16_t(f.keys[k]), &outcome);
                    repaint_part_list();
                }
                // The picture is copied after the leading keys and before the clock starts, so
                // neither they nor the copy count; the comparison with it likewise comes after the
                // time is taken.
                std::memcpy(before, pc_video.cells, sizeof before);
                double t0 = thread_cpu_us();
                handle_part_key(int16_t(f.keys.back()), &outcome);
                repaint_part_list();
                double t = thread_cpu_us() - t0;
                total += t;
                worst = std::max(worst, t);
                changed += changed_cells(before, pc_video.cells, pc_video.rows).size();
            }
            // Worked out from the screen's size, not counted, so it is the same for each key: 20
            // rows of 60 cells would give 1200 + 18 = 1218.
            int written = part_screen.rows * part_screen.width + (part_screen.rows - 2);
            std::printf("  %-34s %10.2f %10.2f %14d %14.1f\n", f.name, total / ROUNDS, worst, written,
                        double(changed) / ROUNDS);
        }
    });
    // Esc has to be waiting before the call, since select_part returns only once the screen is
    // left.
    test_host_type_key(KEY_ESC);
    select_part();
    std::printf("  budget 1000 us per key; cells changed are what the terminal bridge sends\n");

    free_nc_part_list();
    free_part_catalogue();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

void idle_bench() {
    std::printf("\nscreens: the station waiting at its NC menu in an 80 x 25 terminal, KEYDELAY 4\n");
    std::filesystem::path dir = make_scratch("idle");
    std::ofstream(dir / "veldar.ini") << "SOUND=0\r\nKEYDELAY=4\r\n";
    std::ofstream(dir / "paths.ini") << ":F:progs\\*.nc\r\n";
    std::filesystem::create_directories(dir / "progs");
    std::ofstream(dir / "progs" / "a.nc") << "%\r\nO1 (BRACKET)\r\nM30\r\n%\r\n";

    int master = -1;
    winsize ws{25, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        std::printf("  no pty: %s\n", std::strerror(errno));
        return;
    }
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        // Set in the child, so that the figure does not depend on the terminal, language, sound or
        // serial settings the bench was started with.
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("VELDAR_SOUND", "none", 1);
        for (const char* v : {"VELDAR_COM1", "VELDAR_COM2", "VELDAR_COM3", "VELDAR_COM4"}) setenv(v, "none", 1);
        execl(VELDAR_BINARY, "veldar", static_cast<char*>(nullptr));
        _exit(127);
    }
    bench_drain_for(master, 1.5);  // start-up and the first picture
    const double span = 5.0;
    double cpu0 = bench_process_cpu_s(pid);
    double t0 = wall_s();
    // Draining is also the wait: it lasts for the span, keeps the pty from filling up, which would
    // block the station, and returns the bytes counted.
    size_t bytes = bench_drain_for(master, span);
    double cpu = bench_process_cpu_s(pid) - cpu0;
    // Measured, since the drain may overrun the span; 0.05 s of processor time in 5 s would print
    // as 1.00 %.
    double wall = wall_s() - t0;
    std::printf("  processor time %.3f s in %.2f s: %.2f%% of one core (budget 1%%)\n", cpu, wall,
                100.0 * cpu / wall);
    std::printf("  sent to the terminal while idle: %.0f bytes per second (the clock's second)\n",
                double(bytes) / wall);
    // The station works inside dir, so it is told to quit before the directory goes.
    if (!bench_quit_station(pid, master, 1.0)) std::printf("  could not send the quit keys\n");
    std::filesystem::remove_all(dir);
}

}  // namespace

void run_screens_bench() {
    key_bench();
    idle_bench();
}
