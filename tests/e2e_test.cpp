// The built station in a real terminal: tmux runs it in an 80 x 25 and an
// 80 x 50 window on a copy of the example workshop, with simulated NCs on
// ptys. Keys go in with send-keys, the screen comes back with capture-pane,
// and what the NC received and log.txt are checked. Every wait is bounded,
// and each test ends its tmux server and its NC processes.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "port_support.h"
#include "test_support.h"
#include "tmux_support.h"

namespace {

namespace fs = std::filesystem;

// Polls cond until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, double seconds = 10.0) { return within(seconds, cond); }

class E2eTest : public WorkshopInTmuxTest {
protected:
    fs::path shop() const { return dir_ / "shop"; }
    void add_config(const std::string& lines) {
        write_file((shop() / "veldar.ini").string(), read_file((shop() / "veldar.ini").string()) + lines);
    }

    // A simulated NC on a pty for COMn at 9600 7E1, its programs written under received/ncN.
    void start_nc(int com, const std::vector<std::string>& extra = {}) {
        fs::path link = dir_ / ("ttyNC" + std::to_string(com));
        fs::path out = dir_ / "received" / ("nc" + std::to_string(com));
        fs::create_directories(out);
        ASSERT_TRUE(start_ncsim(link, out, dir_ / ("ncsim" + std::to_string(com) + ".txt"), extra, true))
            << "ncsim made no pty for COM" << com;
        com_env_ += " VELDAR_COM" + std::to_string(com) + "=" + shell_word(link.string());
    }

    void start_station(int rows) {
        std::string env = "VELDAR_SOUND=none LANG=C.UTF-8";
        for (int com = 1; com <= 4; ++com)
            if (com_env_.find("VELDAR_COM" + std::to_string(com) + "=") == std::string::npos)
                env += " VELDAR_COM" + std::to_string(com) + "=none";
        std::string inner = "cd " + shell_word(shop().string()) + " && env " + env + com_env_ + " " +
                            shell_word(VELDAR_BINARY) + "; echo $? > " + shell_word((dir_ / "exit.txt").string()) +
                            "; sleep 30";
        ASSERT_EQ(tmux_new_session(socket_, "station", rows, inner), 0);
    }
    std::string row(int r) const {
        std::string s = screen();
        size_t at = 0;
        for (int i = 1; i < r && at != std::string::npos; ++i) {
            at = s.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        return at == std::string::npos ? "" : s.substr(at, s.find('\n', at) - at);
    }
    // The exit code the station ended with, or -1 when it did not end in time.
    int exit_code(double seconds = 10.0) const {
        std::string file = (dir_ / "exit.txt").string();
        if (!eventually([&] { return !read_file(file).empty(); }, seconds)) return -1;
        return std::atoi(read_file(file).c_str());
    }
    std::string log() const { return read_file((shop() / "log.txt").string()); }
    // Everything the NC of COMn wrote into its folder.
    std::string received(int com) const {
        std::string all;
        fs::path out = dir_ / "received" / ("nc" + std::to_string(com));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec)) all += read_file(e.path().string());
        return all;
    }

    std::string com_env_;
};

TEST_F(E2eTest, bracket_to_mill_b_in_25_rows) {
    start_nc(1);  // MILL-A's line, which the workshop listens on
    start_nc(2);
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    EXPECT_NE(row(11).find("│MILL-A"), std::string::npos) << screen();
    EXPECT_NE(row(14).find("│ROUTER-D"), std::string::npos);
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("b r");
    ASSERT_TRUE(shows("Part Number:│BR ")) << screen();
    EXPECT_FALSE(shows("COVER-PLATE", 0.2));
    keys("Down Enter");
    ASSERT_TRUE(eventually([&] { return received(2).find("M30") != std::string::npos; }, 20.0))
        << screen() << read_file((dir_ / "ncsim2.txt").string());
    ASSERT_TRUE(shows("Transfer to which NC", 20.0)) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);

    std::string sent = received(2);
    EXPECT_NE(sent.find("O1001 (BRACKET)"), std::string::npos) << sent;
    EXPECT_NE(sent.find("G81 X25.0 Y25.0 Z-12.0 R2.0 F90"), std::string::npos);
    EXPECT_EQ(sent.find("BRACKET-LONG"), std::string::npos);
    std::string l = log();
    EXPECT_NE(l.find("STATUS: VELDAR v1.7 Starting up"), std::string::npos) << l;
    EXPECT_NE(l.find("STATUS: Transfering \"BRACKET\" to \"MILL-B\" on COM2"), std::string::npos) << l;
    EXPECT_NE(l.find("STATUS: VELDAR v1.7 Shutting down"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARNING: Unable"), std::string::npos) << l;
}

// A control at 115200 8N1 under RTS/CTS that wants CR LF: the rate read into
// 16 bits reaches the pty as 115200, a pty's missing modem lines are said
// once, and the program arrives whole.
TEST_F(E2eTest, a_fast_line_with_a_handshake_over_a_pty) {
    add_config("ERRLEVEL=0\r\nNC2BAUD=115200\r\nNC2DATA=8\r\nNC2PARITY=0\r\nNC2HANDSHAKE=1\r\nNC2LINEEND=3\r\n");
    start_nc(2, {"--baud", "115200", "--framing", "8N1"});
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("b r Down Enter");
    ASSERT_TRUE(shows("Press any key to return....", 20.0)) << screen();
    // The station holds the line open between transfers, at its settings.
    termios t{};
    int fd = open((dir_ / "ttyNC2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    keys("Enter");
    ASSERT_TRUE(shows("Transfer to which NC", 20.0)) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);

    EXPECT_NE(received(2).find("\r\nO1001 (BRACKET)\r\n"), std::string::npos) << received(2);
    EXPECT_NE(received(2).find("M30\r\n"), std::string::npos);
    const std::string l = log();
    EXPECT_NE(l.find("DEBUG4: Got NC2BAUD=-15872\r\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("Unsupported rate"), std::string::npos) << l;
    const std::string said =
        "STATUS: No modem lines on COM2 (" + (dir_ / "ttyNC2").string() + "): CTS and DSR read as on\r\n";
    const size_t at = l.find(said);
    EXPECT_NE(at, std::string::npos) << l;
    EXPECT_EQ(l.find("No modem lines", at + said.size()), std::string::npos);
    EXPECT_EQ(l.find("DSR off"), std::string::npos) << l;
    EXPECT_EQ(l.find("Line lost"), std::string::npos) << l;
}

TEST_F(E2eTest, fifty_rows_restart_trigger_and_quit) {
    add_config("LINES=50\r\nRESTARTDELAY=1\r\n");
    start_station(50);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    // The 50-row layout: the menu box from row 21 to row 28, the clock on row 49.
    EXPECT_NE(row(21).find("┌──────────────────────┐"), std::string::npos) << screen();
    EXPECT_NE(row(28).find("└──────────────────────┘"), std::string::npos);
    std::string clock = row(49);
    EXPECT_TRUE(clock.find(" am │") != std::string::npos || clock.find(" pm │") != std::string::npos) << clock;
    keys("Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    // All six of MILL-A's parts are listed.
    EXPECT_TRUE(shows("WARMUP"));
    write_file((shop() / "restart.tmp").string(), "");
    ASSERT_TRUE(eventually([&] { return !fs::exists(shop() / "restart.tmp"); }, 10.0));
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    EXPECT_NE(log().find("STATUS: VELDAR v1.7 Restarting"), std::string::npos) << log();
}

TEST_F(E2eTest, check_prompt_finish_sum_and_audit_record_of_the_real_program) {
    add_config("NC2CHECK=-1\r\nAUDIT=1\r\nSHOWSUM=1\r\nERRLEVEL=0\r\n");
    start_nc(2);
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("b r");
    ASSERT_TRUE(shows("Part Number:│BR ")) << screen();
    keys("Down Enter");
    // The example's blocks are not padded for a TV check.
    ASSERT_TRUE(shows("Enter sends anyway, Esc stops....")) << screen();
    EXPECT_TRUE(shows("line 3: odd block of 37 characters (TV check)", 0.2)) << screen();
    EXPECT_EQ(received(2), "");
    keys("Enter");
    const std::string sum =
        command_output("sha256sum " + shell_word((shop() / "progs/mill/bracket.nc").string())).substr(0, 64);
    ASSERT_TRUE(shows("on COM2, SHA-256 " + sum.substr(0, 8), 20.0)) << screen();
    keys("Enter");
    ASSERT_TRUE(shows("Transfer to which NC", 20.0)) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    EXPECT_NE(received(2).find("O1001 (BRACKET)"), std::string::npos);

    const std::string audit = read_file((shop() / "audit.txt").string());
    const size_t header_end = audit.find("\r\n");
    ASSERT_NE(header_end, std::string::npos) << audit;
    EXPECT_EQ(audit.substr(0, 5), "kind\t");
    std::vector<std::string> f;
    std::string record = audit.substr(header_end + 2);
    ASSERT_EQ(record.find("\r\n"), record.size() - 2) << "one record: " << audit;
    record.resize(record.size() - 2);
    for (size_t from = 0;;) {
        size_t tab = record.find('\t', from);
        f.push_back(record.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    ASSERT_EQ(f.size(), 16u) << record;
    EXPECT_EQ(f[0] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6], "send 2 MILL-B 2 BRACKET");
    EXPECT_EQ(f[8], std::to_string(fs::file_size(shop() / "progs/mill/bracket.nc")));
    EXPECT_EQ(f[9], sum);
    // The file's bytes less its CRs and '%'s, and the closing '%'.
    const std::string program = read_file((shop() / "progs/mill/bracket.nc").string());
    EXPECT_EQ(f[10], std::to_string(program.size() - std::count(program.begin(), program.end(), '\r') -
                                    std::count(program.begin(), program.end(), '%') + 1));
    EXPECT_EQ(f[13] + " " + f[15], "2 finished");
}

TEST_F(E2eTest, a_program_punched_at_mill_a_is_stored_while_the_operator_browses) {
    add_config("NC1RECEIVE=1\r\n");
    std::string program = "%\nO2468 (EDITED-AT-NC)\nG0 X0.0 Y0.0\nG1 Z-1.0 F100\nM30\n%\n";
    write_file((dir_ / "punch.nc").string(), program);
    // CR LF line ends, leader and trailer, ending with EOT, two seconds in.
    start_nc(1, {"--punch", (dir_ / "punch.nc").string(), "--punch-after", "2", "--leader", "20", "--line-end",
                 "crlf", "--end", "eot"});
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("b");
    ASSERT_TRUE(shows("Part Number:│B ")) << screen();
    fs::path stored = shop() / "received" / "nc1" / "o2468.nc";
    for (int i = 0; i < 20 && !fs::exists(stored); ++i) {
        keys(i % 2 ? "Up" : "Down");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(stored); }, 15.0))
        << log() << read_file((dir_ / "ncsim1.txt").string());
    // EOT ended the program: it is stored with its closing '%' line, as if '%' had.
    const std::string kept = "%\r\nO2468 (EDITED-AT-NC)\r\nG0 X0.0 Y0.0\r\nG1 Z-1.0 F100\r\nM30\r\n%\r\n";
    EXPECT_EQ(read_file(stored.string()), kept);
    // The part screen went on as before.
    EXPECT_TRUE(shows("Part Number:│B ")) << screen();
    EXPECT_TRUE(shows("BRACKET")) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    std::string l = log();
    EXPECT_NE(l.find("STATUS: Received O2468 \"EDITED-AT-NC\" from \"MILL-A\": " + std::to_string(kept.size()) +
                     " bytes, received/nc1/o2468.nc, 0 errors"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("WARNING: Rece"), std::string::npos) << l;
    EXPECT_EQ(l.find("WARNING: Line"), std::string::npos) << l;
    // 20 NULs, the program's 59 bytes without its '%' line, EOT, 20 NULs.
    std::string said = read_file((dir_ / "ncsim1.txt").string());
    EXPECT_NE(said.find("ncsim: punched 100 bytes of"), std::string::npos) << said;
}

// The station's process: the child of the shell in its pane.
pid_t station_pid(const std::string& socket) {
    std::string pane = command_output("tmux -S " + shell_word(socket) + " list-panes -t station -F '#{pane_pid}'");
    return pid_t(std::atoi(command_output("pgrep -P " + std::to_string(std::atoi(pane.c_str()))).c_str()));
}

// Times the process gave the processor up waiting: each a wake-up.
long waits_of(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

// At its menu with four lines listening, the station rests between the
// clock's seconds instead of waking every KEYDELAY ms; a punch and a key
// still reach it.
TEST_F(E2eTest, the_idle_station_sleeps_between_seconds_and_still_hears_lines_and_keys) {
    add_config("NC2RECEIVE=1\r\nNC3RECEIVE=1\r\nNC4RECEIVE=1\r\n");
    const std::string program = "%\nO3579 (PUNCHED-IDLE)\nG0 X1.0\nM30\n%\n";
    write_file((dir_ / "punch.nc").string(), program);
    start_nc(1);
    start_nc(2, {"--punch", (dir_ / "punch.nc").string(), "--punch-on-usr1"});
    start_nc(3);
    start_nc(4, {"--baud", "19200", "--framing", "8N1"});
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    const pid_t pid = station_pid(socket_);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start-up's cue
    const long before = waits_of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long waits = waits_of(pid) - before;
    ASSERT_GE(before, 0);
    // Some 2 to 4 a second resting; a pass every 4 ms would be 750.
    EXPECT_LT(waits, 60) << waits << " waits in 3 s";

    kill(ncs_[1], SIGUSR1);
    fs::path stored = shop() / "received" / "nc2" / "o3579.nc";
    ASSERT_TRUE(eventually([&] { return fs::exists(stored); }, 15.0)) << log();
    EXPECT_EQ(read_file(stored.string()), "%\r\nO3579 (PUNCHED-IDLE)\r\nG0 X1.0\r\nM30\r\n%\r\n");
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    EXPECT_EQ(log().find("WARNING: Unable"), std::string::npos) << log();
    EXPECT_EQ(log().find("WARNING: Line"), std::string::npos) << log();
}

// Two stations started in one working directory would share temp.tmp and
// parts.ini. The second stops at once, touching nothing; once the first has
// quit, the directory is free again.
TEST_F(E2eTest, a_second_station_in_the_same_directory_stops_at_once) {
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    const std::string parts_before = read_file((shop() / "parts.ini").string());
    const std::string log_before = log();
    ASSERT_FALSE(parts_before.empty());
    // Not a terminal either: the lock is looked at before anything else.
    std::string second = "cd " + shell_word(shop().string()) + " && VELDAR_SOUND=none " +
                         shell_word(VELDAR_BINARY) + " </dev/null 2>&1; echo \"exit $?\"";
    std::string said = command_output(second);
    EXPECT_NE(said.find("VELDAR: FATAL: Another station runs in this directory (veldar.lck)"), std::string::npos)
        << said;
    EXPECT_NE(said.find("exit 1"), std::string::npos) << said;
    EXPECT_EQ(read_file((shop() / "parts.ini").string()), parts_before);
    EXPECT_EQ(log(), log_before);
    EXPECT_FALSE(fs::exists(shop() / "temp.tmp"));
    EXPECT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    said = command_output(second);
    EXPECT_NE(said.find("exit 2"), std::string::npos) << "free again: on to the terminal check\n" << said;
}

// A terminal without cursor addressing would show one line of the frame and
// then transfer blind: it is refused as an unknown type is, before anything
// is drawn or logged.
TEST_F(E2eTest, a_terminal_without_cursor_addressing_is_refused) {
    com_env_ = " TERM=dumb";
    start_station(25);
    EXPECT_EQ(exit_code(), 2);
    // The pane is 80 columns wide: the message wraps after that.
    EXPECT_TRUE(shows("VELDAR: cannot use the terminal: the terminal type \"dumb\" cannot place the curso")) << screen();
    EXPECT_FALSE(fs::exists(shop() / "log.txt"));
}

// A COM port set to the station's own terminal would write the program over
// the screen: the line is refused when it is opened, as any unusable line.
TEST_F(E2eTest, the_stations_own_terminal_is_no_serial_line) {
    const struct {
        const char* how;
        const char* value;  // as the shell sees it
        const char* reason;
    } cases[] = {
        {"/dev/tty", "/dev/tty", "Serial line: /dev/tty: the station's own terminal"},
        {"the pane's own pty", "\"$(tty)\"", ": the station's own terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        com_env_ = std::string(" VELDAR_COM2=") + c.value;
        std::remove((dir_ / "exit.txt").c_str());
        std::remove((shop() / "log.txt").c_str());
        start_station(25);
        ASSERT_TRUE(shows("Transfer to which NC")) << screen();
        keys("Down Enter");
        ASSERT_TRUE(shows("Part Number:")) << screen();
        keys("b r Down Enter");
        ASSERT_TRUE(shows("Unable to open serial port. COM2")) << screen();
        EXPECT_EQ(screen().find("G81 X25.0"), std::string::npos) << screen();
        keys("Space");
        ASSERT_TRUE(shows("Transfer to which NC")) << screen();
        keys("C-e F4");
        EXPECT_EQ(exit_code(), 0);
        std::string l = log();
        EXPECT_NE(l.find("WARNING: Unable to open serial port. COM2"), std::string::npos) << l;
        EXPECT_NE(l.find(c.reason), std::string::npos) << l;
        // The next case in a tmux server of its own: the old one may still
        // be on its way out.
        tmux_kill_server(socket_);
        socket_ = (dir_ / (std::string("tmux-") + std::to_string(&c - cases + 1) + ".sock")).string();
    }
}

// A mask into /proc: the listing walks no links (/proc/N/cwd leads back to
// the root) and stops where the catalogue would, so the start-up ends with
// a FATAL line soon, the rebuild notice on the screen meanwhile.
TEST_F(E2eTest, a_mask_into_proc_ends_with_a_fatal_line) {
    write_file((shop() / "paths.ini").string(), ":F:/proc/*\r\n");
    std::remove((shop() / "parts.ini").c_str());
    start_station(25);
    EXPECT_TRUE(shows("Startup: Rebuilding Part list.", 20.0)) << screen();
    EXPECT_EQ(exit_code(120.0), 1) << screen();
    std::string l = log();
    EXPECT_NE(l.find("FATAL: "), std::string::npos) << l;
    EXPECT_FALSE(fs::exists(shop() / "parts.ini"));
    std::error_code ec;
    auto size = fs::file_size(shop() / "temp.tmp", ec);
    if (!ec) {
        EXPECT_LT(size, 8u << 20) << "the listing stops at the catalogue's limit";
    }
}

TEST_F(E2eTest, compare_asked_on_the_part_screen_checks_the_next_punched_program) {
    add_config("NC1RECEIVE=1\r\nAUDIT=1\r\n");
    // The library's bracket as the machine holds it after an edit at the control.
    std::string program = read_file((shop() / "progs/mill/bracket.nc").string());
    program.replace(program.find("G01 X70.0 F300"), 14, "G01 X72.0 F300");
    write_file((dir_ / "punch.nc").string(), program);
    // The NC punches when told to, after the request.
    start_nc(1, {"--punch", (dir_ / "punch.nc").string(), "--punch-on-usr1", "--line-end", "crlf"});
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("C-e c");
    ASSERT_TRUE(eventually([&] { return log().find("STATUS: Compare: the next program from \"MILL-A\"") !=
                                        std::string::npos; }))
        << log();
    EXPECT_TRUE(shows("Part Number:│ ", 0.2)) << screen();  // nothing typed
    ASSERT_EQ(kill(ncs_.back(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return log().find("WARNING: Compared O1001") != std::string::npos; }, 20.0))
        << log() << read_file((dir_ / "ncsim1.txt").string());
    keys("Escape");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    const std::string l = log();
    EXPECT_NE(l.find("WARNING: Compared O1001 from \"MILL-A\" with progs\\mill\\bracket.nc: received line 11 "
                     "\"G01 X72.0 F300\", library line 11 \"G01 X70.0 F300\""),
              std::string::npos)
        << l;
    EXPECT_FALSE(fs::exists(shop() / "received" / "nc1" / "o1001.nc"));
    const std::string audit = read_file((shop() / "audit.txt").string());
    EXPECT_NE(audit.find("\r\nreceive\t"), std::string::npos) << audit;
    EXPECT_NE(audit.find("\tprogs\\mill\\bracket.nc\t"), std::string::npos) << audit;
    EXPECT_NE(audit.find("\tdifferent\tfinished\r\n"), std::string::npos) << audit;
}

// Four background transfers running when a signal ends the station: each
// gets its log line and its audit record, stopped, before the process ends.
TEST_F(E2eTest, a_signal_with_four_background_transfers_records_each_as_stopped) {
    struct Case {
        const char* name;
        int sig;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ncs_.clear();
        com_env_.clear();
        SetUp();
        add_config("ERRLEVEL=0\r\nAUDIT=1\r\nNC1BACKGROUND=1\r\nNC2BACKGROUND=1\r\nNC3BACKGROUND=1\r\nNC4BACKGROUND=1\r\n");
        std::string surface = "%\r\nO2000 (SURFACE)\r\n";
        for (int i = 0; i < 1500; ++i) surface += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i % 97) + ".5\r\n";
        write_file((shop() / "progs" / "common" / "surface.nc").string(), surface + "M30\r\n%\r\n");
        for (int com = 1; com <= 3; ++com) start_nc(com, {"--rate", "300"});
        start_nc(4, {"--baud", "19200", "--framing", "8N1", "--rate", "300"});
        start_station(25);
        ASSERT_TRUE(shows("Transfer to which NC")) << screen();
        for (const char* to : {"Enter", "Down Enter", "Down Enter", "Down Enter"}) {
            keys(to);
            ASSERT_TRUE(shows("Part Number:")) << screen();
            keys("s u Down Enter");
            ASSERT_TRUE(shows("Transfer to which NC")) << screen();
        }
        ASSERT_TRUE(eventually([&] {
            const std::string l = log();
            size_t n = 0;
            for (size_t at = l.find("Transfering \"SURFACE\""); at != std::string::npos;
                 at = l.find("Transfering \"SURFACE\"", at + 1))
                ++n;
            return n == 4;
        })) << log();
        // The station is the shell's child in the pane.
        const std::string shell =
            command_output("tmux -S " + shell_word(socket_) + " display-message -p -t station '#{pane_pid}'");
        const int shell_pid = std::atoi(shell.c_str());
        const std::string children =
            read_file("/proc/" + std::to_string(shell_pid) + "/task/" + std::to_string(shell_pid) + "/children");
        const pid_t station = pid_t(std::atoi(children.c_str()));
        ASSERT_GT(station, 0) << shell << children;
        ASSERT_EQ(kill(station, c.sig), 0);
        EXPECT_EQ(exit_code(), 128 + c.sig);

        const std::string l = log();
        const std::string audit = read_file((shop() / "audit.txt").string());
        const char* names[] = {"MILL-A", "MILL-B", "LATHE-C", "ROUTER-D"};
        for (int com = 1; com <= 4; ++com) {
            SCOPED_TRACE(names[com - 1]);
            EXPECT_NE(l.find(std::string("WARNING: Transfer of \"SURFACE\" stopped: the station ends (") + c.name +
                             ") (\"" + names[com - 1] + "\" on COM" + std::to_string(com) + ")"),
                      std::string::npos)
                << l;
            // Its record: the send to this NC, stopped.
            size_t at = audit.find(std::string("\t") + names[com - 1] + "\t" + std::to_string(com) + "\tSURFACE\t");
            ASSERT_NE(at, std::string::npos) << audit;
            std::string record = audit.substr(at, audit.find('\n', at) - at + 1);
            EXPECT_EQ(record.substr(record.rfind('\t') + 1), "stopped\r\n") << record;
        }
        EXPECT_EQ(l.find("Finish transfering \"SURFACE\""), std::string::npos) << l;
    }
}

}  // namespace

// The operator at MILL-A asks for BRACKET from the control: ncsim punches the
// request, switches to input and takes the answer, which must be the part
// whole, as a transfer from the menus sends it.
TEST_F(E2eTest, a_part_requested_from_mill_a_arrives_whole) {
    add_config("NC1REQUEST=1\r\nREQUESTDELAY=2\r\n");
    start_nc(1, {"--request", "bracket", "--punch-after", "2", "--answer-timeout", "20"});
    pid_t nc = ncs_.back();
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    int status = -1;
    ASSERT_TRUE(eventually([&] { return waitpid(nc, &status, WNOHANG) == nc; }, 30.0))
        << log() << read_file((dir_ / "ncsim1.txt").string());
    ncs_.pop_back();
    std::string said = read_file((dir_ / "ncsim1.txt").string());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("ncsim: answer of"), std::string::npos) << said;
    // What a transfer sends for the file: no '%' of its own, LF line ends, the closing '%'.
    std::string expected;
    for (char c : read_file((shop() / "progs/mill/bracket.nc").string()))
        if (c != '%' && c != '\r') expected += c;
    expected += "%";
    EXPECT_EQ(received(1), expected) << said;
    std::string l = log();
    EXPECT_NE(l.find("STATUS: Request from \"MILL-A\" on COM1: part \"BRACKET\""), std::string::npos) << l;
    EXPECT_NE(l.find("STATUS: Request from \"MILL-A\" answered: part \"BRACKET\""), std::string::npos) << l;
    EXPECT_FALSE(fs::exists(shop() / "received" / "nc1" / "o9999.nc"));
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
}

// Two background transfers to drip-fed ncsim NCs: the station is back at its
// menu at once, the Lines screen shows both going on, and a quit asks first.
TEST_F(E2eTest, two_background_transfers_on_the_lines_screen_and_a_quit_that_asks) {
    add_config("NC2BACKGROUND=1\r\nNC4BACKGROUND=1\r\n");
    std::string surface = "%\r\nO2000 (SURFACE)\r\n";
    for (int i = 0; i < 1500; ++i) surface += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i % 97) + ".5\r\n";
    write_file((shop() / "progs" / "common" / "surface.nc").string(), surface + "M30\r\n%\r\n");
    // The NCs work their buffers off slowly: flow control paces both lines.
    start_nc(2, {"--rate", "300"});
    start_nc(4, {"--baud", "19200", "--framing", "8N1", "--rate", "300"});
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("s u Down Enter");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Down Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("s u Down Enter");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    ASSERT_TRUE(shows("* sending")) << screen();

    keys("C-e F6");
    ASSERT_TRUE(shows(" NC               COM   line   state")) << screen();
    ASSERT_TRUE(eventually([&] {
        const std::string s = screen();
        return s.find("MILL-B           COM2  tty    sending SURFACE, ") != std::string::npos &&
               s.find("ROUTER-D         COM4  tty    sending SURFACE, ") != std::string::npos;
    })) << screen();
    // Bytes so far of MILL-B's transfer, read off its row.
    auto mill_b_bytes = [&] {
        const std::string s = screen();
        size_t at = s.find("MILL-B           COM2  tty    sending SURFACE, ");
        return at == std::string::npos ? -1L : std::atol(s.c_str() + at + 47);
    };
    const long first = mill_b_bytes();
    EXPECT_GT(first, 0) << screen();
    EXPECT_TRUE(eventually([&] { return mill_b_bytes() > first + 300; })) << screen();
    EXPECT_TRUE(shows("block ")) << screen();
    EXPECT_TRUE(shows(" ch/s ")) << screen();
    EXPECT_TRUE(shows("MILL-B: sending SURFACE")) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();

    keys("C-e F4");
    ASSERT_TRUE(shows("2 transfers running: Enter stops them and quits, Esc goes back")) << screen();
    keys("Enter");
    EXPECT_EQ(exit_code(), 0);
    const std::string l = log();
    EXPECT_NE(l.find("STATUS: Transfer of \"SURFACE\" stopped (\"MILL-B\" on COM2)"), std::string::npos) << l;
    EXPECT_NE(l.find("STATUS: Transfer of \"SURFACE\" stopped (\"ROUTER-D\" on COM4)"), std::string::npos) << l;
    EXPECT_EQ(l.find("Finish transfering \"SURFACE\""), std::string::npos) << l;
}

// The first day: the line named in veldar.ini alone (COM2LINE, no
// VELDAR_COM2), and Esc then Enter stopping a long foreground transfer
// (the example workshop sets TRANSFERESC=1): the NC gets no closing '%'.
TEST_F(E2eTest, a_line_set_in_veldar_ini_and_a_transfer_stopped_with_esc) {
    std::string surface = "%\r\nO2000 (SURFACE)\r\n";
    for (int i = 0; i < 1500; ++i) surface += "G1 X" + std::to_string(i) + ".0 Y" + std::to_string(i % 97) + ".5\r\n";
    write_file((shop() / "progs" / "common" / "surface.nc").string(), surface + "M30\r\n%\r\n");
    start_nc(2, {"--rate", "300"});
    // An empty VELDAR_COM2 is no choice: COM2LINE decides.
    com_env_ = " VELDAR_COM2=";
    add_config("ERRLEVEL=0\r\nCOM2LINE=" + (dir_ / "ttyNC2").string() + "\r\n");
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    keys("s u Down Enter");
    ASSERT_TRUE(shows("Esc asks whether to stop sending.")) << screen();
    ASSERT_TRUE(shows("G1 X40.0", 20.0)) << screen();  // echoed as it goes out
    keys("Escape");
    ASSERT_TRUE(shows("Stop sending to \"MILL-B\"? Enter stops, any other key goes on....")) << screen();
    keys("Enter");
    ASSERT_TRUE(shows("Transfer stopped....")) << screen();
    keys("Enter");
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    const std::string l = log();
    EXPECT_NE(l.find("DEBUG2: COM2 uses COM2LINE=" + (dir_ / "ttyNC2").string()), std::string::npos) << l;
    EXPECT_NE(l.find("WARNING: Transfer of \"SURFACE\" to \"MILL-B\" stopped by the operator"), std::string::npos) << l;
    EXPECT_EQ(l.find("Finish transfering \"SURFACE\""), std::string::npos) << l;
    // ncsim writes a program only once its '%' came: nothing of SURFACE is there.
    EXPECT_EQ(received(2).find("SURFACE"), std::string::npos) << received(2);
}

namespace {

// MILL-A's device server has hung: its listener's backlog is full, so the
// station's connection to it never completes. The real station keeps
// answering keys and ticking its clock while it tries, gives the try up
// after 5 s and says so once.
class E2eHungServerTest : public E2eTest {
protected:
    void run_with(const std::string& kind);
};

void E2eHungServerTest::run_with(const std::string& kind) {
    FullBacklogListener server;
    ASSERT_GT(server.port, 0);
    const std::string spec = kind + "127.0.0.1:" + std::to_string(server.port);
    com_env_ += " VELDAR_COM1=" + spec;
    start_nc(2);
    start_station(25);
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    // Each key answered well within the 5 s a try lasts, try under way or
    // not; the clock goes on.
    std::string clock_before = row(24);
    for (int i = 0; i < 4; ++i) {
        keys("Down Enter");
        EXPECT_TRUE(shows("Part Number:", 3.0)) << "try " << i << "\n" << screen();
        keys("Escape");
        EXPECT_TRUE(shows("Transfer to which NC", 3.0)) << screen();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string clock_now = row(24);
        EXPECT_NE(clock_now, clock_before) << "the frame's clock stood still";
        clock_before = clock_now;
    }
    // The try given up 5 s after the start, and the menu still answering.
    EXPECT_TRUE(eventually([&] { return log().find("Unable to open serial port. COM1") != std::string::npos; }, 10.0));
    keys("Down Enter");
    EXPECT_TRUE(shows("Part Number:", 3.0)) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Transfer to which NC", 3.0)) << screen();
    keys("C-e F4");
    EXPECT_EQ(exit_code(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("WARNING: Unable to open serial port. COM1"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: Serial line: " + spec + ": Connection timed out"), std::string::npos) << text;
}

TEST_F(E2eHungServerTest, keys_and_clock_go_on_while_a_tcp_device_server_takes_no_connection) { run_with("tcp:"); }

TEST_F(E2eHungServerTest, keys_and_clock_go_on_while_an_rfc2217_device_server_takes_no_connection) {
    run_with("rfc2217:");
}

}  // namespace
