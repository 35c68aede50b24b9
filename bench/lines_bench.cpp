// Lines benchmark: the line use and XOFF overshoot at 38400 and 115200 8N1
// over a pty against ncsim; how fast a hardware handshake stops the sending, on the
// test host (the transfer engine under RTS/CTS, the NC dropping CTS again and
// again), and the XOFF overshoot through ser2net in telnet/RFC 2217 mode on
// loopback, with its character delay off and on (ncsim on a pty behind it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "bench.h"
#include "config/settings.h"
#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/serial_line.h"
#include "port_support.h"
#include "screens/frame.h"
#include "ser2net_support.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- CTS drop, test host

// Every 200th character the NC drops CTS for 20 ms; counted: the characters
// that still arrive after the drop, in a forked child so that the station's
// state stays its own.
void cts_drop_bench(const fs::path& dir) {
    std::printf("\nlines: RTS/CTS on the test host, CTS dropped every 200 characters for 20 ms\n");
    std::printf("  %-8s %-6s %6s %10s %10s\n", "baud", "frame", "drops", "after max", "after mean");
    std::fflush(stdout);
    const struct {
        long baud;
        const char* framing;
        int data, parity;
    } rates[] = {{9600, "7E1", 7, 2}, {38400, "8N1", 8, 0}, {115200, "8N1", 8, 0}};
    for (const auto& r : rates) {
        pid_t pid = fork();
        if (pid == 0) {
            fs::path work = dir / ("cts" + std::to_string(r.baud));
            fs::create_directories(work);
            if (chdir(work.c_str()) != 0) _exit(1);
            std::ofstream("bench.nc", std::ios::binary) << bench_program_lf(20000);
            std::ofstream("veldar.ini") << "NC1COMM=1\nNC1BAUD=" << r.baud << "\nNC1DATA=" << r.data
                                        << "\nNC1PARITY=" << r.parity
                                        << "\nNC1HANDSHAKE=1\nSOUND=0\nERRLEVEL=1\nNC1NAME=Mill\n";
            test_host_install();
            reset_station_state();
            TestNc* nc = test_nc_attach(1);
            test_nc_set_modem(nc, LINE_CTS | LINE_DSR | LINE_DCD);
            std::vector<int64_t> drops_us;
            test_nc_on_receive(nc, [&drops_us](TestNc* n, uint8_t, size_t index) {
                if (index % 200 != 199) return;
                drops_us.push_back(test_host_now_us());
                test_nc_set_modem(n, LINE_DSR | LINE_DCD);
                test_nc_set_modem(n, LINE_CTS | LINE_DSR | LINE_DCD, test_host_now_ms() + 20);
            });
            load_settings();
            draw_frame();
            selected_part = "1:BENCH";
            std::strcpy(program_path, "bench.nc");
            transfer_program();
            const auto& times = test_nc_receive_times_us(nc);
            long max = 0;
            double total = 0;
            for (int64_t drop : drops_us) {
                long after = 0;
                for (int64_t t : times)
                    if (t > drop && t < drop + 20000) ++after;
                if (after > max) max = after;
                total += double(after);
            }
            std::printf("  %-8ld %-6s %6zu %10ld %10.2f\n", r.baud, r.framing, drops_us.size(), max,
                        drops_us.empty() ? 0.0 : total / double(drops_us.size()));
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::printf("  after: characters that ended on the wire after CTS dropped (the one then on the wire included)\n");
}

// ---------------------------------------------------------------- ser2net, RFC 2217

pid_t spawn(const std::vector<std::string>& args, int* stdout_fd) {
    int out[2] = {-1, -1};
    if (stdout_fd && pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(stdout_fd ? out[1] : null, 1);
        dup2(null, 2);
        if (stdout_fd) {
            close(out[0]);
            close(out[1]);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (stdout_fd) {
        close(out[1]);
        *stdout_fd = out[0];
    }
    return pid;
}

// The real station (the built binary would need a terminal): the driver and
// engine's way of sending, byte by byte with the XOFF check, through the
// RFC 2217 line, as serial_bench does over a pty.
std::map<std::string, double> ser2net_run(const fs::path& dir, bool chardelay, long baud) {
    const fs::path report = dir / (chardelay ? "report-on.txt" : "report-off.txt");
    int ncsim_out = -1;
    pid_t ncsim = spawn({NCSIM_BINARY, "--pty", "--baud", std::to_string(baud), "--framing", "7E1", "--buffer",
                         "256", "--rate", std::to_string(baud / 10 * 6 / 10), "--report", report.string(),
                         "--exit-on-hangup", "--idle-timeout", "20", "--quiet"},
                        &ncsim_out);
    std::string slave;
    char c;
    pollfd p{ncsim_out, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(ncsim_out, &c, 1) == 1 && c != '\n') slave += c;
    close(ncsim_out);
    Ser2net server;
    std::map<std::string, double> figures;
    if (!slave.empty() && server.start(slave, "telnet(rfc2217),tcp", 0, chardelay)) {
        // The station's side in a child: its own emulated PC on the real clock.
        pid_t station = fork();
        if (station == 0) {
            const std::string spec = "rfc2217:127.0.0.1:" + std::to_string(server.port);
            _exit(run_rfc2217_sender(spec.c_str(), baud, bench_program_lf(size_t(baud / 10 * 4))) ? 0 : 1);
        }
        waitpid(station, nullptr, 0);
    }
    server.stop();
    // ncsim ends on the hang-up that ser2net's end gives its pty.
    for (int i = 0; i < 500 && waitpid(ncsim, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    stop_child(ncsim);
    figures = read_figures(report);
    return figures;
}

void ser2net_bench(const fs::path& dir) {
    std::printf("\nlines: XOFF overshoot through ser2net, telnet/RFC 2217 on loopback, 19200 7E1, ncsim on a pty\n");
    if (access(SER2NET, X_OK) != 0) {
        std::printf("  skipped: ser2net is not installed (Debian package ser2net)\n");
        return;
    }
    std::printf("  %-16s %7s %6s %8s %8s %8s %8s %9s\n", "chardelay", "bytes", "XOFFs", "ovs max", "ovs raw",
                "ovs mean", "sent max", "sent mean");
    for (bool chardelay : {false, true}) {
        auto f = ser2net_run(dir, chardelay, 19200);
        auto v = [&f](const char* k) { return f.count(k) ? f.at(k) : 0.0; };
        if (f.empty()) {
            std::printf("  %-16s (run failed)\n", chardelay ? "on (default)" : "off");
            continue;
        }
        std::printf("  %-16s %7.0f %6.0f %8.0f %8.0f %8.2f %8.0f %9.2f\n", chardelay ? "on (default)" : "off",
                    v("bytes"), v("xoffs"), v("overshoot_max"), v("overshoot_raw_max"), v("overshoot_mean"),
                    v("sent_after_max"), v("sent_after_mean"));
    }
    std::printf("  ovs: characters that reached ncsim after its XOFF (raw: with what the wire brought while\n"
                "  ncsim itself was late with it); sent: those not yet waiting for ncsim when it sent the XOFF\n");
    std::fflush(stdout);
}

}  // namespace

void run_lines_bench() {
    char tmpl[] = "/tmp/veldar-lines-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::printf("\nlines: no scratch folder: %s\n", std::strerror(errno));
        return;
    }
    const fs::path dir = tmpl;
    // VELDAR_BENCH_LINES=115200: the real station's rows at 115200 alone.
    const char* only = std::getenv("VELDAR_BENCH_LINES");
    const bool fast_only = only && std::strcmp(only, "115200") == 0;
    if (!fast_only) run_fast_pty_rows();
    run_fast_line_rows();
    if (fast_only) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return;
    }
    cts_drop_bench(dir);
    ser2net_bench(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
