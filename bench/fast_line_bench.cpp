// The real station's foreground transfer at 115200 8N1 to ncsim over a pty,
// on a quiet machine and beside busy loops (a machine at a load of 8): the
// line use with flow control idle, and the XOFF overshoot with the NC
// working off 0.6 of the line rate, in one run.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench.h"

namespace {

namespace fs = std::filesystem;

// An 8N1 character is ten bits on the line, a start bit, eight data bits and a stop bit, so BAUD /
// 10 gives 11520 characters a second wherever it is used below.
constexpr long BAUD = 115200;
// A raised nice value, beside the example unit's real-time round robin.
constexpr int UNIT_NICE = -10;

std::string stored_program(size_t size) {
    std::string text = "%\r\nO4711 (BENCH)\r\n";
    char line[64];
    // A block is at most 35 bytes here, so stopping 40 short of size leaves room for most of the
    // 8-byte ending: the result is between 32 bytes under and 2 over. The coordinates come from n
    // alone, which makes each run send the same text; n = 1230 gives N01230 G01 X30.230 Y30.231
    // F500.
    for (int n = 10; text.size() + 40 < size; n += 10) {
        std::snprintf(line, sizeof line, "N%05d G01 X%d.%03d Y%d.%03d F500\r\n", n, n % 400, n % 1000, n % 300,
                      n % 999);
        text += line;
    }
    return text + "M30\r\n%\r\n";
}

// Reads name=value lines, splitting at the first equals sign and skipping lines without one. A
// value that is no number becomes 0. A missing file gives an empty map, which run_fast_line_rows
// takes as a failed run.
std::map<std::string, double> report_of(const fs::path& file) {
    std::map<std::string, double> r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
    }
    return r;
}

void keys(int master, const char* k) {
    if (write(master, k, std::strlen(k)) < 0) return;
    bench_drain_for(master, 0.3);
}

// Busy loops beside the station, each a process of its own.
std::vector<pid_t> start_load(int n) {
    std::vector<pid_t> loops;
    std::fflush(stdout);
    for (int i = 0; i < n; ++i) {
        pid_t p = fork();
        if (p == 0) {
            // The empty asm claims to change x, so the compiler has to keep the loop. The child
            // never leaves it and ends by SIGKILL alone.
            for (unsigned long x = 0;; ++x) asm volatile("" : "+r"(x));
        }
        loops.push_back(p);
    }
    return loops;
}

// Signals the whole list before waiting for any of it, so that the load goes away at once and not
// loop by loop.
void stop_all(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
}

std::map<std::string, double> one_run(const fs::path& work, const std::string& part, bool paced, int load, int nice,
                                      bool round_robin) {
    fs::create_directories(work / "progs");
    std::ofstream(work / "veldar.ini") << "SOUND=0\r\nERRLEVEL=0\r\nNC1NAME=NC-1\r\nNC1COMM=1\r\nNC1BAUD=115200\r\n"
                                          "NC1DATA=8\r\nNC1PARITY=0\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n";
    std::ofstream(work / "paths.ini") << ":F:progs\\*.nc\r\n";
    std::ofstream(work / "progs" / "bench.nc", std::ios::binary) << part;
    // COM2 to COM4 are not used; their links only need to be there.
    for (int n = 2; n <= 4; ++n) std::ofstream(work / ("tty" + std::to_string(n)));
    // The child's freopen flushes the stdout buffer it inherited, so a table row still waiting in
    // it would be printed twice.
    std::fflush(stdout);
    pid_t nc = fork();
    if (nc == 0) {
        // 0.6 of 11520 is 6912 characters a second, handed over only in the paced run. There the
        // small buffer has to fill, which is what brings the XOFFs.
        const std::string link = (work / "tty1").string(), out = (work / "got").string(),
                          report = (work / "report").string(), rate = std::to_string(long(BAUD / 10 * 0.6));
        if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
        std::vector<std::string> args = {"ncsim", "--pty", "--link", link, "--baud", std::to_string(BAUD),
                                         "--framing", "8N1", "--out", out, "--report", report, "--quiet",
                                         "--parent-death", "--exit-on-hangup", "--idle-timeout", "300"};
        if (paced) args.insert(args.end(), {"--rate", rate, "--buffer", "256"});
        // argv points into the strings of args, so it is built after the last insert, which may
        // move them.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, argv.data());
        _exit(127);
    }
    int master = -1;
    pid_t station = bench_start_station(work, &master);
    // Raised (root only; otherwise it stays as it is); ncsim and this
    // process, which reads the station's terminal, too, as a console's
    // kernel side would, so that neither holds the station.
    if (nice != 0) {
        setpriority(PRIO_PROCESS, id_t(station), nice);
        setpriority(PRIO_PROCESS, id_t(nc), nice);
        setpriority(PRIO_PROCESS, 0, nice);
    }
    // As the example unit's CPUSchedulingPolicy=rr, CPUSchedulingPriority=10.
    if (round_robin) {
        sched_param sp{};
        sp.sched_priority = 10;
        sched_setscheduler(station, SCHED_RR, &sp);
    }
    // Gives the station two seconds to start before the load and the first key.
    bench_drain_for(master, 2.0);
    std::vector<pid_t> loops = start_load(load);
    keys(master, "\r");
    keys(master, "BENCH");
    keys(master, "\x1b[B");
    keys(master, "\r");
    // The part takes about 8 s at full rate and 13.3 s at 0.6 of it. The limit is about 42 s for
    // the idle run and 50 s for the paced one, so a hung transfer cannot hold up the table.
    const double limit = wall_s() + double(part.size()) / (BAUD / 10.0) * (paced ? 2.5 : 1.5) + 30;
    while (!fs::exists(work / "got" / "program-001.nc") && wall_s() < limit) bench_drain_for(master, 0.05);
    stop_all(loops);
    bench_drain_for(master, 0.5);
    keys(master, "\x05\x1bOS");  // Ctrl+E F4
    bench_drain_for(master, 0.5);
    if (nice != 0) setpriority(PRIO_PROCESS, 0, 0);
    kill(station, SIGTERM);
    waitpid(station, nullptr, 0);
    close(master);
    // Waits up to 3 s for ncsim to leave by itself on the hang-up. Once it is reaped here, the
    // kill below finds no such process and the second wait is skipped; otherwise it is told to
    // end. Either way the report is read after ncsim has gone.
    for (int i = 0; i < 300 && waitpid(nc, nullptr, WNOHANG) != nc; ++i) usleep(10000);
    if (kill(nc, SIGTERM) == 0) waitpid(nc, nullptr, 0);
    return report_of(work / "report");
}

}  // namespace

void run_fast_line_rows() {
    char tmpl[] = "/tmp/veldar-fast-line-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    const fs::path dir = tmpl;
    const std::string part = stored_program(size_t(BAUD / 10 * 8));  // 8 s on the line
    std::printf("\nlines: the real station's foreground transfer at 115200 8N1 to ncsim over a pty; quiet, and beside "
                "8 busy loops (a load of 8)\n");
    std::printf("  %-6s %-10s %-12s %8s %8s %9s\n", "load", "priority", "flow control", "util", "ovs max", "sent max");
    const struct {
        int load, nice;
        bool round_robin;
        const char* name;
    } rows[] = {{0, 0, false, "as is"}, {8, 0, false, "as is"}, {8, UNIT_NICE, false, "nice -10"},
                {8, UNIT_NICE, true, "rr 10"}};
    for (const auto& row : rows)
        for (bool paced : {false, true}) {
            // A folder for each run, such as run-8--10-rr-paced. In a shared one, the
            // program-001.nc of an earlier run would end the next wait at once.
            const std::string name = "run-" + std::to_string(row.load) + "-" + std::to_string(row.nice) +
                                     (row.round_robin ? "-rr" : "") + (paced ? "-paced" : "-idle");
            std::map<std::string, double> r = one_run(dir / name, part, paced, row.load, row.nice, row.round_robin);
            if (r.empty()) {
                std::printf("  %-6d %-10s %-12s  (run failed)\n", row.load, row.name, paced ? "XOFF 0.6" : "idle");
                continue;
            }
            // Looking up a name the report lacks yields 0, so a zero here can also mean a missing
            // figure.
            std::printf("  %-6d %-10s %-12s %8.4f %8.0f %9.0f\n", row.load, row.name, paced ? "XOFF 0.6" : "idle",
                        r["throughput"], r["overshoot_max"], r["sent_after_max"]);
            std::fflush(stdout);
        }
    std::printf("  priority: the station's (ncsim's and the terminal reader's nice with it); rr 10 as the example\n"
                "  unit's CPUSchedulingPolicy=rr sets it, nice -10 beside it (root only)\n");
    std::printf("  util: bytes x character time / span at ncsim (asked: >= 0.995 quiet, >= 0.99 at a load of 8);\n"
                "  ovs: characters that reached ncsim after its XOFF (asked: <= 4 at 115200); sent: of those, the\n"
                "  ones the station wrote after the XOFF went\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
