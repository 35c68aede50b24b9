// Small tools the suites that run the real station share.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "bench.h"

// Provides the clocks, the terminal drain and the station start for suites that run the real
// binary. Callers start the station, keep draining its pty so that its output cannot block it, and
// set processor seconds against wall_s, which does not jump when the system time is set.
double wall_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double bench_process_cpu_s(pid_t pid) {
    // The kernel's processor clock of the process: all its threads, to the
    // nanosecond; the clock ticks of stat where it is not to be had.
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in brackets may itself hold spaces or brackets, so counting starts after
    // the last ')', at field 3.
    size_t close_at = stat.rfind(')');
    if (close_at == std::string::npos) return -1;
    const char* p = stat.c_str() + close_at + 2;
    long utime = 0, stime = 0;
    int field = 3;
    // Eleven spaces on stands field 14, the user time, with the system time after it.
    while (*p && field < 14) {
        if (*p == ' ') ++field;
        ++p;
    }
    if (std::sscanf(p, "%ld %ld", &utime, &stime) != 2) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void bench_drain_for(int fd, double seconds) {
    double end = wall_s() + seconds;
    char buf[4096];
    for (;;) {
        double left = end - wall_s();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Rounded up, so a remainder below 1 ms still sleeps instead of spinning. End of file or a
        // read error ends the drain early.
        if (poll(&p, 1, int(left * 1000) + 1) > 0 && read(fd, buf, sizeof buf) <= 0) break;
    }
}


// Waits up to 2 s for each link, then starts the station regardless.
pid_t bench_start_station(const std::filesystem::path& work, int* master) {
    // ncsim makes its link once its pty is open.
    for (int n = 1; n <= 4; ++n)
        for (int i = 0; i < 100 && !std::filesystem::exists(work / ("tty" + std::to_string(n))); ++i) usleep(20000);
    winsize ws{25, 80, 0, 0};
    std::fflush(stdout);
    pid_t pid = forkpty(master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(127);
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("VELDAR_SOUND", "none", 1);
        for (int n = 1; n <= 4; ++n)
            setenv(("VELDAR_COM" + std::to_string(n)).c_str(), (work / ("tty" + std::to_string(n))).c_str(), 1);
        execl(VELDAR_BINARY, "veldar", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
