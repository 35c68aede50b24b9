// The whole station when things go wrong around it: a line lost during a
// transfer (in-process NC hang-up, pty hang-up, TCP reset), a TCP line
// refused, an NC that never sends XON, log.txt that cannot be written, the
// disk full while the catalogue is written, parts.ini deleted under the part
// screen and restart.tmp created during a transfer. Each runs the real main
// cycle on the test host with one enabled NC, so the part screen opens at
// once, and checks that the fault is reported, no corrupted or unfinished
// program passes for a finished one, and the station goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "pc/host/host_lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "serial/uart_driver.h"
#include "station/station.h"
#include "test_support.h"

namespace {

bool has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Two byte streams compared without printing a whole program on failure.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at byte " << at;
}

bool shows(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

class FaultTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        program_ = long_program();
        write_file("veldar.ini", "NC1NAME=MILL\r\nNC1COMM=2\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
        write_file("paths.ini", ":1:progs\\*.nc\r\n");
        write_file("progs/bracket.nc", program_);
        write_file("parts.ini", ":1:BRACKET\r\nprogs\\bracket.nc\r\n");
    }
    void type(const std::vector<int>& keys) {
        for (int k : keys) test_host_type_key(k);
    }
    // The part screen opens at once: the first Enter highlights BRACKET, the second sends it.
    void send_bracket() { type({KEY_ENTER, KEY_ENTER}); }
    void quit() { type({KEY_PREFIX, KEY_F4}); }
    void look(std::string* into) {
        test_host_script([into] { *into = test_host_screen(); });
    }
    // Runs fn ms after the operator's next step (the send, say).
    void after_next_step(int64_t ms, std::function<void()> fn) {
        test_host_script([ms, fn] { test_host_at(test_host_now_ms() + ms, fn); });
    }
    int run() {
        int code = run_main_cycle();
        EXPECT_EQ(test_host_script_left(), 0u) << "the station stopped reading keys too early";
        return code;
    }
    std::string program_;
};

// A line lost mid-file: the warning, the line's reason, no closing '%', no
// finished cue; and once the line is back the next transfer goes through.
TEST_F(FaultTest, in_process_nc_hang_up_mid_transfer) {
    TestNc* nc = test_nc_attach(2);
    test_nc_on_receive(nc, [](TestNc* n, uint8_t, size_t index) {
        if (index == 1000) test_nc_hang_up(n);
    });
    std::string report;
    send_bracket();
    look(&report);
    type({' '});  // "Press any key to return...."
    TestNc* again = nullptr;
    std::string first;
    test_host_script([&] {
        first = test_nc_received_text(nc);
        again = test_nc_attach(2);  // the cable is plugged in again (the old NC goes)
    });
    send_bracket();
    quit();
    EXPECT_EQ(run(), 0);

    EXPECT_EQ(first.size(), 1001u);
    EXPECT_TRUE(same_bytes(first, sent_for(program_).substr(0, 1001)));
    EXPECT_TRUE(shows(report, "Line lost on serial port. COM2"));
    EXPECT_TRUE(shows(report, "Press any key to return...."));
    std::vector<std::string> warnings = logged("WARNING");
    EXPECT_TRUE(has(warnings, "Line lost on serial port. COM2"));
    EXPECT_TRUE(has(warnings, "Serial line: test:COM2: line lost (hang-up)"));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(same_bytes(test_nc_received_text(again), sent_for(program_)));
    // Start-up, the lost line, one finished transfer (the second), shut-down.
    EXPECT_EQ(heard_cues(), "SWTD");
}

// A free port on the loopback interface, listening or (closed) refusing.
struct LoopbackPort {
    int fd = -1;
    int port = 0;
    // receive_buffer: the accepted connections' SO_RCVBUF, 0 for the system's.
    explicit LoopbackPort(bool listening, int receive_buffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (!listening) {
            close(fd);
            fd = -1;
        }
    }
    ~LoopbackPort() {
        if (fd >= 0) close(fd);
    }
    std::string spec() const { return "tcp:127.0.0.1:" + std::to_string(port); }
};

class FaultHostLineTest : public FaultTest {
protected:
    void TearDown() override {
        serial_close();
        uart_attach_line(2, nullptr);
        if (tcp_) tcp_->ops->destroy(tcp_);
        if (tty_) tty_->ops->destroy(tty_);
        if (master_ >= 0) close(master_);
        FaultTest::TearDown();
    }
    SerialLine* tcp_ = nullptr;
    SerialLine* tty_ = nullptr;
    int master_ = -1;
};

TEST_F(FaultHostLineTest, tcp_line_refused) {
    LoopbackPort closed(false);
    ASSERT_GT(closed.port, 0);
    tcp_ = tcp_line_create(closed.spec().c_str());
    uart_attach_line(2, tcp_);
    std::string report;
    send_bracket();
    look(&report);
    type({' '});
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(shows(report, "Unable to open serial port. COM2"));
    std::vector<std::string> warnings = logged("WARNING");
    EXPECT_TRUE(has(warnings, "Unable to open serial port. COM2"));
    EXPECT_TRUE(has(warnings, "Serial line: " + closed.spec() + ": Connection refused"));
    EXPECT_EQ(heard_cues(), "SWD");
}

TEST_F(FaultHostLineTest, tcp_reset_mid_transfer) {
    LoopbackPort server(true);
    ASSERT_GT(server.port, 0);
    tcp_ = tcp_line_create(server.spec().c_str());
    uart_attach_line(2, tcp_);
    int listener = server.fd;
    type({KEY_ENTER});
    // Half a second into the transfer the device server drops the connection.
    after_next_step(500, [listener] {
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        linger hard{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(peer);
    });
    type({KEY_ENTER, ' '});
    quit();
    EXPECT_EQ(run(), 0);
    std::vector<std::string> warnings = logged("WARNING");
    EXPECT_TRUE(has(warnings, "Line lost on serial port. COM2"));
    EXPECT_TRUE(has(warnings, "Serial line: " + server.spec() + ": line lost"));
    EXPECT_FALSE(has(logged("DEBUG2"), "MSG11"));
    EXPECT_EQ(heard_cues(), "SWD");
}

// A device server whose peer side stops taking bytes. With a small receive
// buffer on its side and the station's small send buffer, most of the
// program cannot leave: the station must not call that a finish.
class TcpQueueTest : public FaultHostLineTest {
protected:
    void SetUp() override {
        FaultHostLineTest::SetUp();
        // About 22 KB: far more than both sockets' buffers hold.
        program_ = "%\r\nO1001 (BRACKET)\r\n";
        char line[32];
        for (int i = 0; i < 1000; ++i) {
            std::snprintf(line, sizeof line, "G1 X%03d.000 Y%03d.000\r\n", i % 1000, 999 - i);
            program_ += line;
        }
        program_ += "M30\r\n%\r\n";
        write_file("progs/bracket.nc", program_);
        server_ = std::make_unique<LoopbackPort>(true, 1024);
        ASSERT_GT(server_->port, 0);
        tcp_ = tcp_line_create(server_->spec().c_str());
        uart_attach_line(2, tcp_);
    }
    void TearDown() override {
        // Closed first, so the station's close finds nothing left to wait for.
        if (peer_ >= 0) close(peer_);
        FaultHostLineTest::TearDown();
        server_.reset();
    }
    // Takes what the device server has for the NC, up to max bytes.
    void take(size_t max) {
        char buf[4096];
        while (max > 0) {
            ssize_t n = recv(peer_, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
            if (n <= 0) return;
            received_.append(buf, size_t(n));
            max -= size_t(n);
        }
    }
    // Accepted once the transfer has opened the line; fn then runs.
    void accept_then(std::function<void()> fn) {
        after_next_step(50, [this, fn] {
            peer_ = accept(server_->fd, nullptr, nullptr);
            fn();
        });
    }
    void stops_taking_bytes(const char* ini);
    std::unique_ptr<LoopbackPort> server_;
    int peer_ = -1;
    std::string received_;
};

// The far end takes 2,000 bytes and then nothing: the line is lost once
// nothing has moved for TRANSFERTIMEOUT seconds; no closing '%', no finish.
// Under a hardware handshake too: a raw server's line reads CTS on, so only
// the stall can end the wait for the transmitter.
TEST_F(TcpQueueTest, far_end_that_stops_taking_bytes_is_a_lost_line) { stops_taking_bytes(""); }

TEST_F(TcpQueueTest, far_end_that_stops_taking_bytes_under_rts_cts_is_a_lost_line) {
    stops_taking_bytes("NC1HANDSHAKE=1\r\n");
    EXPECT_TRUE(has(logged("STATUS"), "No modem lines on COM2"));
}

void TcpQueueTest::stops_taking_bytes(const char* ini) {
    // The kernel still lets a byte in now and then (zero-window probes on
    // its real clock); a short limit keeps the virtual wait short.
    write_file("veldar.ini", read_file("veldar.ini") + "TRANSFERTIMEOUT=2\r\n" + ini);
    type({KEY_ENTER});
    accept_then([this] { test_host_at(test_host_now_ms() + 300, [this] { take(2000); }); });
    std::string report;
    type({KEY_ENTER});
    look(&report);
    type({' '});
    quit();
    EXPECT_EQ(run(), 0);
    take(SIZE_MAX);
    EXPECT_TRUE(shows(report, "Line lost on serial port. COM2"));
    EXPECT_FALSE(shows(report, "Finish transfering"));
    std::vector<std::string> warnings = logged("WARNING");
    EXPECT_TRUE(has(warnings, "Line lost on serial port. COM2"));
    EXPECT_TRUE(has(warnings, "Serial line: " + server_->spec() + ": line lost ("));
    EXPECT_LT(received_.size(), program_.size() / 2);
    EXPECT_EQ(sent_for(program_).compare(0, received_.size(), received_), 0);
    EXPECT_EQ(heard_cues(), "SWD");
}

// A far end that takes the program at half the line's rate: the small send
// buffer holds the UART back, nothing passes for a stall, and the program
// arrives whole with its closing '%'.
TEST_F(TcpQueueTest, slow_far_end_gets_the_whole_program) {
    type({KEY_ENTER});
    bool done = false;
    std::function<void()> reader = [this, &reader, &done] {
        take(50);
        done = shows(read_file("log.txt"), "MSG12 Closed serial port. COM2");
        if (!done) test_host_at(test_host_now_ms() + 100, reader);
    };
    accept_then(reader);
    type({KEY_ENTER});
    quit();
    EXPECT_EQ(run(), 0);
    take(SIZE_MAX);
    EXPECT_TRUE(done);
    EXPECT_TRUE(same_bytes(received_, sent_for(program_)));
    EXPECT_EQ(heard_cues(), "STD");
}

TEST_F(FaultHostLineTest, pty_hang_up_mid_transfer) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::string slave = ptsname(master_);
    tty_ = tty_line_create(slave.c_str());
    uart_attach_line(2, tty_);
    type({KEY_ENTER});
    // The far end goes away: the slave sees a hang-up.
    int* master = &master_;
    after_next_step(300, [master] {
        close(*master);
        *master = -1;
    });
    type({KEY_ENTER, ' '});
    quit();
    EXPECT_EQ(run(), 0);
    std::vector<std::string> warnings = logged("WARNING");
    EXPECT_TRUE(has(warnings, "Line lost on serial port. COM2"));
    EXPECT_TRUE(has(warnings, "Serial line: " + slave + ": line lost"));
    EXPECT_FALSE(has(logged("DEBUG2"), "MSG11"));
    EXPECT_EQ(heard_cues(), "SWD");
}

// XOFF and then silence: the flow-control time-out after TRANSFERTIMEOUT,
// no closing '%', and the NC menu's cycle goes on to the next transfer.
TEST_F(FaultTest, nc_that_never_sends_xon) {
    TestNc* nc = test_nc_attach(2);
    int64_t xoff_at = -1;
    test_nc_on_receive(nc, [&xoff_at](TestNc* n, uint8_t, size_t index) {
        if (index == 200) {
            test_nc_send(n, {19});
            xoff_at = test_host_now_ms();
        }
    });
    std::string report;
    int64_t timed_out_at = -1;
    send_bracket();
    test_host_script([&] {
        timed_out_at = test_host_now_ms();
        report = test_host_screen();
    });
    type({' '});
    test_host_script([nc] {
        test_nc_on_receive(nc, nullptr);
        test_nc_clear_received(nc);
    });
    send_bracket();
    quit();
    EXPECT_EQ(run(), 0);

    EXPECT_TRUE(shows(report, "Transfer timed out...."));
    ASSERT_GE(xoff_at, 0);
    // Strictly more than 10 s on the seconds clock: between 10 and 12 s of virtual time.
    EXPECT_GE(timed_out_at - xoff_at, 10000);
    EXPECT_LE(timed_out_at - xoff_at, 12000);
    EXPECT_TRUE(has(logged("WARNING"), "Transfer timed out."));
    EXPECT_TRUE(has(logged("DEBUG2"), "MSG10 Closed serial port. COM2"));
    // The second transfer went out whole.
    EXPECT_TRUE(same_bytes(test_nc_received_text(nc), sent_for(program_)));
    EXPECT_EQ(heard_cues(), "SWTD");
}

// A log that cannot be opened costs the log lines and nothing else.
TEST_F(FaultTest, log_txt_unwritable) {
    ASSERT_EQ(mkdir("log.txt", 0755), 0);
    TestNc* nc = test_nc_attach(2);
    std::string during;
    test_nc_on_receive(nc, [&during](TestNc*, uint8_t, size_t index) {
        if (index == 10) during = test_host_screen();
    });
    send_bracket();
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(shows(during, "Unable to open log file"));
    EXPECT_TRUE(same_bytes(test_nc_received_text(nc), sent_for(program_)));
    EXPECT_EQ(heard_cues(), "STD");
    struct stat st {};
    ASSERT_EQ(stat("log.txt", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Runs fn in a child process whose files may not grow past limit bytes
// (the disk is full). Gives its exit code, and the FATAL text of a stop.
int in_child_with_file_limit(rlim_t limit, const std::function<void()>& fn, std::string* fatal) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        int code = 0;
        try {
            fn();
        } catch (const ProcessExit& e) {
            code = e.code;
            if (write(pipe_fds[1], e.fatal_text.data(), e.fatal_text.size()) < 0) code = 98;
        } catch (...) {
            code = 99;
        }
        _exit(code);
    }
    close(pipe_fds[1]);
    char buf[512];
    ssize_t n;
    fatal->clear();
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) fatal->append(buf, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The disk fills while the scan writes the catalogue, or already while it
// writes the listing: the start-up stops with a FATAL line, and no half
// catalogue is left to be loaded next time as if it were whole. With room
// again the next start builds it in full.
TEST_F(FaultTest, disk_full_while_parts_ini_is_written) {
    for (int i = 0; i < 20; ++i)
        write_file("progs/p" + std::to_string(100 + i) + ".nc", "%\r\nO1 (P" + std::to_string(100 + i) + ")\r\nM30\r\n");
    // The listing's lines are 20 bytes (bracket.nc) and 17; it is 360 bytes
    // in all, the catalogue about 500.
    const struct {
        rlim_t limit;
        const char* where;
        const char* fatal;
    } cases[] = {
        {420, "in the catalogue", "Unable to write output file: parts.new"},
        {20 + 17 * 4, "at a line end of the listing", "Unable to write output file: temp.tmp"},
        {100, "inside a line of the listing", "Unable to write output file: temp.tmp"},
    };
    for (const auto& c : cases) {
        std::remove("parts.ini");
        std::string fatal;
        int code = in_child_with_file_limit(c.limit, [] {
            load_settings();
            settings.sound = 0; hand_over_settings();
            load_part_catalogue();
        }, &fatal);
        EXPECT_EQ(code, 1) << c.where;
        EXPECT_EQ(fatal, c.fatal) << c.where;
        EXPECT_FALSE(file_exists("parts.ini")) << c.where;
    }

    load_settings();
    settings.sound = 0; hand_over_settings();
    ASSERT_EQ(load_part_catalogue(), 1);
    EXPECT_EQ(part_catalogue.count, 21);
}

// parts.ini deleted under the open part screen: Enter (and F3) find it
// missing, restart, rebuild it from paths.ini under the transfer notice, and
// the part goes out on the next try.
TEST_F(FaultTest, parts_ini_deleted_while_the_part_screen_is_open) {
    TestNc* nc = test_nc_attach(2);
    type({KEY_ENTER});
    test_host_script([] { std::remove("parts.ini"); });
    std::string rebuilding;
    type({KEY_ENTER});
    look(&rebuilding);
    // F3 on the rebuilt screen after another deletion, then the transfer.
    type({KEY_ENTER});
    test_host_script([] { std::remove("parts.ini"); });
    type({KEY_PREFIX, KEY_F3, KEY_ENTER, KEY_ENTER});
    quit();
    EXPECT_EQ(run(), 0);

    EXPECT_TRUE(file_exists("parts.ini"));
    std::vector<std::string> warnings = logged("WARNING");
    int missing = 0;
    for (const auto& w : warnings) missing += w == "Couldn't open part list. (parts.ini)";
    EXPECT_EQ(missing, 2);
    EXPECT_STREQ(rebuild_notice, TRANSFER_REBUILD_NOTICE);
    EXPECT_TRUE(test_host_editor_runs().empty());
    EXPECT_TRUE(same_bytes(test_nc_received_text(nc), sent_for(program_)));
    std::vector<std::string> status = logged("STATUS");
    int restarts = 0;
    for (const auto& s : status) restarts += s == "VELDAR v1.7 Restarting";
    EXPECT_EQ(restarts, 2);
}

// The trigger is not looked at while a transfer runs: the program goes out
// whole, and the restart follows from the part screen that comes back.
TEST_F(FaultTest, restart_tmp_created_during_a_transfer) {
    TestNc* nc = test_nc_attach(2);
    type({KEY_ENTER});
    after_next_step(2000, [] { write_file("restart.tmp", ""); });
    type({KEY_ENTER});
    test_host_wait_ms(35000);
    quit();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(same_bytes(test_nc_received_text(nc), sent_for(program_)));
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_EQ(logged("STATUS"), (std::vector<std::string>{"VELDAR v1.7 Starting up",
                                                          "Transfering \"BRACKET\" to \"MILL\" on COM2",
                                                          "VELDAR v1.7 Restarting", "VELDAR v1.7 Shutting down"}));
    EXPECT_EQ(heard_cues(), "STRD");
}

// ---------------------------------------------------------------- signals
// The built station in tmux, sending a long program at a crawl to ncsim on a
// pty, ended by SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV and SIGBUS, and by
// the terminal going away. Each
// time the process ends, the NC's line gets back the settings it had, and
// (when a shell is left to look) the terminal's settings are as before.

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Polls cond every 50 ms until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A process that is gone or only waits to be reaped.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

struct LineSettings {
    bool ok = false;
    termios t{};
    bool operator==(const LineSettings& o) const {
        return ok && o.ok && t.c_iflag == o.t.c_iflag && t.c_oflag == o.t.c_oflag && t.c_cflag == o.t.c_cflag &&
               t.c_lflag == o.t.c_lflag && cfgetospeed(&t) == cfgetospeed(&o.t) &&
               std::equal(t.c_cc, t.c_cc + NCCS, o.t.c_cc);
    }
};

LineSettings line_settings(const std::string& path) {
    LineSettings s;
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return s;
    s.ok = tcgetattr(fd, &s.t) == 0;
    close(fd);
    return s;
}

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

class FaultSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/veldar-signal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        shop_ = dir_ / "shop";
        std::filesystem::create_directories(shop_ / "progs");
        write_file((shop_ / "veldar.ini").string(),
                   "NC1NAME=MILL\r\nNC1COMM=1\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\nAUDIT=1\r\n");
        write_file((shop_ / "paths.ini").string(), ":1:progs\\*.nc\r\n");
        write_file((shop_ / "progs/long.nc").string(), long_program());
        socket_ = "veldar-signal-" + std::to_string(getpid()) + "-" + dir_.filename().string();
    }
    void TearDown() override {
        if (!socket_.empty()) std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
        if (station_ > 0 && !process_ended(station_)) kill(station_, SIGKILL);
        if (station_ > 0) eventually([&] { return process_ended(station_); }, 5.0);
        if (nc_ > 0) {
            kill(nc_, SIGTERM);
            int status = 0;
            if (!eventually([&] { return waitpid(nc_, &status, WNOHANG) == nc_; }, 3.0)) {
                kill(nc_, SIGKILL);
                waitpid(nc_, &status, 0);
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // ncsim on a pty that works off 100 characters a second: the transfer
    // spends most of its time held by XOFF. It sets the line to 19200 baud,
    // so the station's 9600 shows while the station holds it.
    void start_nc(const std::filesystem::path& out) {
        link_ = (dir_ / "ttyNC1").string();
        nc_ = fork();
        ASSERT_GE(nc_, 0);
        if (nc_ == 0) {
            std::freopen((dir_ / "ncsim.txt").c_str(), "w", stdout);
            std::freopen((dir_ / "ncsim.txt").c_str(), "a", stderr);
            execl(NCSIM_BINARY, "ncsim", "--pty", link_.c_str(), "--out", out.c_str(), "--baud", "19200", "--rate",
                  "100", "--buffer", "256", "--idle-exit", "60", "--parent-death", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(link_); }, 5.0)) << "ncsim made no pty";
    }

    // The station in an 80 x 25 tmux window, under a shell that notes the
    // terminal's settings before and after, and the exit status.
    void start_station() {
        std::string d = shell_quoted(dir_.string());
        std::string inner = "cd " + shell_quoted(shop_.string()) + " && stty -g > " + d + "/stty-before && " +
                            "env VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM1=" + shell_quoted(link_) +
                            " VELDAR_COM2=none VELDAR_COM3=none VELDAR_COM4=none " + shell_quoted(VELDAR_BINARY) +
                            "; echo $? > " + d + "/exit && stty -g > " + d + "/stty-after; sleep 30";
        std::string cmd = "tmux -L " + socket_ + " -f /dev/null new-session -d -s station -x 80 -y 25 " +
                          shell_quoted(inner);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The station is the shell's child once it runs the program itself
        // (before that the child is stty, or env not yet replaced).
        std::string shell = command_output("tmux -L " + socket_ + " display -p -t station '#{pane_pid}'");
        ASSERT_TRUE(eventually(
            [&] {
                std::ifstream children("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task/" +
                                       std::to_string(std::atoi(shell.c_str())) + "/children");
                for (pid_t child; children >> child;) {
                    std::string name;
                    std::ifstream("/proc/" + std::to_string(child) + "/comm") >> name;
                    if (name == "veldar") {
                        station_ = child;
                        return true;
                    }
                }
                return false;
            },
            5.0));
    }
    std::string screen() const { return command_output("tmux -L " + socket_ + " capture-pane -p -t station"); }
    bool shows(const std::string& text, double seconds) const {
        return eventually([&] { return screen().find(text) != std::string::npos; }, seconds);
    }
    void keys(const std::string& k) const {
        ASSERT_EQ(std::system(("tmux -L " + socket_ + " send-keys -t station " + k).c_str()), 0);
    }
    std::string note(const char* name) const {
        std::string s = read_file((dir_ / name).string());
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    std::filesystem::path dir_, shop_;
    std::string socket_, link_;
    pid_t nc_ = -1;
    pid_t station_ = -1;
};

TEST_F(FaultSignalTest, end_signals_during_a_transfer_put_the_terminal_and_the_line_back) {
    const struct {
        const char* how;
        int sig;  // 0: the terminal itself goes away
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGABRT", SIGABRT},
                 {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"terminal closed", 0}};
    int ordered_ends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::path out = dir_ / "received" / c.how;
        start_nc(out);
        LineSettings before = line_settings(link_);
        ASSERT_TRUE(before.ok);
        start_station();
        ASSERT_TRUE(shows("Part Number:", 10.0)) << screen();
        keys("Enter Enter");
        ASSERT_TRUE(shows("Transfering \"BRACKET\" to \"MILL\" on COM1", 10.0)) << screen();
        ASSERT_TRUE(shows("G1 X001.000", 10.0)) << screen();
        // Mid-transfer: the station holds the line in its own settings.
        EXPECT_FALSE(line_settings(link_) == before);
        if (c.sig) {
            ASSERT_EQ(kill(station_, c.sig), 0);
            ASSERT_TRUE(eventually([&] { return !note("exit").empty(); }, 10.0)) << screen();
            EXPECT_EQ(note("exit"), std::to_string(128 + c.sig));
            ASSERT_TRUE(eventually([&] { return !note("stty-after").empty(); }, 5.0));
            EXPECT_EQ(note("stty-after"), note("stty-before"));
        } else {
            std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
        }
        EXPECT_TRUE(eventually([&] { return process_ended(station_); }, 10.0));
        EXPECT_TRUE(line_settings(link_) == before);

        std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
        kill(nc_, SIGTERM);
        int status = 0;
        waitpid(nc_, &status, 0);
        nc_ = -1;
        // The NC kept only a part of the program: it never arrived whole.
        int whole = 0, partial = 0;
        for (const auto& e : std::filesystem::directory_iterator(out)) {
            whole += e.path().extension() == ".nc";
            partial += e.path().extension() == ".partial";
        }
        EXPECT_EQ(whole, 0);
        EXPECT_EQ(partial, 1);
        // An end the station could take in order is logged and audited: stopped.
        const char* ended_by = c.sig == SIGTERM ? "SIGTERM" : c.sig == SIGQUIT ? "SIGQUIT"
                               : c.sig == SIGHUP || c.sig == 0 ? "SIGHUP" : nullptr;
        if (ended_by) {
            std::string log = read_file((shop_ / "log.txt").string());
            EXPECT_NE(log.find(std::string("WARNING: Transfer of \"BRACKET\" stopped: the station ends (") + ended_by + ")"),
                      std::string::npos)
                << log;
            ++ordered_ends;
            std::string audit = read_file((shop_ / "audit.txt").string());
            int stopped = 0;
            for (size_t at = audit.find("\tstopped\r\n"); at != std::string::npos; at = audit.find("\tstopped\r\n", at + 1))
                ++stopped;
            EXPECT_EQ(stopped, ordered_ends) << audit;
        }
        station_ = -1;
        std::remove((dir_ / "exit").c_str());
        std::remove((dir_ / "stty-after").c_str());
        // The next case in a tmux server of its own: the old one may still
        // be on its way out.
        socket_ += "-next";
    }
}

// The station ended while EDITOR runs: the editor and whatever it started
// end with it, an editor that ignores SIGTERM too, and the terminal is the
// shell's again with its settings.
TEST_F(FaultSignalTest, an_editor_running_when_the_station_ends_ends_with_it) {
    const struct {
        const char* how;
        const char* script;
    } cases[] = {
        {"an editor that started a process of its own", "sleep 300 &\necho $! > \"$D/editor\"\nwait\n"},
        {"an editor that ignores SIGTERM", "trap '' TERM\necho $$ > \"$D/editor\"\nwhile :; do sleep 1; done\n"},
    };
    link_ = "none";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string editor = (dir_ / "editor.sh").string();
        write_file(editor, "#!/bin/sh\nD=" + shell_quoted(dir_.string()) + "\n" + c.script);
        chmod(editor.c_str(), 0755);
        write_file((shop_ / "veldar.ini").string(), "NC1NAME=MILL\r\nNC1COMM=1\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\n"
                                                    "NC4ENABLE=0\r\nEDITOR=" + editor + "\r\n");
        start_station();
        ASSERT_TRUE(shows("Part Number:", 10.0)) << screen();
        keys("C-e F5");
        ASSERT_TRUE(eventually([&] { return !note("editor").empty(); }, 10.0)) << screen();
        pid_t edited = std::atoi(note("editor").c_str());
        ASSERT_GT(edited, 0);
        ASSERT_EQ(kill(station_, SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return !note("exit").empty(); }, 15.0)) << screen();
        EXPECT_EQ(note("exit"), std::to_string(128 + SIGTERM));
        EXPECT_TRUE(eventually([&] { return process_ended(edited); }, 10.0)) << "the editor's process was left behind";
        ASSERT_TRUE(eventually([&] { return !note("stty-after").empty(); }, 5.0));
        EXPECT_EQ(note("stty-after"), note("stty-before"));
        if (!process_ended(edited)) kill(edited, SIGKILL);
        std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str());
        eventually([&] { return process_ended(station_); }, 5.0);
        station_ = -1;
        for (const char* n : {"exit", "stty-after", "editor"}) std::remove((dir_ / n).c_str());
        // The next case in a tmux server of its own: the old one may still
        // be on its way out.
        socket_ += "-next";
    }
}

}  // namespace
