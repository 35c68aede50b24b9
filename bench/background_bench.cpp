// Background transfers. On the real host: the station binary in a pty sends
// one part (64 KB unless VELDAR_BENCH_BACKGROUND_KB says otherwise) to four
// ncsim NCs on ptys at once, at 19200 and at 115200 8N1, first with flow
// control idle (line use), then with each NC working its buffer off below
// the line rate (XOFF overshoot); what each NC got against a foreground
// transfer of the same part, and the station's processor share meanwhile.
// On the virtual clock: a part-screen key with 32,000 parts while four
// background transfers run at 115200, and a six-hour drip-feed with a feed
// hold every hour: bytes lost or doubled, time-outs, heap in use.
#include <malloc.h>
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
#include <map>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "bench.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

// atol gives 0 for text that is no number, so such a value, zero and a negative one all fall back
// to 64; "8" gives 8192 bytes.
long part_bytes() {
    const char* kb = std::getenv("VELDAR_BENCH_BACKGROUND_KB");
    long n = kb ? std::atol(kb) : 64;
    return (n > 0 ? n : 64) * 1024;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The part as stored: CR LF line ends, about size bytes.
std::string stored_part(long size, const char* name) {
    // Records are added until fewer than 12 bytes are wanted, then the 8-byte trailer follows, so
    // the result lies between size - 4 and size + 31 bytes.
    std::string s = std::string("%\r\nO4711 (") + name + ")\r\n";
    char line[64];
    for (long n = 1; long(s.size()) < size - 12; ++n) {
        // The remainders keep each value within its field, so a record stays 36 bytes long up to
        // N999999. For n = 1000 it reads N001000 G01 X003.000 Y-21.000 F250.
        std::snprintf(line, sizeof line, "N%06ld G01 X%03ld.%03ld Y-%02ld.%03ld F250\r\n", n, n % 997, n % 1000,
                      n % 89, (n * 7) % 1000);
        s += line;
    }
    return s + "M30\r\n%\r\n";
}

std::string nc_config(long baud, bool background) {
    std::string config = "SOUND=0\r\nERRLEVEL=0\r\nKEYDELAY=4\r\n";
    for (int n = 1; n <= 4; ++n) {
        std::string k = "NC" + std::to_string(n);
        config += k + "NAME=NC-" + std::to_string(n) + "\r\n" + k + "COMM=" + std::to_string(n) + "\r\n" + k +
                  "BAUD=" + std::to_string(baud) + "\r\n" + k + "DATA=8\r\n" + k + "PARITY=0\r\n";
        // Without background the key is left out altogether; foreground_bytes relies on that to
        // get a transfer that is complete when transfer_program returns.
        if (background) config += k + "BACKGROUND=1\r\n";
    }
    return config;
}

// ---------------------------------------------------------------- virtual clock

// What a foreground transfer of the part sends, on the test host.
std::string foreground_bytes(const fs::path& work, const std::string& part) {
    // The station code opens its files by relative name, hence the change into work and back.
    fs::create_directories(work);
    fs::path old = fs::current_path();
    fs::current_path(work);
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // any station code can open it. A named stream would still hold buffered text at that point.
    std::ofstream("veldar.ini") << nc_config(19200, false);
    std::ofstream("bench.nc", std::ios::binary) << part;
    test_host_install();
    reset_station_state();
    TestNc* nc = test_nc_attach(1);
    load_settings();
    configure_lines();
    draw_frame();
    // The choice an operator would make on the screens is put straight into the station's globals.
    // current_nc counts from 0 while test_nc_attach counts from 1, so 0 here goes with the NC
    // attached as 1.
    current_nc = 0;
    selected_part = "F:BENCH";
    std::strcpy(program_path, "bench.nc");
    transfer_program();
    std::string got = test_nc_received_text(nc);
    stop_lines();
    test_nc_detach_all();
    fs::current_path(old);
    return got;
}

void keys_while_sending(const fs::path& work) {
    // Long enough to outlast the keys: about 20 s at 115200.
    const std::string part = stored_part(256 * 1024, "BENCH");
    fs::create_directories(work);
    fs::path old = fs::current_path();
    fs::current_path(work);
    std::ofstream("veldar.ini") << nc_config(115200, true);
    std::ofstream("bench.nc", std::ios::binary) << part;
    test_host_install();
    reset_station_state();
    for (int n = 1; n <= 4; ++n) test_nc_attach(n);
    load_settings();
    configure_lines();
    draw_frame();
    bench_write_catalogue(32000);
    load_part_catalogue();
    sort_part_catalogue();
    for (int16_t nc = 0; nc < 4; ++nc) {
        current_nc = nc;
        selected_part = "F:BENCH";
        std::strcpy(program_path, "bench.nc");
        transfer_program();
    }
    current_nc = 0;
    build_nc_part_list();
    std::vector<double> costs;
    int running_at_end = 0;
    const int keys[] = {'M', 'Q', KEY_BACKSPACE, KEY_BACKSPACE, KEY_DOWN, KEY_PGDN, KEY_END, KEY_HOME};
    for (int round = 0; round < 25; ++round) {
        for (int key : keys) {
            test_host_wait_ms(37);
            test_host_script([&costs, key] {
                int16_t outcome = 0;
                double t0 = thread_cpu_us();
                handle_part_key(int16_t(key), &outcome);
                repaint_part_list();
                costs.push_back(thread_cpu_us() - t0);
            });
        }
    }
    test_host_script([&] { running_at_end = transfers_running(); });
    test_host_type_key(KEY_ESC);
    select_part();
    std::sort(costs.begin(), costs.end());
    double mean = 0;
    for (double c : costs) mean += c;
    mean /= double(costs.empty() ? 1 : costs.size());
    std::printf("  part-screen key, 32,000 parts, four background transfers at 115200 running (%d still at the end): "
                "%zu keys, mean %.1f us, median %.1f us, max %.1f us of processor time (budget 1000 us)\n",
                running_at_end, costs.size(), mean, costs.empty() ? 0 : costs[costs.size() / 2],
                costs.empty() ? 0 : costs.back());
    stop_lines();
    free_nc_part_list();
    free_part_catalogue();
    test_nc_detach_all();
    fs::current_path(old);
}

// A drip-fed NC: it works its buffer off at RATE characters a second, XOFF
// at the high-water mark, XON at the low one, and stops for a feed hold of
// HOLD_S seconds at every full hour.
struct Drip {
    static constexpr double RATE = 60;
    // From the high mark to the low one are 2048 characters, 34.1 s of work at 60 a second. At
    // 19200 baud the line brings about 1920 a second, so refilling takes just over a second.
    static constexpr double BUFFER_HIGH = 3072, BUFFER_LOW = 1024;
    static constexpr int64_t HOLD_S = 300;
    TestNc* nc = nullptr;
    // Characters waiting in the modelled buffer; fractional, because work_off takes away parts of
    // a character.
    double held = 0;
    // The virtual time up to which held has been worked off.
    int64_t at_us = 0;
    bool xoff = false;
    // Virtual time of the check already scheduled, or -1 for none; it keeps plan_xon from queuing
    // a second one.
    int64_t xon_check_us = -1;
    long xoffs = 0;
    long feed_holds = 0;

    // The first hour has no hold at its start. Seconds 3600 to 3899 are inside a hold, 3900 is
    // outside again.
    static bool in_hold(int64_t us) {
        int64_t s = us / 1000000;
        return s >= 3600 && s % 3600 < HOLD_S;
    }
    void work_off(int64_t now) {
        // Whole seconds in and out of the holds are enough for this model.
        for (int64_t t = at_us; t < now;) {
            // A step never crosses a whole second, so in_hold has one answer for all of it. From
            // 1.5 s to 3.2 s the steps are 0.5, 1 and 0.2 s, and held falls by 30, 60 and 12.
            int64_t step = std::min<int64_t>(now - t, 1000000 - t % 1000000);
            // The floor at zero keeps an idle NC from gaining credit against characters that
            // arrive later.
            if (!in_hold(t)) held = std::max(0.0, held - double(step) * RATE / 1e6);
            t += step;
        }
        at_us = now;
    }
    void plan_xon();
    void check() {
        work_off(test_host_now_us());
        // Cleared before the decision, since plan_xon returns at once while a check is marked as
        // pending and the NC would then stay at XOFF for good.
        xon_check_us = -1;
        // XON needs both a buffer at or below the low mark and no feed hold; otherwise another
        // check is planned.
        if (xoff && held <= BUFFER_LOW && !in_hold(at_us)) {
            xoff = false;
            test_nc_send(nc, {17});
        } else if (xoff) {
            plan_xon();
        }
    }
};
// Global because the callbacks given to the test host capture nothing and reach the model through
// it.
Drip drip;

// Schedules the next look at the buffer for the moment it should reach the low mark, or for the
// end of the running hold if that is later.
void Drip::plan_xon() {
    if (xon_check_us >= 0) return;
    int64_t now = test_host_now_us();
    // From 3072 characters this is 2048 / 60 = 34.133 s. A buffer already below the low mark gives
    // a negative wait, which the 1000 us minimum below replaces.
    int64_t wait = int64_t((held - BUFFER_LOW) / RATE * 1e6);
    // At 3700 s, 100 s into a hold, the wait is at least 200 s. The buffer does not shrink during
    // the hold, so the check at its end may have to plan one more.
    if (in_hold(now)) wait = std::max<int64_t>(wait, (HOLD_S - (now / 1000000) % 3600) * 1000000);
    xon_check_us = now + std::max<int64_t>(wait, 1000);
    // Rounded up to the millisecond: a check at 34133 ms instead of 34134 would find slightly more
    // than 1024 characters and have to be repeated.
    test_host_at((xon_check_us + 999) / 1000, [] { drip.check(); });
}

void drip_feed(const fs::path& work) {
    fs::create_directories(work);
    fs::path old = fs::current_path();
    fs::current_path(work);
    const int64_t hours = 6;
    // Sized so that it ends near the sixth hour at the NC's pace.
    const long size = long(Drip::RATE * double(hours * 3600 - (hours - 1) * Drip::HOLD_S) * 0.98);
    // size comes to 60 x (21600 - 5 x 300) x 0.98 = 1,181,880 bytes. At 60 a second, with five
    // holds in between, that takes about 5.9 hours.
    std::string part = stored_part(size, "DRIP");
    std::ofstream("veldar.ini") << "NC1NAME=DRIP\r\nNC1COMM=1\r\nNC1BAUD=19200\r\nNC1DATA=8\r\nNC1PARITY=0\r\n"
                                   "NC1BACKGROUND=1\r\nSOUND=0\r\nERRLEVEL=0\r\n";
    std::ofstream("drip.nc", std::ios::binary) << part;
    std::string want;
    // The expected stream has neither CR nor the stored percent signs, and a single '%' closes it.
    // The stored end "M30 CR LF % CR LF" thus becomes "M30 LF LF %".
    for (char c : part)
        if (c != '%' && c != '\r') want += c;
    want += '%';
    std::string got;
    // Reserved in advance so that collecting the bytes causes no reallocation between the two heap
    // readings, with 4096 to spare for surplus bytes.
    got.reserve(want.size() + 4096);

    test_host_install();
    reset_station_state();
    test_host_set_time_limit_ms(int64_t(hours + 2) * 3600 * 1000);
    // Reset and given its NC before any callback is registered, as the callbacks work on this one
    // object.
    drip = Drip{};
    drip.nc = test_nc_attach(1);
    test_nc_on_receive(drip.nc, [](TestNc* nc, uint8_t, size_t) {
        // Time is settled before the new character is added; this also sets at_us to now, which
        // the hold test below uses.
        drip.work_off(test_host_now_us());
        drip.held += 1;
        bool hold = Drip::in_hold(drip.at_us);
        // The xoff flag limits this to one XOFF per stop. Characters that still arrive after it
        // are counted in held, so the buffer may rise above the high mark.
        if (!drip.xoff && (drip.held >= Drip::BUFFER_HIGH || hold)) {
            drip.xoff = true;
            ++drip.xoffs;
            test_nc_send(nc, {19});
            drip.plan_xon();
        }
    });
    // The feed holds begin at the full hours, whatever the buffer holds.
    for (int64_t h = 1; h < hours + 2; ++h)
        test_host_at(h * 3600 * 1000, [] {
            ++drip.feed_holds;
            drip.work_off(test_host_now_us());
            if (!drip.xoff) {
                drip.xoff = true;
                ++drip.xoffs;
                test_nc_send(drip.nc, {19});
            }
            // Called even if XOFF was already out. If a check is pending, this does nothing, and
            // that check finds the hold and plans again for its end.
            drip.plan_xon();
        });
    load_settings();
    configure_lines();
    draw_frame();
    current_nc = 0;
    selected_part = "F:DRIP";
    std::strcpy(program_path, "drip.nc");
    const double cpu0 = double(clock()) / CLOCKS_PER_SEC;
    transfer_program();
    size_t heap_hour1 = 0, heap_end = 0;
    SendProgress p{};
    int64_t next_drain_ms = 60000;
    // Ends when the transfer has ended, when no progress can be had, or at eight virtual hours, so
    // a stalled transfer still gets its line of figures.
    while (send_progress(0, &p) && p.state != SEND_ENDED && test_host_now_ms() < (hours + 2) * 3600 * 1000) {
        pause_ms(4);
        if (test_host_now_ms() >= next_drain_ms) {
            // The recorder is emptied as it goes, so only the station's heap counts.
            const std::vector<uint8_t>& r = test_nc_received(drip.nc);
            // r refers to the recorder's own storage, so the bytes have to be copied before the
            // recorder is cleared.
            got.append(r.begin(), r.end());
            test_nc_clear_received(drip.nc);
            next_drain_ms += 60000;
            // Zero means not read yet; the first drain at or after one hour takes the reading. By
            // then start-up allocations are over, so the difference at the end shows growth during
            // sending.
            if (heap_hour1 == 0 && test_host_now_ms() >= 3600 * 1000) heap_hour1 = mallinfo2().uordblks;
        }
    }
    // Fetches what came after the last full minute. Clearing the recorder again puts the final
    // heap reading on the same footing as the first.
    const std::vector<uint8_t>& r = test_nc_received(drip.nc);
    got.append(r.begin(), r.end());
    test_nc_clear_received(drip.nc);
    heap_end = mallinfo2().uordblks;
    const double cpu = double(clock()) / CLOCKS_PER_SEC - cpu0;
    stop_lines();
    const std::string log = read_all("log.txt");
    const bool timed_out = log.find("timed out") != std::string::npos;
    // Only lengths are compared here; swapped or altered bytes give 0, and the comparison of got
    // with want reports them.
    long diff = long(got.size()) - long(want.size());
    std::printf("  drip-feed: %ld bytes over %.2f h of virtual time at %.0f ch/s, a %ld s feed hold every hour "
                "(%ld holds, %ld XOFF): %s what was sent, %ld bytes %s; outcome %s; %s; heap in use at hour 1 "
                "%zu bytes, at the end %zu (%+ld); %.1f s of processor time\n",
                long(want.size()), double(test_host_now_ms()) / 3.6e6, Drip::RATE, long(Drip::HOLD_S),
                drip.feed_holds, drip.xoffs, got == want ? "identical to" : "NOT identical to", diff < 0 ? -diff : diff,
                diff < 0 ? "lost" : diff > 0 ? "doubled" : "lost or doubled",
                p.state == SEND_ENDED ? audit_outcome_name(p.outcome) : "still running",
                timed_out ? "a time-out was logged" : "no time-out", heap_hour1, heap_end,
                long(heap_end) - long(heap_hour1), cpu);
    test_nc_detach_all();
    fs::current_path(old);
}

// ---------------------------------------------------------------- real host

void type(int master, const char* keys) {
    if (write(master, keys, std::strlen(keys)) < 0) return;
    // The pause gives the station time to act on the keys and keeps a lone ESC apart from the
    // sequence typed next, while its output is drained.
    bench_drain_for(master, 0.3);
}

// Four ncsim NCs and the station; returns false when something did not start.
// The station's sleeps that ended so far: one a wake-up of its wait.
long voluntary_switches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long n = 0;
    // Reads word by word and compares the whole label, so nonvoluntary_ctxt_switches does not
    // match. The result is -1 if the process is gone or the label is absent.
    while (in >> key)
        if (key == "voluntary_ctxt_switches:" && in >> n) return n;
    return -1;
}

// The station's share of a core over seconds, its terminal drained meanwhile.
double idle_share_for(pid_t pid, int master, double seconds) {
    const double cpu0 = bench_process_cpu_s(pid), t0 = wall_s();
    bench_drain_for(master, seconds);
    // Divides by the time that really passed, which may differ from the seconds asked for.
    return (bench_process_cpu_s(pid) - cpu0) / (wall_s() - t0);
}

void real_run(const fs::path& dir, long baud, bool paced, const std::string& part, const std::string& reference,
              bool idle_screens = false) {
    fs::path work = dir / ("real-" + std::to_string(baud) + (paced ? "-paced" : "-idle"));
    fs::create_directories(work / "progs");
    std::ofstream(work / "veldar.ini") << nc_config(baud, true);
    std::ofstream(work / "paths.ini") << ":F:progs\\*.nc\r\n";
    std::ofstream(work / "progs" / "bench.nc", std::ios::binary) << part;
    const double cps = double(baud) / 10.0;
    std::vector<pid_t> ncs;
    std::fflush(stdout);
    for (int n = 1; n <= 4; ++n) {
        pid_t p = fork();
        if (p == 0) {
            std::string k = std::to_string(n);
            std::string link = (work / ("tty" + k)).string(), out = (work / ("got" + k)).string(),
                        report = (work / ("report" + k)).string(), rate = std::to_string(long(cps * 0.9));
            if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
            std::vector<std::string> args = {"ncsim", "--pty", "--link", link, "--baud", std::to_string(baud),
                                             "--framing", "8N1", "--out", out, "--report", report, "--quiet",
                                             "--parent-death", "--exit-on-hangup", "--idle-timeout", "300"};
            if (paced) {
                args.insert(args.end(), {"--rate", rate, "--buffer", "1024"});
            }
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(NCSIM_BINARY, argv.data());
            _exit(127);
        }
        ncs.push_back(p);
    }
    int master = -1;
    pid_t pid = bench_start_station(work, &master);
    bench_drain_for(master, 2.0);  // the catalogue is built and the menu drawn
    const double cpu0 = bench_process_cpu_s(pid), t0 = wall_s();
    const long wakes0 = voluntary_switches(pid);
    // NC-1 to NC-4, one after the other: the menu comes back on the NC just served.
    for (int n = 1; n <= 4; ++n) {
        if (n > 1) type(master, "\x1b[B");
        type(master, "\r");
        type(master, "BENCH");
        type(master, "\x1b[B");
        type(master, "\r");
    }
    // Until every NC has its program: ncsim writes it at the closing '%'.
    double limit = wall_s() + double(part.size()) / cps * (paced ? 1.6 : 1.3) + 60;
    int ended = 0;
    while (ended < 4 && wall_s() < limit) {
        bench_drain_for(master, 0.05);
        ended = 0;
        for (int n = 1; n <= 4; ++n) ended += fs::exists(work / ("got" + std::to_string(n)) / "program-001.nc");
    }
    const double cpu = bench_process_cpu_s(pid) - cpu0, span = wall_s() - t0;
    const long wakes = voluntary_switches(pid) - wakes0;
    double part_screen_share = -1, lines_screen_share = -1;
    if (idle_screens) {
        // Idle, each transfer ended: the part screen, then the Lines screen.
        bench_drain_for(master, 1.0);
        type(master, "\r");
        part_screen_share = idle_share_for(pid, master, 15);
        type(master, "\x1b");
        type(master, "\x05\x1b[17~");  // Ctrl+E F6
        lines_screen_share = idle_share_for(pid, master, 15);
        type(master, "\x1b");
    }
    type(master, "\x05\x1bOS");  // Ctrl+E F4
    type(master, "\r");          // should transfers still run
    bench_drain_for(master, 1.0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    // ncsim ends on the hang-up and writes its figures.
    for (pid_t p : ncs) {
        for (int i = 0; i < 300 && waitpid(p, nullptr, WNOHANG) != p; ++i) usleep(10000);
        if (kill(p, SIGTERM) == 0) waitpid(p, nullptr, 0);
    }
    std::printf("  %6ld %-5s", baud, paced ? "paced" : "idle");
    for (int n = 1; n <= 4; ++n) {
        std::string k = std::to_string(n);
        std::map<std::string, double> r = read_figures(work / ("report" + k));
        std::string got = read_all(work / ("got" + k) / "program-001.nc");
        std::printf("  NC%d %6.4f %3.0f %3.0f %-4s", n, r["throughput"], r["overshoot_max"], r["sent_after_max"],
                    got == reference ? "same" : "DIFF");
    }
    std::printf("  %5.1f s  %6.3f  %6.0f wakes/s\n", span, span > 0 ? cpu / span : 0.0,
                span > 0 ? double(wakes) / span : 0.0);
    if (idle_screens)
        std::printf("  idle afterwards, share of a core over 15 s: part screen %.4f, Lines screen %.4f (/proc resolves "
                    "0.0007)\n",
                    part_screen_share, lines_screen_share);
    std::fflush(stdout);
}

}  // namespace

void run_background_bench() {
    char tmpl[] = "/tmp/veldar-bench-background-XXXXXX";
    char* d = mkdtemp(tmpl);
    fs::path dir = d ? d : "/tmp";
    const long size = part_bytes();
    const std::string part = stored_part(size, "BENCH");

    std::printf("\nbackground: virtual clock\n");
    std::fflush(stdout);
    // The child keeps the installed test host, the station's globals and the changes of directory
    // out of the process that runs the real-host part.
    pid_t pid = fork();
    if (pid == 0) {
        std::string reference = foreground_bytes(dir / "foreground", part);
        // The child's memory is not shared with the parent, so the reference travels through a
        // file, which the parent reads after waitpid.
        std::ofstream(dir / "reference.txt", std::ios::binary) << reference;
        keys_while_sending(dir / "keys");
        drip_feed(dir / "drip");
        // _exit does not flush stdio, so the child's figures would be lost without this.
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    const std::string reference = read_all(dir / "reference.txt");

    std::printf("\nbackground: the station sends %ld KB to four ncsim NCs at once over ptys, 8N1; idle: flow control "
                "idle; paced: each NC works off 0.9 of the line rate with a 1024-byte buffer\n",
                size / 1024);
    std::printf("  %6s %-5s  per NC: line use, overshoot (chars after XOFF), of those sent after it, bytes against a "
                "foreground transfer   span  station cpu share, wake-ups\n",
                "baud", "flow");
    // Only the idle run at 19200 also measures the two idle screens, which adds two spells of 15
    // s.
    for (long baud : {19200L, 115200L})
        for (bool paced : {false, true}) real_run(dir, baud, paced, part, reference, baud == 19200 && !paced);
    std::printf("  targets: line use >= 0.99 (idle), overshoot <= 2, bytes the same, station <= 0.10 of a core\n");
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
