// ncsim as a process on a pty: XOFF at its high-water mark and XON at its
// low-water mark, the program it stores, its figures, and its end on hang-up.
// Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NcsimTest, flow_control_program_and_report_on_a_pty) {
    char tmpl[] = "/tmp/veldar-ncsim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        execl(NCSIM_BINARY, "ncsim", "--pty", (dir / "nc").c_str(), "--baud", "115200", "--framing", "8N1",
              "--buffer", "64", "--high", "48", "--low", "16", "--rate", "2000", "--out", (dir / "got").c_str(),
              "--report", (dir / "report").c_str(), "--exit-on-hangup", "--parent-death", "--idle-timeout", "20",
              "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string slave;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') slave += c;
    close(out[0]);
    ASSERT_FALSE(slave.empty());
    EXPECT_EQ(fs::read_symlink(dir / "nc").string(), slave);

    int fd = open((dir / "nc").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // A program, then more than the buffer holds, all at once: a sender that ignores XOFF.
    std::string program = "O1 (A)\nG01 X5\n%";
    std::string flood(100, 'x');
    ASSERT_EQ(write(fd, (program + flood).data(), program.size() + flood.size()), ssize_t(program.size() + flood.size()));
    std::string back;
    pollfd q{fd, POLLIN, 0};
    while (back.size() < 2 && poll(&q, 1, 5000) == 1) {
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        back.append(buf, size_t(n));
    }
    EXPECT_EQ(back, "\x13\x11");  // XOFF at 48 held bytes, XON once worked down to 16
    close(fd);

    int status = -1;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "ncsim did not end on hang-up";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nc"))) << "its link is removed";

    EXPECT_EQ(slurp(dir / "got" / "program-001.nc"), program);
    std::map<std::string, double> r;
    std::istringstream in(slurp(dir / "report"));
    std::string line;
    while (std::getline(in, line))
        if (line.find('=') != std::string::npos) r[line.substr(0, line.find('='))] = std::stod(line.substr(line.find('=') + 1));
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

}  // namespace
