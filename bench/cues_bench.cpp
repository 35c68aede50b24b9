// How long the shut-down cue's sweep really lasts on the Linux host: 600
// steps of 1 ms and its closing 50 ms pause, 650 ms by its table. The
// station runs in a child on a pty of its own, its tones going to a log.
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "config/settings.h"
#include "cues/cues.h"
#include "pc/host/linux_host.h"
#include "pc/pc.h"
#include "station/station.h"

namespace {

constexpr int TABLE_MS = 600 + 50;
constexpr int RUNS = 7;

[[noreturn]] void cue_process(const std::filesystem::path& dir) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(dir.c_str()) != 0) _exit(1);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("VELDAR_SOUND", "log:tones.txt", 1);
    for (const char* v : {"VELDAR_COM1", "VELDAR_COM2", "VELDAR_COM3", "VELDAR_COM4"}) setenv(v, "none", 1);
    linux_host_install();
    settings.sound = 1; hand_over_settings();
    play_cue(CUE_SHUTDOWN);
    pc_exit(0, nullptr);
}

// From the sweep's first tone to the silence after it, in ms; -1 if the log
// does not hold them.
long sweep_ms(const std::filesystem::path& log) {
    std::ifstream in(log);
    long ms = 0, first = -1, off = -1;
    std::string what;
    while (in >> ms >> what) {
        if (what == "on") {
            int freq = 0;
            in >> freq;
            if (first < 0 && freq == 1100) first = ms;
        } else if (what == "off" && first >= 0) {
            off = ms;
        }
    }
    return first >= 0 && off >= first ? off - first : -1;
}

long one_run() {
    char tmpl[] = "/tmp/veldar-bench-cues-XXXXXX";
    if (!mkdtemp(tmpl)) return -1;
    std::filesystem::path dir = tmpl;
    int master = -1;
    winsize ws{25, 80, 0, 0};
    pid_t child = forkpty(&master, nullptr, nullptr, &ws);
    if (child == 0) cue_process(dir);
    long ms = -1;
    if (child > 0) {
        char buf[4096];
        for (int polls = 0; polls < 100; ++polls) {  // 10 s at the most
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0) break;
            if (waitpid(child, nullptr, WNOHANG) == child) {
                child = -1;
                break;
            }
        }
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(master);
        ms = sweep_ms(dir / "tones.txt");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ms;
}

}  // namespace

void run_cues_bench() {
    std::vector<long> runs;
    for (int i = 0; i < RUNS; ++i) {
        long ms = one_run();
        if (ms >= 0) runs.push_back(ms);
    }
    if (runs.empty()) {
        std::printf("cues: no run left a tone log\n");
        return;
    }
    std::sort(runs.begin(), runs.end());
    long median = runs[runs.size() / 2];
    std::printf("cues: shut-down sweep and closing pause, %d ms by the table: median %ld ms (%.3f of the table), "
                "%ld to %ld ms over %zu runs\n",
                TABLE_MS, median, double(median) / TABLE_MS, runs.front(), runs.back(), runs.size());
}
