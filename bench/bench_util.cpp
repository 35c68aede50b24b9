// Small tools the suites that run the real station share.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "bench.h"

// Gives the suites their clocks, reads the figures other processes leave in files, writes NC
// programs and part lists of a wanted size, and starts, drains and ends the real station on a pty.
// The elapsed-time helpers all derive from this one monotonic reading, so their values mean
// something only as differences. A station run goes from start through repeated draining to
// quitting, which also reaps the process and closes the pty master.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonic_us() { return monotonic_ns() / 1000; }

double wall_s() { return double(monotonic_ns()) / 1e9; }

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Seconds and microseconds are summed apart, so the microsecond sum may pass one million: 0.7 s
// user and 0.6 s system still give 1.3.
double rusage_cpu_s(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu_s() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return rusage_cpu_s(r);
}

double children_cpu_s() {
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    return rusage_cpu_s(r);
}

// Splits at the first '=', so a value may hold further ones; lines without '=' are skipped, a
// repeated key keeps its last value, and a file that can't be opened gives an empty map.
std::map<std::string, std::string> read_keys(const std::filesystem::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

double key_number(const std::map<std::string, std::string>& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? -1 : std::atof(it->second.c_str());
}

std::map<std::string, double> read_figures(const std::filesystem::path& file) {
    std::map<std::string, double> figures;
    for (const auto& [key, value] : read_keys(file)) figures[key] = std::atof(value.c_str());
    return figures;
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
    // The command name stands in parentheses and may itself hold spaces or ')', so counting fields
    // is reliable only after the last ')'.
    size_t close_at = stat.rfind(')');
    if (close_at == std::string::npos) return -1;
    const char* p = stat.c_str() + close_at + 2;
    long utime = 0, stime = 0;
    // Skipping ") " lands on field 3; eleven spaces later p is at field 14, user time, with system
    // time next, both in clock ticks.
    int field = 3;
    while (*p && field < 14) {
        if (*p == ' ') ++field;
        ++p;
    }
    if (std::sscanf(p, "%ld %ld", &utime, &stime) != 2) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Returns before the time is up on end of file or a read error, such as a pty whose other side has
// closed, so it is no dependable delay.
size_t bench_drain_for(int fd, double seconds) {
    size_t bytes = 0;
    double end = wall_s() + seconds;
    char buf[4096];
    for (;;) {
        double left = end - wall_s();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // The added millisecond keeps the timeout above zero: with 0.4 ms left, poll waits 1 ms
        // instead of spinning.
        if (poll(&p, 1, int(left * 1000) + 1) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            bytes += size_t(n);
        }
    }
    return bytes;
}

bool bench_quit_station(pid_t pid, int master, double seconds) {
    const char quit[] = "\x05\x1bOS";  // Ctrl+E, F4
    const bool sent = write(master, quit, sizeof quit - 1) >= 0;
    bench_drain_for(master, seconds);
    int status = 0;
    // Zero means still running; any other result skips the signal, because a reaped pid may
    // already belong to another process.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    close(master);
    return sent;
}

// A failed fork leaves -1 in the list, and kill with -1 would signal every process this user may
// reach, hence the check for positive pids.
void bench_stop_ncs(const std::vector<pid_t>& ncs) {
    for (pid_t p : ncs)
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
}

std::string bench_program_dos(long size) {
    std::string s = "%\r\nO4711 (BENCH)\r\n";
    char line[64];
    // Each block is 36 bytes and the tail 8, so the result ends between 4 bytes under size and 31
    // over it.
    for (long n = 1; long(s.size()) < size - 12; ++n) {
        std::snprintf(line, sizeof line, "N%06ld G01 X%03ld.%03ld Y-%02ld.%03ld F250\r\n", n % 1000000, n % 997,
                      n % 1000, n % 89, (n * 7) % 1000);
        s += line;
    }
    return s + "M30\r\n%\r\n";
}

std::string bench_program_lf(size_t size) {
    std::string text = "%\nO4711 (BENCH)\n";
    char line[64];
    // Reserving 40 bytes covers one block and the 5-byte tail, so a text larger than its header
    // doesn't outgrow size.
    for (int n = 10; text.size() + 40 < size; n += 10) {
        std::snprintf(line, sizeof line, "N%05d G01 X%d.%03d Y%d.%03d F500\n", n, n % 400, n % 1000, n % 300, n % 999);
        text += line;
    }
    return text + "M30\n%";
}

void bench_write_catalogue(int count) {
    std::ofstream out("parts.ini", std::ios::binary);
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Neighbouring entries differ in first letter, leaving the sort work to do: 1 gives
        // BA-00001, 27 gives BB-00027. The number keeps names unique once the letter pairs repeat
        // after 676.
        std::snprintf(name, sizeof name, "%c%c-%05d", 'A' + i % 26, 'A' + (i / 26) % 26, i);
        out << ":F:" << name << "\r\nprogs\\p" << i << ".nc\r\n";
    }
}

// Waits up to about 2 s for each link, then starts regardless. The caller owns the returned pid
// and the master, and gets -1 if the fork fails.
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
        // These paths are resolved after the chdir above, so work has to be absolute.
        for (int n = 1; n <= 4; ++n)
            setenv(("VELDAR_COM" + std::to_string(n)).c_str(), (work / ("tty" + std::to_string(n))).c_str(), 1);
        execl(VELDAR_BINARY, "veldar", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}
