// ncsim as a process on a pty: XOFF at its high-water mark and XON at its
// low-water mark, the program it stores, its figures, and its end on hang-up;
// what it punches with each option, and its punch held by XOFF.
// Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts ncsim on a pty linked at dir/nc with these options after the
// common ones; its pid and the slave it named, or -1 when it named none.
pid_t start_ncsim(const fs::path& dir, std::vector<std::string> options, std::string* slave_path = nullptr) {
    int out[2];
    if (pipe(out) != 0) return -1;
    std::vector<std::string> args = {"ncsim", "--pty", (dir / "nc").string(), "--report", (dir / "report").string(),
                                     "--exit-on-hangup", "--parent-death", "--idle-timeout", "20", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string slave;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') slave += c;
    close(out[0]);
    if (slave.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    if (slave_path) *slave_path = slave;
    return pid;
}

// The station's side of the pty, raw.
int open_raw(const fs::path& link) {
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// What the station side reads within a few seconds, up to want bytes.
std::string read_back(int fd, size_t want, int wait_ms = 5000) {
    std::string back;
    pollfd q{fd, POLLIN, 0};
    while (back.size() < want && poll(&q, 1, wait_ms) == 1) {
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        back.append(buf, size_t(n));
    }
    return back;
}

// Waits (bounded) for ncsim to end on the hang-up; its exit status or -1.
int wait_end(pid_t pid) {
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

std::map<std::string, double> read_report(const fs::path& file) {
    std::map<std::string, double> r;
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line))
        if (line.find('=') != std::string::npos) r[line.substr(0, line.find('='))] = std::stod(line.substr(line.find('=') + 1));
    return r;
}

TEST(NcsimTest, flow_control_program_and_report_on_a_pty) {
    char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    std::string slave;
    pid_t pid = start_ncsim(dir, {"--baud", "115200", "--framing", "8N1", "--buffer", "64", "--high", "48", "--low",
                                  "16", "--rate", "2000", "--out", (dir / "got").string()},
                            &slave);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink(dir / "nc").string(), slave);

    int fd = open_raw(dir / "nc");
    ASSERT_GE(fd, 0);
    // A program, then more than the buffer holds, all at once: a sender that ignores XOFF.
    std::string program = "O1 (A)\nG01 X5\n%";
    std::string flood(100, 'x');
    ASSERT_EQ(write(fd, (program + flood).data(), program.size() + flood.size()), ssize_t(program.size() + flood.size()));
    EXPECT_EQ(read_back(fd, 2), "\x13\x11");  // XOFF at 48 held bytes, XON once worked down to 16
    close(fd);

    ASSERT_EQ(wait_end(pid), 0) << "ncsim ends on hang-up";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nc"))) << "its link is removed";

    EXPECT_EQ(slurp(dir / "got" / "program-001.nc"), program);
    std::map<std::string, double> r = read_report(dir / "report");
    size_t total = program.size() + flood.size();
    EXPECT_EQ(r["bytes"], double(total));
    EXPECT_EQ(r["xoffs"], 1);
    // What counts as after the XOFF depends on when ncsim looked (a flood
    // written at once is dated back from its look), so only the bound is certain.
    EXPECT_LE(r["overshoot_max"], double(total - 48));
    EXPECT_GT(r["overruns"], 0);
    EXPECT_EQ(r["kept"] + r["overruns"], double(total));
    EXPECT_LE(r["throughput"], 1.0001) << "ncsim never takes bytes faster than the line rate";
    fs::remove_all(dir);
}

// What was sent after the XOFF counts what the sender sent once the XOFF
// had gone, not what it had sent before and ncsim had yet to take at the
// wire's pace.
TEST(NcsimTest, sent_after_the_xoff_leaves_out_what_was_sent_before_it) {
    char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    // 9600 baud: the 40 bytes written at once take ncsim 42 ms to take in,
    // so most of them are still waiting when the XOFF goes at 16.
    pid_t pid = start_ncsim(dir, {"--baud", "9600", "--framing", "8N1", "--buffer", "256", "--high", "16", "--low",
                                  "8", "--rate", "200"});
    ASSERT_GT(pid, 0);
    int fd = open_raw(dir / "nc");
    ASSERT_GE(fd, 0);
    const std::string before(40, 'x'), after = "yyy";
    ASSERT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size()));
    ASSERT_EQ(read_back(fd, 1), "\x13");
    // A sender that heeds the XOFF a little late: three characters after it.
    ASSERT_EQ(write(fd, after.data(), after.size()), ssize_t(after.size()));
    EXPECT_EQ(read_back(fd, 1), "\x11");
    close(fd);
    ASSERT_EQ(wait_end(pid), 0);
    std::map<std::string, double> r = read_report(dir / "report");
    EXPECT_EQ(r["bytes"], double(before.size() + after.size()));
    EXPECT_EQ(r["xoffs"], 1);
    EXPECT_EQ(r["sent_after_max"], double(after.size()));
    EXPECT_GT(r["overshoot_raw_max"], double(after.size())) << "as the wire is dated, what came before counts too";
    fs::remove_all(dir);
}

}  // namespace

namespace {

// ncsim --punch on a pty: started by SIGUSR1 once the station's side is
// open and raw; reads what it punches until want bytes or 10 s.
struct Puncher {
    fs::path dir;
    pid_t pid = -1;
    int fd = -1;

    Puncher(const std::string& program, std::vector<std::string> options) {
        char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir / "o1.nc", std::ios::binary) << program;
        std::vector<std::string> args = {"ncsim", "--pty", (dir / "nc").string(), "--punch", (dir / "o1.nc").string(),
                                         "--punch-on-usr1", "--report", (dir / "report").string(), "--parent-death",
                                         "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(NCSIM_BINARY, argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && !fs::exists(dir / "nc"); ++i) usleep(10000);
        fd = open((dir / "nc").c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        kill(pid, SIGUSR1);
    }
    // Up to want bytes, waiting at most ms for each.
    std::string read_some(size_t want, int ms) {
        std::string got;
        pollfd q{fd, POLLIN, 0};
        while (got.size() < want && poll(&q, 1, ms) == 1) {
            char buf[256];
            ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    void send(char c) { ASSERT_EQ(write(fd, &c, 1), 1); }
    std::map<std::string, std::string> report() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        std::map<std::string, std::string> r;
        std::istringstream in(slurp(dir / "report"));
        std::string line;
        while (std::getline(in, line))
            if (line.find('=') != std::string::npos) r[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        return r;
    }
    ~Puncher() {
        if (fd >= 0) close(fd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
};

// A drip-fed NC: a feed hold at a program line keeps the sender in XOFF
// for its time, blank lines and the '%' not counted as program lines.
TEST(NcsimTest, a_feed_hold_at_a_program_line_holds_xoff_for_its_time) {
    char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    pid_t pid = start_ncsim(dir, {"--baud", "115200", "--framing", "8N1", "--feed-hold", "3:1.5"});
    ASSERT_GT(pid, 0);
    int fd = open_raw(dir / "nc");
    ASSERT_GE(fd, 0);
    const std::string upto_hold = "\n\nO1 (A)\nG1 X1\n\nG1 X2\n";  // line 3 is G1 X2
    ASSERT_EQ(write(fd, upto_hold.data(), upto_hold.size()), ssize_t(upto_hold.size()));
    EXPECT_EQ(read_back(fd, 1), "\x13");
    timespec held{}, freed{};
    clock_gettime(CLOCK_MONOTONIC, &held);
    EXPECT_EQ(read_back(fd, 1), "\x11");
    clock_gettime(CLOCK_MONOTONIC, &freed);
    EXPECT_GE(double(freed.tv_sec - held.tv_sec) + double(freed.tv_nsec - held.tv_nsec) / 1e9, 1.3);
    const std::string rest = "G1 X3\nM30\n%";
    ASSERT_EQ(write(fd, rest.data(), rest.size()), ssize_t(rest.size()));
    EXPECT_EQ(read_back(fd, 1, 700), "") << "one hold only";
    close(fd);
    ASSERT_EQ(wait_end(pid), 0);
    std::map<std::string, double> r = read_report(dir / "report");
    EXPECT_EQ(r["feed_holds"], 1);
    EXPECT_EQ(r["xoffs"], 1);
    EXPECT_EQ(r["bytes"], double(upto_hold.size() + rest.size()));
    fs::remove_all(dir);
}

// A controller that ends a drip-feed at M30: it reads no more, holding the
// sender in XOFF, or it drops the line and ends.
TEST(NcsimTest, stops_reading_after_m30_by_xoff_or_by_dropping_the_line) {
    for (const char* how : {"xoff", "hangup"}) {
        SCOPED_TRACE(how);
        char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fs::path dir = tmpl;
        pid_t pid = start_ncsim(dir, {"--baud", "115200", "--framing", "8N1", "--stop-at-m30", how});
        ASSERT_GT(pid, 0);
        int fd = open_raw(dir / "nc");
        ASSERT_GE(fd, 0);
        // M300 is no M30; N20 M30 is.
        const std::string program = "O1\nN10 M300\nN20 M30\n";
        ASSERT_EQ(write(fd, program.data(), program.size()), ssize_t(program.size()));
        if (std::string(how) == "xoff") {
            EXPECT_EQ(read_back(fd, 1), "\x13");
            const std::string more = "%\nO2\nG1\n";
            ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
            EXPECT_EQ(read_back(fd, 1, 700), "") << "no XON: it stays held";
            close(fd);
        } else {
            pollfd q{fd, POLLIN, 0};
            ASSERT_EQ(poll(&q, 1, 5000), 1);
            EXPECT_NE(q.revents & (POLLHUP | POLLERR), 0) << "the line is dropped";
        }
        ASSERT_EQ(wait_end(pid), 0);
        if (std::string(how) == "hangup") close(fd);
        std::map<std::string, double> r = read_report(dir / "report");
        EXPECT_EQ(r["bytes"], double(program.size())) << "nothing read after the M30 line";
        fs::remove_all(dir);
    }
}

TEST(NcsimPunchTest, leader_line_ends_and_end_markers_as_on_the_wire) {
    const std::string program = "%\r\nO1 (A)\r\nG0 X1\r\nM30\r\n%\r\n";
    struct Case {
        std::vector<std::string> options;
        std::string wire;
    } cases[] = {
        {{}, "%\nO1 (A)\nG0 X1\nM30\n%"},
        {{"--line-end", "crlf", "--leader", "3"}, std::string(3, '\0') + "%\r\nO1 (A)\r\nG0 X1\r\nM30\r\n%" + std::string(3, '\0')},
        {{"--line-end", "lfcrcr", "--end", "etx"}, "%\n\r\rO1 (A)\n\r\rG0 X1\n\r\rM30\n\r\r\x03"},
        {{"--end", "eot"}, "%\nO1 (A)\nG0 X1\nM30\n\x04"},
        {{"--end", "silence"}, "%\nO1 (A)\nG0 X1\nM30\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[1]);
        std::vector<std::string> options = {"--baud", "115200", "--framing", "8N1"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Puncher nc(program, options);
        ASSERT_GE(nc.fd, 0);
        EXPECT_EQ(nc.read_some(c.wire.size() + 1, 300), c.wire);  // and nothing more
        std::map<std::string, std::string> r = nc.report();
        EXPECT_EQ(r["punch_bytes"], std::to_string(c.wire.size()));
        EXPECT_EQ(r["punch_xoffs"], "0");
    }
}

TEST(NcsimPunchTest, xoff_holds_the_punch_after_its_overshoot_until_xon) {
    std::string program;
    for (int n = 0; n < 40; ++n) program += "N" + std::to_string(100 + n) + " G1 X1\n";  // 480 bytes
    for (int overshoot : {0, 4}) {
        SCOPED_TRACE(overshoot);
        Puncher nc(program, {"--baud", "2400", "--framing", "8N1", "--overshoot", std::to_string(overshoot)});
        ASSERT_GE(nc.fd, 0);
        std::string got = nc.read_some(50, 2000);
        ASSERT_EQ(got.size(), 50u);
        nc.send('\x13');
        // 400 ms would be 96 characters at 2400: a held NC sends its
        // overshoot and what was on its way when the XOFF came.
        std::string after = nc.read_some(program.size(), 400);
        EXPECT_GE(after.size(), size_t(overshoot));
        EXPECT_LE(after.size(), size_t(overshoot) + 2);
        nc.send('\x11');
        got += after + nc.read_some(program.size() - got.size() - after.size(), 2000);
        EXPECT_EQ(got, program);
        std::map<std::string, std::string> r = nc.report();
        EXPECT_EQ(r["punch_bytes"], std::to_string(program.size()));
        EXPECT_EQ(r["punch_xoffs"], "1");
        EXPECT_EQ(r["punch_overshoot_max"], std::to_string(overshoot));
    }
}

}  // namespace

// --request: the request program on the wire, then the answer taken (exit 0)
// or none within the time-out (exit 1).
TEST(NcsimRequestTest, punches_the_request_and_ends_on_the_answer_or_its_absence) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "silent");
        char tmpl[] = "/tmp/ncsim-request-XXXXXX";
        fs::path dir = mkdtemp(tmpl);
        pid_t pid = start_ncsim(dir, {"--baud", "115200", "--framing", "8N1", "--request", "bracket",
                                      "--answer-timeout", "1", "--out", (dir / "out").string()});
        ASSERT_GT(pid, 0);
        int fd = open_raw(dir / "nc");
        ASSERT_GE(fd, 0);
        const std::string wire = "%\nO9999\n(PRG=BRACKET)\nM30\n%";
        EXPECT_EQ(read_back(fd, wire.size()), wire);
        const std::string answer = "\nO1 (BRACKET)\nG0 X1\nM30\n%";
        if (answered) ASSERT_EQ(write(fd, answer.data(), answer.size()), ssize_t(answer.size()));
        EXPECT_EQ(wait_end(pid), answered ? 0 : 1);
        if (answered) EXPECT_EQ(slurp(dir / "out" / "program-001.nc"), answer);
        close(fd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}
