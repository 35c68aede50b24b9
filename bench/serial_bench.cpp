// Serial benchmark: the UART driver sending to ncsim over a pty at 9600 and
// 19200 baud 7E1 and at 38400 and 115200 8N1, as the transfer engine does (look for XOFF before each
// byte, wait for XON), and beside it `cat` into the pty slave with the
// kernel's ixon. ncsim measures line utilisation and the bytes that arrive
// after each XOFF; this process measures its own CPU time per character.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "pc/host/host_clock.h"
#include "pc/host/host_lines.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "pc/uart_regs.h"
#include "serial/uart_driver.h"

namespace {

namespace fs = std::filesystem;

// These are the ASCII control characters DC1 and DC3. The senders below compare them with the low
// byte of what serial_poll() returns.
constexpr uint8_t XON = 17, XOFF = 19;

// ---------------------------------------------------------------- bench host

// The real clock. How a busy-wait idles is the one thing that sets the CPU
// figure: "yield" spins with sched_yield while the awaited change is near, as
// the station's Linux host does; "sleep" blocks on the line until the
// transmitter's deadline.
bool idle_sleeps = false;

void bench_local_time(int64_t us, struct tm* out) {
    time_t t = time_t(us / 1000000);
    localtime_r(&t, out);
}

// Sleeps until the earliest of four things: the deadline, the next device event, input on a wake
// descriptor, or 100 ms. It may therefore return well before deadline_us, and a caller that needs
// the full wait has to check the clock and call again.
void block_until(int64_t deadline_us) {
    pollfd fds[8];
    int fdv[8];
    int n = pc_collect_wake_fds(fdv, 8);
    for (int i = 0; i < n; ++i) fds[i] = {fdv[i], POLLIN, 0};
    int64_t until = deadline_us;
    // A device event due before the deadline shortens the sleep, so that the emulated hardware is
    // served on time and not when the caller's own deadline comes round.
    int64_t dev = pc_next_device_event_us();
    if (dev < until) until = dev;
    int64_t span = until - host_monotonic_us();
    if (span <= 0) return;
    if (span > 100000) span = 100000;
    // ppoll takes seconds and nanoseconds apart: a span of 520 us becomes 0 s and 520000 ns. After
    // the cap above the seconds part is 0.
    timespec ts{time_t(span / 1000000), long(span % 1000000) * 1000};
    ppoll(fds, nfds_t(n), &ts, nullptr);
}

void bench_wait_until(int64_t deadline_us) { block_until(deadline_us); }

// Sleeping needs both the switch and a finite bound. With INT64_MAX there is no deadline to sleep
// towards, so even the sleeping host yields the processor and returns at once.
void bench_idle_poll(int64_t until_us) {
    if (idle_sleeps && until_us != INT64_MAX) block_until(until_us);
    else sched_yield();
}

void bench_nothing() {}
void bench_present(bool) {}
void bench_tone(int) {}
int bench_editor(const char*, const char*) { return -1; }
[[noreturn]] void bench_exit(int code, const char*) { exit(code); }

// The members are filled by position, so the order here has to follow the declaration of PcHost.
// Several callbacks share a signature, and swapping two of those would still compile.
const PcHost bench_host = {
    "bench",         host_monotonic_us, host_calendar_us, bench_local_time, bench_wait_until,
    bench_idle_poll, bench_nothing,     bench_present,    bench_tone,       bench_editor,
    bench_exit,
};

// ---------------------------------------------------------------- ncsim

struct Ncsim {
    // -1 stands for no child to wait for: before the fork, and again once finish_ncsim has reaped
    // it.
    pid_t pid = -1;
    // The first line ncsim prints, taken as the path of the pty slave. Empty means that the start
    // failed, which is what both senders test before going on.
    std::string slave;
    fs::path report;
};

// Starts ncsim as a child with its standard output on a pipe and returns once it has printed the
// slave's path. A rate of 0 leaves the --rate option out.
Ncsim start_ncsim(const fs::path& dir, long baud, int buffer, double rate, const char* framing = "7E1") {
    Ncsim n;
    n.report = dir / "report.txt";
    std::error_code ec;
    // Successive runs share one folder, so a report left by the previous run would pass for this
    // one's if ncsim ended without writing its own. The error code keeps a missing file from
    // throwing.
    fs::remove(n.report, ec);
    int out[2];
    if (pipe(out) != 0) return n;
    std::vector<std::string> args = {"ncsim",        "--pty",         "--baud",
                                     std::to_string(baud), "--framing",   framing,
                                     "--buffer",     std::to_string(buffer), "--report",
                                     n.report.string(), "--exit-on-hangup", "--parent-death",
                                     "--idle-timeout", "60",          "--quiet"};
    if (rate > 0) {
        args.push_back("--rate");
        args.push_back(std::to_string(rate));
    }
    n.pid = fork();
    if (n.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The pointers lead into the strings of args, which must stay alive and unchanged until
        // execv. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, argv.data());
        // _exit and not exit: the child holds a copy of the parent's unflushed stdio buffers, and
        // exit would print them a second time.
        _exit(127);
    }
    // The parent must give up its write end. Otherwise the read below would see no end of file
    // when ncsim dies early, and the loop would sit out its five-second poll.
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 5000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    n.slave = line;
    return n;
}

// Waits (bounded) for ncsim to end and reads its figures.
std::map<std::string, double> finish_ncsim(Ncsim& n) {
    int status = 0;
    for (int i = 0; i < 12000; ++i) {  // two minutes at most
        if (waitpid(n.pid, &status, WNOHANG) == n.pid) {
            n.pid = -1;
            break;
        }
        usleep(10000);
    }
    // The pid is still set only if the loop above ran out of tries (12000 of 10 ms each). The
    // blocking waitpid after the signal leaves no zombie behind.
    if (n.pid > 0) {
        kill(n.pid, SIGTERM);
        waitpid(n.pid, &status, 0);
        n.pid = -1;
    }
    // Read after the child is gone, so the report is no longer being written.
    return read_figures(n.report);
}

// The result of one sender run: ncsim's figures by name, and the sender's own processor time.
// print_row shows a run as failed if ok is false or the map is empty.
struct Run {
    std::map<std::string, double> nc;
    double cpu_per_char_us = 0;
    bool ok = false;
};

// The station's way: the driver, byte by byte, heeding XOFF.
Run station_run(const fs::path& dir, long baud, const std::string& text, int buffer, double rate,
                const char* framing = "7E1") {
    Run run;
    Ncsim n = start_ncsim(dir, baud, buffer, rate, framing);
    if (n.slave.empty()) return run;
    pc_install_host(&bench_host);
    pc_power_on();
    SerialLine* line = tty_line_create(n.slave.c_str());
    uart_attach_line(1, line);
    serial_close();
    uint16_t base = com_base_port(1);
    // Only the first character of the framing is looked at. "8N1" gives 8 data bits and parity
    // code 0, "7E1" gives 7 data bits and parity code 2 (even), both with one stop bit.
    const bool eight = framing[0] == '8';
    serial_open(base, baud_divisor(int16_t(baud)), line_control_byte(eight ? 8 : 7, 1, eight ? 0 : 2));
    if (serial_line_state() != LINE_OK) {
        fprintf(stderr, "serial bench: %s\n", serial_line_reason());
    } else {
        double cpu0 = self_cpu_s();
        // One limit of 120 s, counted from here, covers both the waits for XON and the final
        // drain, so a silent ncsim can't hang the bench in either.
        int64_t limit = host_monotonic_us() + 120000000;
        for (unsigned char b : text) {
            // The line is polled once before each byte. After an XOFF, whatever arrives other than
            // XON is read and dropped. If the time limit passes first, sending goes on without the
            // XON.
            if ((serial_poll() & 0xFF) == XOFF)
                while ((serial_poll() & 0xFF) != XON && host_monotonic_us() < limit) pc_idle(INT64_MAX);
            serial_send(b);
        }
        // TEMT is set when both the holding register and the shift register are empty. Waiting for
        // it keeps the last characters from being cut off by the close, and keeps their cost
        // inside the measurement.
        while (!(pc_inb(base + UART_LSR) & UART_LSR_TEMT) && host_monotonic_us() < limit) {
        }
        run.cpu_per_char_us = (self_cpu_s() - cpu0) * 1e6 / double(text.size());
        run.ok = true;
    }
    serial_close();
    // The line is detached before it is destroyed, so COM1 is not left pointing at a freed object.
    // finish_ncsim comes last because ncsim was started to exit on hangup, which needs this side
    // closed first.
    uart_attach_line(1, nullptr);
    line->ops->destroy(line);
    run.nc = finish_ncsim(n);
    return run;
}

// The shell's way: cat into the slave, the kernel's ixon obeying XOFF.
Run cat_run(const fs::path& dir, long baud, const std::string& text, int buffer, double rate,
            const char* framing = "7E1") {
    Run run;
    fs::path file = dir / "program.nc";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before cat opens it.
    std::ofstream(file, std::ios::binary) << text;
    Ncsim n = start_ncsim(dir, baud, buffer, rate, framing);
    if (n.slave.empty()) return run;
    int fd = open(n.slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    // cfmakeraw clears IXON, so the flag has to be set after it. Raw mode also turns off output
    // processing, which could otherwise send each newline as CR LF and change the byte count.
    cfmakeraw(&t);
    t.c_iflag |= IXON;
    tcsetattr(fd, TCSANOW, &t);
    double cpu0 = children_cpu_s();
    pid_t cat = fork();
    if (cat == 0) {
        dup2(fd, 1);
        close(fd);
        execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While this process held the slave open, the end of cat would not be a hangup for ncsim, and
    // finish_ncsim would wait for nothing.
    close(fd);
    int status = 0;
    waitpid(cat, &status, 0);
    // Taken before finish_ncsim, because ncsim is a child of this process too. The figure includes
    // cat's start-up, spread over the characters of the text.
    run.cpu_per_char_us = (children_cpu_s() - cpu0) * 1e6 / double(text.size());
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.nc = finish_ncsim(n);
    return run;
}

void print_row(const char* sender, const char* flow, long baud, const Run& r) {
    // Both framings take ten bits a character: 1 start + 7 data + 1 parity + 1 stop, or 1 + 8 + 0
    // + 1. At 9600 baud that makes 1041.7 us.
    double ct_us = 10.0 * 1e6 / double(baud);
    if (!r.ok || r.nc.empty()) {
        printf("  %-22s %-12s  (run failed)\n", sender, flow);
        return;
    }
    // A figure missing from the report prints as 0, so a 0 in the table can also mean that ncsim
    // did not name it.
    auto f = [&](const char* k) { return r.nc.count(k) ? r.nc.at(k) : 0.0; };
    printf("  %-22s %-12s %7.0f %8.4f %6.0f %7.0f %7.0f %8.2f %7.0f %8.2f %7.4f\n", sender, flow, f("bytes"),
           f("throughput"), f("xoffs"), f("overshoot_max"), f("overshoot_raw_max"), f("overshoot_mean"),
           f("overruns"), r.cpu_per_char_us, r.cpu_per_char_us / ct_us);
}

}  // namespace

void run_fast_pty_rows() {
    char tmpl[] = "/tmp/veldar-lines-pty-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("lines bench");
        return;
    }
    fs::path dir = tmpl;
    printf("\nlines: the UART driver to ncsim over a pty, 8N1, the host sleeping until the next character as the\n"
           "station's does\n");
    printf("  %-8s %-12s %7s %8s %6s %7s %8s %8s %9s\n", "baud", "flow control", "bytes", "util", "XOFFs", "ovs max",
           "ovs mean", "sent max", "sent mean");
    idle_sleeps = true;
    // As the station's host does: its sleeps end on time, not up to the
    // kernel's default 50 us late.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // 1 ns is the smallest setting, as 0 would bring back the default. Children inherit the value
    // through fork and exec, so each ncsim started below runs with it too.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (long baud : {38400L, 115200L}) {
        const double cps = double(baud) / 10.0;
        const struct {
            const char* flow;
            int buffer;
            // A rate of 0 means no --rate option. Otherwise 60% of the line: at 38400 baud 3840
            // characters arrive per second and 2304 are worked off, so the 256-byte buffer gains
            // 1536 a second and flow control has to step in.
            double rate;
        } runs[] = {{"idle", 1 << 20, 0}, {"XOFF 192/64", 256, cps * 0.6}};
        for (const auto& r : runs) {
            Run run = station_run(dir, baud, bench_program_lf(size_t(cps * 3)), r.buffer, r.rate, "8N1");
            auto f = [&](const char* k) { return run.nc.count(k) ? run.nc.at(k) : 0.0; };
            if (!run.ok || run.nc.empty()) {
                printf("  %-8ld %-12s  (run failed)\n", baud, r.flow);
                continue;
            }
            printf("  %-8ld %-12s %7.0f %8.4f %6.0f %7.0f %8.2f %8.0f %9.2f\n", baud, r.flow, f("bytes"),
                   f("throughput"), f("xoffs"), f("overshoot_max"), f("overshoot_mean"), f("sent_after_max"),
                   f("sent_after_mean"));
            fflush(stdout);
        }
    }
    if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    printf("  util: bytes x character time / span at ncsim; ovs: characters that reached ncsim after its XOFF,\n"
           "  less those the wire brought while ncsim itself was late with it; sent: of those, the ones the station\n"
           "  wrote after the XOFF went (not yet waiting for ncsim when it sent it): the two in the UART, and\n"
           "  whatever the station's own wake-up latency added\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Sends text through an RFC 2217 line with the same XOFF loop as station_run, but measures nothing
// and always uses 7E1. It changes the timer slack, the installed host and idle_sleeps without
// restoring them, so it belongs in a process of its own.
bool run_rfc2217_sender(const char* spec, long baud, const std::string& text) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // as the station's host; this is a child of its own
    pc_install_host(&bench_host);
    idle_sleeps = true;
    pc_power_on();
    SerialLine* line = rfc2217_line_create(spec);
    uart_attach_line(1, line);
    const uint16_t base = com_base_port(1);
    serial_open(base, baud_divisor(int16_t(baud)), line_control_byte(7, 1, 2));
    // Taken once, right after opening, and returned as the result. If it is false, both loops
    // below are skipped and control falls through to the same clean-up.
    const bool ok = serial_line_state() == LINE_OK;
    if (!ok) fprintf(stderr, "lines bench: %s\n", serial_line_reason());
    int64_t limit = host_monotonic_us() + 120000000;
    for (size_t i = 0; ok && i < text.size(); ++i) {
        if ((serial_poll() & 0xFF) == XOFF)
            while ((serial_poll() & 0xFF) != XON && host_monotonic_us() < limit) pc_idle(INT64_MAX);
        serial_send(uint8_t(text[i]));
    }
    while (ok && !(pc_inb(base + UART_LSR) & UART_LSR_TEMT) && host_monotonic_us() < limit) {
    }
    serial_close();
    uart_attach_line(1, nullptr);
    line->ops->destroy(line);
    return ok;
}

// For each rate, three senders run with flow control idle and then again with it engaged. The runs
// follow one another, since each waits for its ncsim to end before the next reuses the folder's
// files.
void run_serial_bench() {
    char tmpl[] = "/tmp/veldar-serial-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("serial bench");
        return;
    }
    fs::path dir = tmpl;
    printf("\nSerial link: the UART driver to ncsim over a pty, beside cat with kernel ixon\n");
    printf("  %-22s %-12s %7s %8s %6s %7s %7s %8s %7s %8s %7s\n", "sender", "flow control", "bytes", "util",
           "XOFFs", "ovs max", "ovs raw", "ovs mean", "overrun", "cpu us/c", "cpu/ct");
    const struct {
        long baud;
        const char* framing;
    } rates[] = {{9600, "7E1"}, {19200, "7E1"}, {38400, "8N1"}, {115200, "8N1"}};
    for (const auto& r : rates) {
        const long baud = r.baud;
        const char* framing = r.framing;
        double cps = double(baud) / 10.0;
        // Three seconds of line time: 960 characters a second at 9600 baud ask for 2880 bytes,
        // 11520 at 115200 for 34560.
        std::string idle_text = bench_program_lf(size_t(cps * 3));
        std::string flow_text = bench_program_lf(size_t(cps * 3));
        // A fixed size, unlike the two above: 12.5 s of line time at 9600 baud, but about 1 s at
        // 115200.
        std::string cat_flow_text = bench_program_lf(12000);
        printf(" %ld baud %s (character time %.1f us)\n", baud, framing, 10.0 * 1e6 / double(baud));
        // Flow control idle: a buffer bigger than the program, worked off at once.
        idle_sleeps = false;
        print_row("driver, yielding host", "idle", baud, station_run(dir, baud, idle_text, 1 << 20, 0, framing));
        // bench_idle_poll reads this switch while the driver runs, so it must be set before
        // station_run. The cat rows do not depend on it.
        idle_sleeps = true;
        print_row("driver, sleeping host", "idle", baud, station_run(dir, baud, idle_text, 1 << 20, 0, framing));
        print_row("cat, kernel ixon", "idle", baud, cat_run(dir, baud, idle_text, 1 << 20, 0, framing));
        // Flow control engaged: 256-byte buffer worked off at 60% of the line rate.
        idle_sleeps = false;
        print_row("driver, yielding host", "XOFF 192/64", baud,
                  station_run(dir, baud, flow_text, 256, cps * 0.6, framing));
        idle_sleeps = true;
        print_row("driver, sleeping host", "XOFF 192/64", baud,
                  station_run(dir, baud, flow_text, 256, cps * 0.6, framing));
        print_row("cat, kernel ixon", "XOFF 192/64", baud, cat_run(dir, baud, cat_flow_text, 256, cps * 0.6, framing));
    }
    printf("  util: bytes x character time / span at ncsim; ovs: bytes after an XOFF (raw: with what the wire\n"
           "  brought while ncsim itself was late with it); cpu/ct: the sender's CPU per character over the\n"
           "  character time\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
