// Requests from the machines, on the real host: four ncsim NCs on ptys each
// punch a request at once, and each measures how long after its request's
// last character the answer's first one came, against REQUESTDELAY + 1 s.
// Then the station idle at its menu with four lines taking requests, beside
// the same with nothing listening, in the same run.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"

namespace fs = std::filesystem;

namespace {

constexpr int DELAY_S = 5;  // REQUESTDELAY's default

double answer_after(const fs::path& report) {
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("answer_after_seconds=", 0) == 0) return std::atof(line.c_str() + 21);
    return -1;
}

// Four requests at once; the seconds from each request's end to its answer.
std::vector<double> four_requests(const fs::path& dir) {
    fs::path work = dir / "requests";
    fs::create_directories(work / "progs");
    std::string config = "SOUND=0\nKEYDELAY=4\n";
    std::string parts;
    for (int n = 1; n <= 4; ++n) {
        std::string k = "NC" + std::to_string(n);
        config += k + "NAME=NC-" + std::to_string(n) + "\n" + k + "COMM=" + std::to_string(n) + "\n" + k + "REQUEST=1\n";
    }
    std::ofstream(work / "veldar.ini") << config;
    std::ofstream(work / "paths.ini") << ":F:progs\\*.nc\r\n";
    std::ofstream(work / "progs" / "bracket.nc") << "%\r\nO1 (BRACKET)\r\nG0 X10.0 Y5.0\r\nM30\r\n%\r\n";
    std::vector<pid_t> ncs;
    std::fflush(stdout);
    for (int n = 1; n <= 4; ++n) {
        pid_t p = fork();
        if (p == 0) {
            std::string link = (work / ("tty" + std::to_string(n))).string();
            std::string report = (work / ("report" + std::to_string(n))).string();
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
            execl(NCSIM_BINARY, "ncsim", "--pty", "--link", link.c_str(), "--request", "BRACKET", "--punch-after",
                  "2", "--answer-timeout", "20", "--report", report.c_str(), "--parent-death", "--idle-timeout", "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ncs.push_back(p);
    }
    int master = -1;
    pid_t station = bench_start_station(work, &master);
    // The screen is read away until every NC has its answer (or gave up).
    size_t left = ncs.size();
    for (int tick = 0; left > 0 && tick < 3000; ++tick) {
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 10) > 0 && read(master, buf, sizeof buf) <= 0) break;
        for (pid_t& nc : ncs) {
            int status = 0;
            if (nc > 0 && waitpid(nc, &status, WNOHANG) == nc) {
                nc = -1;
                --left;
            }
        }
    }
    if (!bench_quit_station(station, master, 0.5)) std::printf("  could not send the quit keys\n");
    bench_stop_ncs(ncs);
    std::vector<double> after;
    for (int n = 1; n <= 4; ++n) after.push_back(answer_after(work / ("report" + std::to_string(n))));
    return after;
}

}  // namespace

void run_request_bench() {
    char tmpl[] = "/tmp/veldar-bench-request-XXXXXX";
    char* d = mkdtemp(tmpl);
    fs::path dir = d ? d : "/tmp";
    std::printf("\nrequest: four NCs on ptys ask for a part at once, REQUESTDELAY=%d (real host)\n", DELAY_S);
    std::vector<double> after = four_requests(dir);
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] < 0) std::printf("  NC%zu: no answer\n", i + 1);
        else
            std::printf("  NC%zu: first byte of the answer %.3f s after the request's end: delay + %.3f s (budget + 1 s), %.3f of the budget\n",
                        i + 1, after[i], after[i] - DELAY_S, after[i] / (DELAY_S + 1));
    }
    std::printf("request: the station idle at its NC menu, four NCs on ptys (real host, 20 s each)\n");
    double plain = station_idle_share(dir, nullptr);
    double receiving = station_idle_share(dir, "RECEIVE");
    double requests = station_idle_share(dir, "REQUEST");
    std::printf("  nothing listening: %.3f%% of one core; four lines receiving: %.3f%%; four lines taking requests: %.3f%% "
                "(budget 0.5%%)\n  requests against receiving alone: %.2f times; against nothing listening: %.2f times\n",
                100 * plain, 100 * receiving, 100 * requests, receiving > 0 ? requests / receiving : 0.0,
                plain > 0 ? requests / plain : 0.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
