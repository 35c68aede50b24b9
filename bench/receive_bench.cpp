// Receiving on every line at once. On the virtual clock: three NCs punch a
// program each (1 MB unless VELDAR_BENCH_RECEIVE_KB says otherwise) at
// 19200 8N1 while the foreground transfer sends as much to the fourth, and
// the disk stalls for 2 s a third of the way in: bytes lost or doubled, each
// stored file against what was punched, how long after its closing '%' each
// end was declared, and the foreground's line rate and XOFF overshoot
// meanwhile. The same on the real host over ptys, the station stopped for
// 2 s (VELDAR_BENCH_RECEIVE_REAL_KB, 1 MB). The idle suite: the station at
// its menu with four lines listening, beside the same without listening,
// each resting between events and passing every KEYDELAY ms.
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "bench.h"
#include "config/settings.h"
#include "console/console.h"
#include "lines/lines.h"
#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

// atol gives 0 for text that is no number, so an unset, empty, zero or negative setting ends up at
// 1024 KB, which is 1,048,576 bytes.
long bench_bytes() {
    const char* kb = std::getenv("VELDAR_BENCH_RECEIVE_KB");
    long n = kb ? std::atol(kb) : 1024;
    return (n > 0 ? n : 1024) * 1024;
}

// The subdirectory named by what is created, but its parent is returned, so the virtual and the
// real run keep their files side by side and one remove_all takes both.
fs::path scratch(const char* what) {
    char tmpl[] = "/tmp/veldar-bench-receive-XXXXXX";
    char* d = mkdtemp(tmpl);
    fs::path dir = d ? d : "/tmp";
    fs::create_directories(dir / what);
    return dir;
}

// A program as a control punches it (LF line ends), about size bytes.
std::string punched_program(long size, int o) {
    std::string s = "%\nO" + std::to_string(o) + " (PUNCHED-" + std::to_string(o) + ")\n";
    char line[64];
    // The tail adds 5 characters and a block has 35, so the program comes out between size - 3 and
    // size + 31 characters long; the comparison later uses the real length, not size.
    for (long n = 1; long(s.size()) < size - 8; ++n) {
        // The remainders keep each number within its printed width: block 1 of program 1001 is
        // N000001 G01 X004.001 Y-01.007 F250, as 1001 % 997 is 4. The factor o gives the programs
        // different X values, so text stored under the wrong NC shows.
        std::snprintf(line, sizeof line, "N%06ld G01 X%03ld.%03ld Y-%02ld.%03ld F250\n", n % 1000000, (n * o) % 997,
                      n % 1000, n % 89, (n * 7) % 1000);
        s += line;
    }
    return s + "M30\n%";
}

// The expected form of a stored program: each LF gets a CR before it, and the closing '%', punched
// without a line end, gets one. "M30\n%" becomes "M30\r\n%\r\n".
std::string as_stored(const std::string& punched) {
    std::string out;
    for (char c : punched) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out + "\r\n";
}

// A file that cannot be opened reads as an empty string, so a program that was never stored is
// reported with its full length lost.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ended {
    int16_t nc;
    int64_t at_us;
    int16_t outcome;
};
// Its size tells virtual_run when all three receptions are over. Entries come in the order of
// ending, hence the later search by nc, which counts from zero.
std::vector<Ended> ended;

void on_reception(const ReceptionReport* r) { ended.push_back({r->nc, test_host_now_us(), r->outcome}); }

// The fourth NC holds the foreground transfer now and then, as a control
// whose buffer fills: XOFF after every 16 KB, XON 50 ms later.
struct Holder {
    TestNc* nc = nullptr;
    std::vector<int64_t> xoff_arrive_us;  // when each XOFF reached the station
    int64_t held_us = 0;
};
Holder holder;

// The whole run takes place in a forked child: the simulated host, the station's globals and the
// changed working directory vanish with it, and real_run starts from a process they never touched.
// The parent only waits.
void virtual_run(const fs::path& dir, long size) {
    std::printf("\nreceive: three NCs punching %ld KB each at 19200 8N1 while the foreground sends %ld KB to the "
                "fourth, the disk stalled 2 s (virtual clock)\n",
                size / 1024, size / 1024);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        return;
    }
    fs::path work = dir / "virtual";
    if (chdir(work.c_str()) != 0) _exit(1);
    std::string config;
    for (int n = 1; n <= 4; ++n) {
        std::string k = "NC" + std::to_string(n);
        config += k + "NAME=NC-" + std::to_string(n) + "\n" + k + "COMM=" + std::to_string(n) + "\n" + k +
                  "BAUD=19200\n" + k + "DATA=8\n" + k + "PARITY=0\n" + k + "RECEIVE=1\n";
    }
    config += "SOUND=0\nERRLEVEL=1\n";
    std::ofstream("veldar.ini") << config;
    std::string part = "%\r\nO4711 (FOREGROUND)\r\n";
    for (long n = 1; long(part.size()) < size - 12; ++n) part += "N" + std::to_string(n) + " G01 X1.0 Y2.0 F250\r\n";
    part += "M30\r\n%\r\n";
    std::ofstream("fg.nc", std::ios::binary) << part;

    test_host_install();
    reset_station_state();
    test_host_set_time_limit_ms(int64_t(48) * 3600 * 1000);
    TestNc* nc[5] = {};
    for (int n = 1; n <= 4; ++n) nc[n] = test_nc_attach(n);
    std::string programs[4];
    for (int n = 1; n <= 3; ++n) {
        programs[n] = punched_program(size, 1000 + n);
        TestNc* p = nc[n];
        std::vector<uint8_t> bytes(programs[n].begin(), programs[n].end());
        // The punch starts at 1000 ms of virtual time, when this pass of the loop is long over, so
        // the lambda holds its own copy of the bytes. It is queued now because transfer_program
        // returns only when the foreground transfer is over.
        test_host_at(1000, [p, bytes] { test_nc_punch(p, bytes, 10); });
    }
    holder.nc = nc[4];
    test_nc_on_receive(nc[4], [](TestNc* n, uint8_t, size_t index) {
        if ((index + 1) % 16384 != 0) return;
        test_nc_send(n, {19});
        // A character is 10 bits at 8N1, so 10 / 19200 s = 520.8 us, rounded to 521. The same
        // figure stands for one character where the receive times are evaluated below.
        int64_t at = test_host_now_us() + 521;  // one character later it is at the station
        holder.xoff_arrive_us.push_back(at);
        holder.held_us += 50000;
        test_host_at(test_host_now_ms() + 50, [n] { test_nc_send(n, {17}); });
    });
    // A third of the way through.
    test_host_at(1000 + size * 10 / 19200 * 1000 / 3, [] { test_disk_fault.stall_ms = 2000; });
    // The hook is in place before configure_lines, so that no end goes unrecorded; the wait below
    // counts on three.
    set_reception_hook(on_reception);

    load_settings();
    configure_lines();
    draw_frame();
    // current_nc counts from zero, so 3 is NC4. These three lines set directly what real_run
    // brings about with keys at the menu.
    current_nc = 3;
    selected_part = "8:FOREGROUND";
    std::strcpy(program_path, "fg.nc");
    double cpu0 = double(clock()) / CLOCKS_PER_SEC;
    int64_t fg_start = test_host_now_us();
    transfer_program();
    int64_t fg_end = test_host_now_us();
    // The menu's idle passes until every reception has ended.
    while (ended.size() < 3 && test_host_now_ms() < int64_t(size) * 4) pause_ms(4);
    double cpu = double(clock()) / CLOCKS_PER_SEC - cpu0;
    stop_lines();

    for (int n = 1; n <= 3; ++n) {
        std::string want = as_stored(programs[n]);
        std::string got = read_all(fs::path("received") / ("nc" + std::to_string(n)) / ("o" + std::to_string(1000 + n) + ".nc"));
        // This is a net figure: 5 bytes lost and 5 doubled elsewhere give 0, and only the
        // comparison of the contents shows it.
        long diff = long(got.size()) - long(want.size());
        int64_t end_us = -1;
        for (const Ended& e : ended)
            if (e.nc == n - 1) end_us = e.at_us;
        int64_t marker_us = test_nc_last_sent_us(nc[n]);
        std::string flow = test_nc_received_text(nc[n]);
        long xoffs = long(std::count(flow.begin(), flow.end(), '\x13'));
        std::printf("  NC%d: %zu bytes stored, %s what was punched, %ld bytes %s; end declared %.1f ms after its "
                    "'%%'; %ld XOFF, at most %d characters after one\n",
                    n, got.size(), got == want ? "identical to" : "NOT identical to", diff < 0 ? -diff : diff,
                    diff < 0 ? "lost" : diff > 0 ? "doubled" : "lost or doubled", double(end_us - marker_us) / 1000.0,
                    xoffs, test_nc_punch_overshoot(nc[n]));
    }
    const std::vector<int64_t>& times = test_nc_receive_times_us(nc[4]);
    size_t fg_bytes = test_nc_received(nc[4]).size();
    long overshoot_max = 0;
    size_t k = 0;
    // Characters up to one character time after the XOFF's arrival count as already under way;
    // later ones, until the hold ends after 50 ms, are overshoot. With the XOFF at 100,000 us,
    // arrivals from 100,522 to 149,999 are counted. k only moves forward, as both lists ascend.
    for (int64_t x : holder.xoff_arrive_us) {
        while (k < times.size() && times[k] <= x + 521) ++k;
        long after = 0;
        for (size_t j = k; j < times.size() && times[j] < x + 50000; ++j) ++after;
        if (after > overshoot_max) overshoot_max = after;
    }
    // The line time: first character to last, less the gaps in which the
    // NC held the transfer (those that hold an XOFF's arrival).
    int64_t held = 0;
    // An XOFF up to one character before the gap also matches, because a character may still
    // follow it before the real pause. With the XOFF at 100,521 us and characters at 100,521,
    // 101,042 and 150,600, the first gap adds 0 and the second 49,558 - 521 = 49,037.
    for (size_t j = 1; j < times.size(); ++j)
        for (int64_t x : holder.xoff_arrive_us)
            if (times[j - 1] <= x + 521 && times[j] > x) {
                // One character time is taken off, being what the gap would last on an unheld
                // line. The break keeps a gap from counting twice when two XOFFs match it.
                held += times[j] - times[j - 1] - 521;
                break;
            }
    (void)fg_start;
    (void)fg_end;
    // n characters have only n - 1 gaps between them, so one character time is added. With nothing
    // received, the 1 avoids a division by zero and the rate comes out as 0.
    double fg_span_s = times.empty() ? 1 : double(times.back() - times.front() + 521 - held) / 1e6;
    double line_s = double(fg_bytes) * 10.0 / 19200.0;
    std::printf("  foreground: %zu bytes to NC4 in %.1f s of line time (its %zu holds by XOFF taken off): %.4f of "
                "the line rate; at most %ld characters after an XOFF\n",
                fg_bytes, fg_span_s, holder.xoff_arrive_us.size(), line_s / fg_span_s, overshoot_max);
    std::printf("  %.1f s of processor time for %.0f s of virtual time\n", cpu, double(test_host_now_ms()) / 1000.0);
    // _exit does not flush stdio, so the results could be lost without this. Returning instead
    // would let the child go on with the parent's code, real_run included.
    std::fflush(stdout);
    _exit(0);
}

constexpr double IDLE_SECONDS = 20;

}  // namespace

// The real station at its menu for a few seconds, four simulated NCs on ptys.
double station_idle_share(const fs::path& dir, const char* nc_key, const char* more_config) {
    // nc_key is the end of a setting's name: "RECEIVE" writes NC1RECEIVE=1 and so on for all four,
    // and null writes no such line. more_config is dereferenced below, so it may be empty but not
    // null.
    const bool listening = nc_key != nullptr;
    fs::path work = dir / ((listening ? std::string("idle-") + nc_key : std::string("idle-plain")) +
                           (*more_config ? "-more" : ""));
    fs::create_directories(work / "progs");
    std::string config = std::string("SOUND=0\nKEYDELAY=4\n") + more_config;
    for (int n = 1; n <= 4; ++n) {
        std::string k = "NC" + std::to_string(n);
        config += k + "NAME=NC-" + std::to_string(n) + "\n" + k + "COMM=" + std::to_string(n) + "\n";
        if (listening) config += k + nc_key + "=1\n";
    }
    std::ofstream(work / "veldar.ini") << config;
    std::ofstream(work / "paths.ini") << ":F:progs\\*.nc\r\n";
    std::ofstream(work / "progs" / "a.nc") << "%\r\nO1 (BRACKET)\r\nM30\r\n%\r\n";
    std::vector<pid_t> ncs;
    // freopen in the children flushes what they inherited, so text still buffered here would
    // appear once more for each.
    std::fflush(stdout);
    for (int n = 1; n <= 4; ++n) {
        pid_t p = fork();
        if (p == 0) {
            std::string link = (work / ("tty" + std::to_string(n))).string();
            if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
            execl(NCSIM_BINARY, "ncsim", "--pty", "--link", link.c_str(), "--baud", "9600", "--framing", "7E2",
                  "--quiet", "--parent-death", "--idle-timeout", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        ncs.push_back(p);
    }
    int master = -1;
    pid_t pid = bench_start_station(work, &master);
    // Start-up is kept out of the measured span. Reading goes on throughout, since a full pty
    // would block the station's output and make it look idler than it is.
    bench_drain_for(master, 1.5);
    double cpu0 = bench_process_cpu_s(pid), t0 = wall_s();
    // Long enough for the clock ticks of stat to resolve 0.05 %.
    bench_drain_for(master, IDLE_SECONDS);
    // Divided by the time that really passed, not by IDLE_SECONDS. 0.02 s of processor time in 20
    // s give 0.001, which run_idle_bench prints as 0.100 %.
    double share = (bench_process_cpu_s(pid) - cpu0) / (wall_s() - t0);
    if (!bench_quit_station(pid, master, 1.0)) std::printf("  could not send the quit keys\n");
    bench_stop_ncs(ncs);
    return share;
}

namespace {

double mtime_s(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return -1;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// As bench_bytes, but with a variable of its own, because here the size costs real time: 1 MB
// takes at least 546 s.
long real_bytes() {
    const char* kb = std::getenv("VELDAR_BENCH_RECEIVE_REAL_KB");
    long n = kb ? std::atol(kb) : 1024;
    return (n > 0 ? n : 1024) * 1024;
}

// The same on the real host: the built station in a pty terminal, four ncsim
// on ptys at 19200 8N1, the station stopped (SIGSTOP) for 2 s a third of the
// way in, as a stopped writer: everything the NCs sent meanwhile waits in
// the kernel.
void real_run(const fs::path& dir, long size) {
    std::printf("\nreceive: the same on the real host, %ld KB each, the station stopped for 2 s (ptys)\n",
                size / 1024);
    fs::path work = dir / "real";
    fs::create_directories(work / "progs");
    std::string config;
    for (int n = 1; n <= 4; ++n) {
        std::string k = "NC" + std::to_string(n);
        config += k + "NAME=NC-" + std::to_string(n) + "\n" + k + "COMM=" + std::to_string(n) + "\n" + k +
                  "BAUD=19200\n" + k + "DATA=8\n" + k + "PARITY=0\n" + k + "RECEIVE=1\n";
    }
    config += "SOUND=0\nERRLEVEL=1\n";
    std::ofstream(work / "veldar.ini") << config;
    std::ofstream(work / "paths.ini") << ":8:progs\\*.nc\r\n";
    std::string part = "%\r\nO4711 (FOREGROUND)\r\n";
    for (long n = 1; long(part.size()) < size - 12; ++n) part += "N" + std::to_string(n) + " G01 X1.0 Y2.0 F250\r\n";
    part += "M30\r\n%\r\n";
    std::ofstream(work / "progs" / "fg.nc", std::ios::binary) << part;
    std::string programs[4];
    std::vector<pid_t> ncs;
    std::fflush(stdout);
    for (int n = 1; n <= 4; ++n) {
        std::string nn = std::to_string(n);
        if (n <= 3) {
            programs[n] = punched_program(size, 1000 + n);
            std::ofstream(work / ("punch" + nn + ".nc"), std::ios::binary) << programs[n];
        }
        fs::create_directories(work / ("out" + nn));
        pid_t p = fork();
        if (p == 0) {
            if (!std::freopen((work / ("ncsim" + nn + ".txt")).c_str(), "w", stdout)) _exit(127);
            if (!std::freopen((work / ("ncsim" + nn + ".txt")).c_str(), "a", stderr)) _exit(127);
            std::vector<std::string> args = {"ncsim", "--pty", "--link", (work / ("tty" + nn)).string(), "--baud",
                                             "19200", "--framing", "8N1", "--parent-death", "--idle-timeout", "0",
                                             "--out", (work / ("out" + nn)).string(), "--report",
                                             (work / ("report" + nn + ".txt")).string()};
            if (n <= 3)
                for (const char* a : {"--punch", "", "--punch-after", "3", "--overshoot", "10"}) args.push_back(a);
            // Six arguments were just added, --punch first, so size() - 5 is the slot right after
            // it, which takes the path. NC4 gets none of them.
            if (n <= 3) args[args.size() - 5] = (work / ("punch" + nn + ".nc")).string();
            std::vector<char*> argv;
            // The pointers lead into the strings of args, so args must not change between here and
            // execv.
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(NCSIM_BINARY, argv.data());
            _exit(127);
        }
        ncs.push_back(p);
    }
    int master = -1;
    pid_t pid = bench_start_station(work, &master);
    double start = wall_s();
    double line_s = double(size) * 10.0 / 19200.0;
    // The 3 s are the --punch-after given above; for 1 MB this is 3 + 546.1 / 3, about 185 s after
    // the start.
    double stop_at = start + 3 + line_s / 3;
    bool keyed = false, stopped = false, resumed = false;
    auto done = [&] {
        for (int n = 1; n <= 3; ++n)
            if (!fs::exists(work / "received" / ("nc" + std::to_string(n)) / ("o" + std::to_string(1000 + n) + ".nc")))
                return false;
        return fs::exists(work / "out4" / "program-001.nc");
    };
    char buf[4096];
    while (wall_s() - start < 3 * line_s + 60 && !done()) {
        pollfd p{master, POLLIN, 0};
        // The 50 ms timeout keeps the checks below going while the station is silent, above all
        // while it is stopped. A read that fails or ends means the station's side of the pty has
        // closed.
        if (poll(&p, 1, 50) > 0 && read(master, buf, sizeof buf) <= 0) break;
        double now = wall_s();
        if (!keyed && now - start > 2) {
            // NC-4, the part, send.
            const char keys[] = "\x1b[B\x1b[B\x1b[B\rF";
            if (write(master, keys, sizeof keys - 1) < 0) break;
            bench_drain_for(master, 0.5);
            const char send[] = "\x1b[B\r";
            if (write(master, send, sizeof send - 1) < 0) break;
            keyed = true;
        }
        if (!stopped && now >= stop_at) {
            // SIGSTOP cannot be caught, so the station has no chance to send an XOFF before it
            // falls still.
            kill(pid, SIGSTOP);
            stopped = true;
        }
        if (stopped && !resumed && now >= stop_at + 2) {
            kill(pid, SIGCONT);
            resumed = true;
        }
    }
    bench_drain_for(master, 1.0);
    if (!bench_quit_station(pid, master, 2.0)) std::printf("  could not send the quit keys\n");
    bench_stop_ncs(ncs);
    for (int n = 1; n <= 3; ++n) {
        fs::path file = work / "received" / ("nc" + std::to_string(n)) / ("o" + std::to_string(1000 + n) + ".nc");
        std::string got = read_all(file), want = as_stored(programs[n]);
        long diff = long(got.size()) - long(want.size());
        auto keys = read_keys(work / ("report" + std::to_string(n) + ".txt"));
        // The file's time is that of its last write, so this is how long after the closing '%' the
        // last bytes were stored. It is large and negative if the file is missing.
        double latency_ms = (mtime_s(file) - key_number(keys, "punch_end_realtime")) * 1000.0;
        std::printf("  NC%d: %zu bytes stored, %s what was punched, %ld bytes %s; file complete %.1f ms after the "
                    "'%%' was through (file times are coarse to some ms); %.0f XOFF, at most %.0f characters after one\n",
                    n, got.size(), got == want ? "identical to" : "NOT identical to", diff < 0 ? -diff : diff,
                    diff < 0 ? "lost" : diff > 0 ? "doubled" : "lost or doubled", latency_ms,
                    key_number(keys, "punch_xoffs"), key_number(keys, "punch_overshoot_max"));
    }
    auto fg = read_keys(work / "report4.txt");
    std::printf("  foreground: %.0f bytes to NC4 at %.4f of the line rate (the 2 s stop included), %.0f XOFF\n",
                key_number(fg, "bytes"), key_number(fg, "throughput"), key_number(fg, "xoffs"));
    std::fflush(stdout);
}

}  // namespace

void run_receive_bench() {
    fs::path dir = scratch("virtual");
    virtual_run(dir, bench_bytes());
    real_run(dir, real_bytes());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void run_idle_bench() {
    fs::path dir = scratch("idle");
    std::printf("\nidle: the station at its NC menu, four NCs on ptys (real host, %.0f s each); resting between "
                "events (IDLEREST=1, the default) against a pass every KEYDELAY=4 ms (IDLEREST=0)\n",
                IDLE_SECONDS);
    // Each pair differs in IDLEREST alone and the two pairs in RECEIVE alone, so each ratio below
    // shows the effect of one setting. The runs follow one another and do not compete for the
    // processor.
    const double plain = station_idle_share(dir, nullptr);
    const double plain_passing = station_idle_share(dir, nullptr, "IDLEREST=0\n");
    const double listening = station_idle_share(dir, "RECEIVE");
    const double listening_passing = station_idle_share(dir, "RECEIVE", "IDLEREST=0\n");
    // A share can be 0 when the station used less than a clock tick; a ratio to it is then given
    // as 0.
    auto times = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  not listening: %.3f%% of one core resting, %.3f%% passing (%.0f times as much)\n", 100 * plain,
                100 * plain_passing, times(plain_passing, plain));
    std::printf("  four lines listening: %.3f%% resting (budget 0.5%%), %.3f%% passing (%.0f times as much); "
                "listening against not listening: %.2f times resting, %.2f times passing\n",
                100 * listening, 100 * listening_passing, times(listening_passing, listening),
                times(listening, plain), times(listening_passing, plain_passing));
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
