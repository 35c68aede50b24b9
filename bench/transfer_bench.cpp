// The transfer engine sending a whole program file (1 MB unless
// VELDAR_BENCH_TRANSFER_KB says otherwise) to ncsim over a pty at 9600 and
// 19200 7E1, the station's echo shown in a real terminal: line utilisation
// with an NC that takes every byte at once, XOFF overshoot with an NC that
// works its buffer off at 0.8 of the line rate (so flow control engages
// hundreds of times), and processor time per character; beside each, the
// same bytes sent by `cat` into the pty slave with the kernel's ixon. First
// the engine's own work per character on the virtual clock, where no wait
// for the line costs anything.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "pc/host/linux_host.h"
#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/host/host_lines.h"
#include "screens/frame.h"
#include "station/station.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

long bench_bytes() {
    const char* kb = std::getenv("VELDAR_BENCH_TRANSFER_KB");
    long n = kb ? std::atol(kb) : 1024;
    return (n > 0 ? n : 1024) * 1024;
}

// What the engine puts on the line for that file: CR and '%' stay home,
// one '%' at the end.
std::string line_bytes(const std::string& file) {
    std::string out;
    for (char c : file)
        if (c != '\r' && c != '%') out += c;
    return out + "%";
}

// ---------------------------------------------------------------- virtual clock

// The engine's own work per character: file, flow-control check, send and
// echo into video memory, on the test host where the line costs no waiting.
void engine_work_bench(const fs::path& dir, long size) {
    std::printf("\ntransfer: the engine's work per character on the virtual clock (%ld KB, 19200 7E1)\n",
                size / 1024);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        fs::path work = dir / "virtual";
        fs::create_directories(work);
        if (chdir(work.c_str()) != 0) _exit(1);
        std::ofstream("bench.nc", std::ios::binary) << bench_program_dos(size);
        std::ofstream("veldar.ini") << "NC1COMM=1\nNC1BAUD=19200\nSOUND=0\nERRLEVEL=1\nNC1NAME=Mill\n";
        test_host_install();
        reset_station_state();
        test_host_set_time_limit_ms(int64_t(24) * 3600 * 1000);
        TestNc* nc = test_nc_attach(1);
        load_settings();
        draw_frame();
        selected_part = "1:BENCH";
        std::strcpy(program_path, "bench.nc");
        double cpu0 = self_cpu_s();
        transfer_program();
        double cpu = self_cpu_s() - cpu0;
        size_t sent = test_nc_received(nc).size();
        double line_s = double(test_host_now_ms()) / 1000.0;
        std::printf("  %zu characters, %.1f s of line time in %.2f s of processor time\n", sent, line_s, cpu);
        std::printf("  %.2f us per character (test host included); a character at 19200 7E1 is 520.83 us: %.4f of it\n",
                    cpu / double(sent) * 1e6, cpu / double(sent) / 520.83e-6);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// ---------------------------------------------------------------- over a pty

struct Job {
    const char* sender;  // "station", "cat", or "hold" (the station, with the bench as an NC that holds XOFF)
    long baud;
    bool slow_nc;  // ncsim works its buffer off at 0.8 of the line rate
    fs::path dir;
    pid_t pid = -1;
    double started = 0;
    double limit_s = 0;
};

// Starts ncsim on a new pty; returns its pid and the slave's path.
pid_t start_ncsim(const Job& job, std::string* slave) {
    int out[2];
    if (pipe(out) != 0) return -1;
    std::string baud = std::to_string(job.baud);
    std::string rate = std::to_string(job.baud / 10 * 8 / 10);  // 10 bits a character at 7E1
    std::string report = (job.dir / "ncsim.txt").string();
    std::string log = (job.dir / "ncsim.log").string();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        std::vector<const char*> argv = {"ncsim", "--pty", "--baud", baud.c_str(), "--framing", "7E1",
                                         "--programs", "1", "--idle-timeout", "60", "--parent-death",
                                         "--report", report.c_str()};
        if (job.slow_nc) {
            argv.push_back("--rate");
            argv.push_back(rate.c_str());
        }
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    std::string path;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        path += c;
    }
    close(out[0]);
    *slave = path;
    return pid;
}

// In the station's own process: the Linux host on the pty that forkpty gave
// it, COM1 on ncsim's slave, one transfer, its figures to station.txt.
[[noreturn]] void station_process(const Job& job, const std::string& slave) {
    if (chdir(job.dir.c_str()) != 0) _exit(1);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("VELDAR_SOUND", "none", 1);
    setenv("VELDAR_COM1", slave.c_str(), 1);
    for (const char* v : {"VELDAR_COM2", "VELDAR_COM3", "VELDAR_COM4"}) setenv(v, "none", 1);
    linux_host_install();
    pc_reset();
    reset_station_state();
    host_lines_from_environment();
    load_settings();
    draw_frame();
    selected_part = "1:BENCH";
    std::strcpy(program_path, "bench.nc");
    double cpu0 = self_cpu_s(), wall0 = wall_s();
    transfer_program();
    double cpu = self_cpu_s() - cpu0, wall = wall_s() - wall0;
    std::ofstream("station.txt") << "cpu=" << cpu << "\nwall=" << wall << "\n";
    // The station would go back to its menu here, and its UART would send
    // the closing '%' still waiting in the holding register meanwhile.
    pause_ms(200);
    pc_exit(0, nullptr);
}

// Reads the terminal until the station ends (or its time is up).
void drain_terminal(int master, pid_t station, double deadline) {
    char buf[65536];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0) {
            // The slave side is gone: the station is ending.
            if (waitpid(station, nullptr, 0) == station) return;
        }
        if (waitpid(station, nullptr, WNOHANG) == station) return;
        if (wall_s() > deadline) {
            kill(station, SIGKILL);
            waitpid(station, nullptr, 0);
            return;
        }
    }
}

// Reads what is there on a descriptor without waiting; counts the bytes and
// notes a '%' (the program's end). False once the other side is gone.
bool take(int fd, long* bytes, bool* percent) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            *bytes += n;
            if (percent && std::memchr(buf, '%', size_t(n))) *percent = true;
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// The bench is the NC: after some bytes it sends XOFF, lets the line settle,
// measures the station's processor share over HOLD_S seconds of silence,
// then sends XON and takes the rest.
constexpr double HOLD_S = 5.0;

void hold_job(const Job& job, const std::string& file, std::ofstream& result, double deadline) {
    int line = -1, slave = -1;
    char name[128];
    if (openpty(&line, &slave, name, nullptr, nullptr) != 0) {
        result << "error=no pty for the line\n";
        return;
    }
    fcntl(line, F_SETFL, fcntl(line, F_GETFL) | O_NONBLOCK);
    std::ofstream(job.dir / "bench.nc", std::ios::binary) << file;
    std::ofstream(job.dir / "veldar.ini") << "NC1COMM=1\nNC1BAUD=" << job.baud
                                          << "\nNC1DATA=7\nNC1STOP=1\nNC1PARITY=2\nNC1NAME=Mill\n"
                                             "SOUND=0\nERRLEVEL=1\nTRANSFERTIMEOUT=60\nKEYTIMEOUT=1\n";
    int master = -1;
    winsize ws{25, 80, 0, 0};
    pid_t station = forkpty(&master, nullptr, nullptr, &ws);
    if (station == 0) station_process(job, name);
    if (station < 0) {
        result << "error=no pty for the terminal\n";
        return;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const uint8_t XOFF = 19, XON = 17;
    long got = 0, screen = 0, overshoot = 0;
    bool end = false;
    // 0 sending, 1 XOFF sent and settling, 2 held and measured, 3 XON sent
    int phase = 0;
    double phase_at = 0, cpu0 = 0;
    double share = -1;
    while (wall_s() < deadline && !(phase == 3 && end)) {
        pollfd p[2] = {{line, POLLIN, 0}, {master, POLLIN, 0}};
        poll(p, 2, 20);
        long before = got;
        take(line, &got, &end);
        if (!take(master, &screen, nullptr) && waitpid(station, nullptr, WNOHANG) == station) break;
        if (phase == 1 || phase == 2) overshoot += got - before;
        if (phase == 0 && got >= 300) {
            if (write(line, &XOFF, 1) != 1) break;
            phase = 1;
            phase_at = wall_s();
            overshoot = 0;
        } else if (phase == 1 && wall_s() - phase_at >= 1.0) {
            phase = 2;
            phase_at = wall_s();
            cpu0 = bench_process_cpu_s(station);
        } else if (phase == 2 && wall_s() - phase_at >= HOLD_S) {
            share = (bench_process_cpu_s(station) - cpu0) / (wall_s() - phase_at);
            if (write(line, &XON, 1) != 1) break;
            phase = 3;
        }
    }
    drain_terminal(master, station, deadline);
    close(master);
    close(line);
    close(slave);
    if (share < 0) result << "error=the station did not hold and go on\n";
    else result << "held_share=" << share << "\nheld_overshoot=" << overshoot << "\nbytes=" << got << "\n";
}

// The least a sender that paces the line itself can cost: one byte written
// to a pty at each character's deadline and a sleep until the next, waking
// early for input as the station does, nothing else. The station's figure
// beside it shows what our own work adds to that.
void bare_job(const Job& job, long characters, std::ofstream& result) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        result << "error=no pty\n";
        return;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    pid_t reader = fork();
    if (reader == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
        _exit(0);
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int64_t ct_ns = int64_t(1e10 / double(job.baud));  // 10 bits a character at 7E1
    double cpu0 = self_cpu_s();
    int64_t due = monotonic_ns();
    for (long i = 0; i < characters; ++i) {
        char c = char('0' + i % 10);
        if (write(slave, &c, 1) != 1) break;
        due += ct_ns;
        int64_t wait = due - monotonic_ns();
        timespec ts{0, long(wait > 0 ? wait : 0)};
        pollfd p{slave, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
    }
    result << "cpu=" << self_cpu_s() - cpu0 << "\nbytes=" << characters << "\n";
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
}

[[noreturn]] void job_process(const Job& job, const std::string& file) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const double deadline = wall_s() + job.limit_s;
    std::ofstream result(job.dir / "result.txt");
    if (std::strcmp(job.sender, "bare") == 0) {
        bare_job(job, long(line_bytes(file).size()), result);
        result.close();
        _exit(0);
    }
    if (std::strcmp(job.sender, "hold") == 0) {
        hold_job(job, file, result, deadline);
        result.close();
        _exit(0);
    }
    std::string slave;
    pid_t ncsim = start_ncsim(job, &slave);
    if (ncsim < 0 || slave.empty()) {
        result << "error=ncsim made no pty\n";
        _exit(1);
    }
    if (std::strcmp(job.sender, "station") == 0) {
        std::ofstream(job.dir / "bench.nc", std::ios::binary) << file;
        std::ofstream(job.dir / "veldar.ini") << "NC1COMM=1\nNC1BAUD=" << job.baud
                                              << "\nNC1DATA=7\nNC1STOP=1\nNC1PARITY=2\nNC1NAME=Mill\n"
                                                 "SOUND=0\nERRLEVEL=1\nTRANSFERTIMEOUT=60\nKEYTIMEOUT=1\n";
        int master = -1;
        winsize ws{25, 80, 0, 0};
        pid_t station = forkpty(&master, nullptr, nullptr, &ws);
        if (station == 0) station_process(job, slave);
        if (station < 0) {
            result << "error=no pty for the terminal\n";
            _exit(1);
        }
        drain_terminal(master, station, deadline);
        close(master);
        auto keys = read_keys(job.dir / "station.txt");
        result << "cpu=" << key_number(keys, "cpu") << "\n";
    } else {
        std::ofstream(job.dir / "cat.nc", std::ios::binary) << line_bytes(file);
        pid_t cat = fork();
        if (cat == 0) {
            int fd = open(slave.c_str(), O_WRONLY | O_NOCTTY);
            termios t{};
            if (fd < 0 || tcgetattr(fd, &t) != 0) _exit(126);
            // The kernel's own flow control, bytes as they are.
            t.c_iflag |= IXON;
            t.c_iflag &= ~tcflag_t(IXANY);
            t.c_oflag &= ~tcflag_t(OPOST);
            tcsetattr(fd, TCSANOW, &t);
            dup2(fd, 1);
            close(fd);
            std::string input = (job.dir / "cat.nc").string();
            execlp("cat", "cat", input.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage r{};
        while (wait4(cat, &status, WNOHANG, &r) == 0) {
            if (wall_s() > deadline) {
                kill(cat, SIGKILL);
                wait4(cat, &status, 0, &r);
                break;
            }
            usleep(100000);
        }
        result << "cpu=" << rusage_cpu_s(r) << "\n";
    }
    // ncsim ends on the closing '%'; give it a moment for a lost tail.
    double stop = wall_s() + 10;
    while (waitpid(ncsim, nullptr, WNOHANG) == 0) {
        if (wall_s() > stop) {
            kill(ncsim, SIGTERM);
            waitpid(ncsim, nullptr, 0);
            break;
        }
        usleep(50000);
    }
    result.close();
    _exit(0);
}

void print_job(const Job& job, long expected_bytes) {
    auto r = read_keys(job.dir / "result.txt");
    auto n = read_keys(job.dir / "ncsim.txt");
    std::printf("  %-7s %5ld 7E1  %s", job.sender, job.baud, job.slow_nc ? "NC at 0.8 " : "NC at once");
    if (r.count("error")) {
        std::printf("  %s\n", r["error"].c_str());
        return;
    }
    const double bytes = key_number(n, "bytes");
    const double cpu = key_number(r, "cpu");
    const double char_us = 1e7 / double(job.baud);
    std::printf("  %8.0f/%ld bytes, %.0f program  throughput %.4f  XOFF %4.0f  overshoot max %5.0f mean %8.2f  overruns %5.0f"
                "  cpu %7.2f us/char (%.3f of a character)\n",
                bytes, expected_bytes, key_number(n, "programs"), key_number(n, "throughput"), key_number(n, "xoffs"),
                key_number(n, "overshoot_max"), key_number(n, "overshoot_mean"), key_number(n, "overruns"),
                bytes > 0 ? cpu / bytes * 1e6 : -1, bytes > 0 ? cpu / bytes * 1e6 / char_us : -1);
}

void pty_bench(const fs::path& dir, long size) {
    const std::string file = bench_program_dos(size);
    const long on_line = long(line_bytes(file).size());
    std::vector<Job> jobs;
    for (long baud : {9600L, 19200L})
        for (bool slow : {true, false})
            for (const char* sender : {"station", "cat"}) jobs.push_back({sender, baud, slow, {}});
    // The longest first, as many at once as the processors allow.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    size_t at_once = size_t(std::clamp(cores / 2, 1L, 8L));
    double total_line_s = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        j.dir = dir / (std::string(j.sender) + "-" + std::to_string(j.baud) + (j.slow_nc ? "-slow" : "-fast"));
        fs::create_directories(j.dir);
        double line_s = double(on_line) * 10.0 / double(j.baud) / (j.slow_nc ? 0.8 : 1.0);
        j.limit_s = line_s * 1.5 + 60;
        total_line_s += line_s;
    }
    std::printf("\ntransfer: %ld KB (%ld characters on the line) to ncsim over a pty, %zu runs of %.0f s line time "
                "in all, %zu at once\n",
                size / 1024, on_line, jobs.size(), total_line_s, at_once);
    std::printf("  (throughput: characters per character time, at most 0.8 where flow control holds the NC's pace;\n"
                "   overshoot: what ncsim took after its XOFF, pty latency included; VELDAR_BENCH_TRANSFER_KB\n"
                "   sets the size, the runs take the line time above divided by the runs at once)\n");
    std::fflush(stdout);

    size_t next = 0, running = 0, done = 0;
    while (done < jobs.size()) {
        while (running < at_once && next < jobs.size()) {
            Job& j = jobs[next++];
            std::fflush(stdout);
            j.pid = fork();
            if (j.pid == 0) job_process(j, file);
            j.started = wall_s();
            ++running;
        }
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        for (Job& j : jobs)
            if (j.pid == ended && ended > 0) {
                j.pid = -1;
                --running;
                ++done;
                print_job(j, on_line);
                std::fflush(stdout);
            }
        if (ended < 0) break;
    }
}

// The three figures of a line's cost in one short run, side by side at
// 19200 7E1: processor time per character sent (NC at once, and NC at 0.8
// with flow control engaged), the processor share while an XOFF is held,
// the XOFF overshoot and the line use; beside them, the processor time of a
// bare sender that does nothing but pace a pty, the least any sender that
// wakes for each character pays on this machine.
void cost_bench(const fs::path& dir) {
    const long size = 64 * 1024;
    const std::string file = bench_program_dos(size);
    const long on_line = long(line_bytes(file).size());
    std::vector<Job> jobs = {{"station", 19200, false, {}},
                             {"station", 19200, true, {}},
                             {"hold", 19200, false, {}},
                             {"bare", 19200, false, {}}};
    const char* names[] = {"fast", "slow", "hold", "bare"};
    std::printf("\ncost: the station sending %ld KB at 19200 7E1 over a pty, four runs at once (about a minute)\n",
                size / 1024);
    std::fflush(stdout);
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        j.dir = dir / (std::string("cost-") + names[i]);
        fs::create_directories(j.dir);
        j.limit_s = double(on_line) * 10.0 / 19200.0 / 0.8 * 1.5 + 60;
        std::fflush(stdout);
        j.pid = fork();
        if (j.pid == 0) job_process(j, i == 2 ? bench_program_dos(4096) : file);
    }
    for (Job& j : jobs) waitpid(j.pid, nullptr, 0);
    for (size_t i = 0; i < 2; ++i) print_job(jobs[i], on_line);
    auto fast = read_keys(jobs[0].dir / "ncsim.txt"), slow = read_keys(jobs[1].dir / "ncsim.txt");
    auto fast_r = read_keys(jobs[0].dir / "result.txt"), slow_r = read_keys(jobs[1].dir / "result.txt");
    auto hold = read_keys(jobs[2].dir / "result.txt");
    auto bare = read_keys(jobs[3].dir / "result.txt");
    auto per_char = [](std::map<std::string, std::string>& r, std::map<std::string, std::string>& n) {
        double bytes = key_number(n, "bytes");
        return bytes > 0 ? key_number(r, "cpu") / bytes * 1e6 : -1;
    };
    std::printf("  processor time per character sent: %.2f us (NC at once), %.2f us (NC at 0.8)\n",
                per_char(fast_r, fast), per_char(slow_r, slow));
    const double floor_us = per_char(bare, bare);
    if (bare.count("error") || floor_us <= 0)
        std::printf("  a bare sender: %s\n", bare.count("error") ? bare["error"].c_str() : "no figure");
    else
        std::printf("  a bare sender (a byte written at each deadline, a sleep in between): %.2f us per character;"
                    " the station %.2f times that\n",
                    floor_us, per_char(fast_r, fast) / floor_us);
    if (hold.count("error"))
        std::printf("  XOFF held: %s\n", hold["error"].c_str());
    else
        std::printf("  while an XOFF is held: %.2f%% of a core over %.0f s (%.0f characters after the XOFF)\n",
                    100.0 * key_number(hold, "held_share"), HOLD_S, key_number(hold, "held_overshoot"));
    // What ncsim had in the kernel or in hand when its XOFF went was sent
    // before it; as ncsim dates the wire it may still count as after.
    std::printf("  XOFF overshoot: at most %.0f characters sent after the XOFF went (NC at 0.8; %.0f as ncsim dates"
                " the wire); line use %.4f (NC at once)\n",
                key_number(slow, "sent_after_max"), key_number(slow, "overshoot_max"), key_number(fast, "throughput"));
}

}  // namespace

void run_transfer_bench() {
    const long size = bench_bytes();
    char tmpl[] = "/tmp/veldar-transfer-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::printf("\ntransfer: no scratch folder: %s\n", std::strerror(errno));
        return;
    }
    const fs::path dir = tmpl;
    engine_work_bench(dir, size);
    pty_bench(dir, size);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void run_cost_bench() {
    char tmpl[] = "/tmp/veldar-cost-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::printf("\ncost: no scratch folder: %s\n", std::strerror(errno));
        return;
    }
    const fs::path dir = tmpl;
    cost_bench(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
