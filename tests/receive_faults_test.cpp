// Receptions against what goes wrong under them: a disk that fills within a
// write (a fault of the test, and a real tmpfs filling and freeing), a disk
// that keeps other bytes than it was given, bursts that come faster than the
// line rate (a real pty and a real socket written all at once, and an
// in-process NC that ignores XOFF while the disk stalls), version numbers
// used up and a temporary file that a killed station left. The real main
// cycle on the test host throughout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "console/keys.h"
#include "lines/lines.h"
#include "pc/host/host_lines.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "receive_support.h"
#include "test_support.h"

namespace {

// A program of about size bytes as an NC punches it, LF line ends.
std::string punched_program(const std::string& o, size_t size) {
    std::string p = "%\n" + o + " (BIG)\n";
    for (int i = 0; p.size() < size; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F300\n", i, i % 1000, i * 3, (i * 7) % 1000);
        p += line;
    }
    return p + "M30\n%";
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// When the last reception ended, on the virtual clock.
int64_t ended_us = -1;
void note_end(const ReceptionReport*) { ended_us = test_host_now_us(); }

class ReceiveFaultTest : public ReceivingMillTest {
protected:
    // Writes text to fd at at_ms, each write as much as the kernel takes,
    // the rest as it makes room: an NC that does not wait for the line.
    void write_at(int fd, int64_t at_ms, const std::string& text) {
        auto left = std::make_shared<std::string>(text);
        auto step = std::make_shared<std::function<void()>>();
        *step = [fd, left, step] {
            ssize_t n = ::send(fd, left->data(), left->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(fd, left->data(), left->size());
            if (n > 0) left->erase(0, size_t(n));
            if (!left->empty()) test_host_at(test_host_now_ms() + 5, *step);
            else *step = nullptr;  // the cycle of shared pointers ends
        };
        test_host_at(at_ms, [step] { (*step)(); });
    }
};

// What the NC sends all at once, faster than the line, on a pty and on a raw
// TCP device server: the UART takes it at the line rate, the ring's XOFF is
// ignored, and nothing is dropped for want of room.
TEST_F(ReceiveFaultTest, bursts_from_a_pty_and_a_socket_lose_nothing) {
    struct Case {
        const char* name;
        bool socket;
        size_t size;
    } cases[] = {{"pty 10 KB", false, 10 * 1024}, {"pty 20 KB", false, 20 * 1024},
                 {"socket 10 KB", true, 10 * 1024}, {"socket 20 KB", true, 20 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string program = punched_program("O4001", c.size);
        int far = -1;
        if (c.socket) {
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(server, 0);
            fds_.push_back(server);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(server, 1), 0);
            socklen_t len = sizeof a;
            ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
            line_ = tcp_line_create(("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
            // The device server takes the station's connection and sends it all in one segment.
            std::vector<int>* fds = &fds_;
            test_host_at(400, [server, fds] { fds->push_back(accept4(server, nullptr, nullptr, SOCK_CLOEXEC)); });
            test_host_at(500, [fds, program] {
                ASSERT_EQ(::send(fds->back(), program.data(), program.size(), MSG_NOSIGNAL), ssize_t(program.size()));
            });
        } else {
            far = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            ASSERT_GE(far, 0);
            fds_.push_back(far);
            ASSERT_EQ(grantpt(far), 0);
            ASSERT_EQ(unlockpt(far), 0);
            line_ = tty_line_create(ptsname(far));
            write_at(far, 500, program);
        }
        uart_attach_line(1, line_);
        ended_us = -1;
        test_host_at(400, [] { set_reception_hook(note_end); });
        // A pty hands its bytes on in pieces as the kernel gets round to it, while
        // the virtual clock runs on: no end by silence may come in between.
        EXPECT_EQ(run_for(8000, "RECEIVEIDLE=60\r\n"), 0);
        EXPECT_TRUE(same_text(read_file("received/nc1/o4001.nc"), stored(program)));
        // Handed over at the line rate (115200 8N1, 10 bits a character): the
        // end comes no sooner than the program's characters take on the wire.
        EXPECT_GE(ended_us - 500000, int64_t(program.size() - 16) * 10 * 1000000 / 115200);
        EXPECT_TRUE(has_prefix(logged("STATUS"), "Received O4001 \"BIG\" from \"MILL-A\": " +
                                                     std::to_string(stored(program).size()) +
                                                     " bytes, received/nc1/o4001.nc, 0 errors"))
            << read_file("log.txt");
        EXPECT_TRUE(logged("WARNING").empty()) << read_file("log.txt");
    }
}

// An NC that goes on sending through XOFF while the disk stalls: the ring
// fills, the UART overruns, and the reception that takes the bytes after
// each loss counts it and is kept apart.
TEST_F(ReceiveFaultTest, a_burst_beyond_the_ring_is_counted_and_kept_apart) {
    TestNc* nc = test_nc_attach(1);
    const std::string program = punched_program("O4002", 30 * 1024);
    test_host_at(500, [nc, program] { test_nc_send(nc, bytes_of(program)); });
    test_host_at(600, [] { test_disk_fault.stall_ms = 2500; });
    EXPECT_EQ(run_for(10000), 0);
    EXPECT_FALSE(file_exists("received/nc1/o4002.nc"));
    ASSERT_TRUE(file_exists("received/nc1/o4002.err"));
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << read_file("log.txt");
    const std::string& w = warnings[0];
    ASSERT_NE(w.find(" errors, kept apart"), std::string::npos) << w;
    size_t comma = w.rfind(", ", w.find(" errors, kept apart"));
    long errors = std::atol(w.c_str() + comma + 2);
    // At 115200 the 2.5 s stall lets about 28,000 characters come while
    // the ring holds 8,192: each lost one is one overrun.
    const long stored_bytes = long(read_file("received/nc1/o4002.err").size());
    EXPECT_GT(errors, 10000) << w;
    EXPECT_LT(stored_bytes, long(stored(program).size()));
}

// The disk fills within a write and frees later, as a fault and on a real
// tmpfs: the reception goes on from the first byte not on the disk, and
// what is stored is what came. A disk that keeps other bytes than it was
// given is found by the digest read back and the file is kept apart.
TEST_F(ReceiveFaultTest, a_write_cut_short_goes_on_from_the_first_byte_not_written) {
    const std::string program = punched_program("O4003", 12 * 1024);
    struct Case {
        const char* name;
        int32_t cut_after;
    } cases[] = {{"cut inside the first write", 1000}, {"cut at one byte", 1}, {"cut one short of the write", 4095}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        TestNc* nc = test_nc_attach(1);
        // An old version: it stays whole and becomes .001.
        write_file("received/nc1/o4003.nc", "%\r\nO4003 (OLD)\r\nM30\r\n%\r\n");
        test_host_at(500, [nc, program] { test_nc_punch(nc, bytes_of(program)); });
        int32_t cut_after = c.cut_after;
        test_host_at(550, [cut_after] { test_disk_fault.cut_after = cut_after; });
        test_host_at(6500, [] { test_disk_fault.full = 0; });
        EXPECT_EQ(run_for(15000), 0);
        EXPECT_TRUE(same_text(read_file("received/nc1/o4003.nc"), stored(program)));
        EXPECT_EQ(read_file("received/nc1/o4003.001"), "%\r\nO4003 (OLD)\r\nM30\r\n%\r\n");
        EXPECT_TRUE(has_prefix(logged("STATUS"), "Receive: writing again for \"MILL-A\""));
        EXPECT_EQ(logged("WARNING"),
                  std::vector<std::string>{"Receive: cannot write to received/nc1, \"MILL-A\" held: No space left on device"});
    }
    TearDown();
    SetUp();
    TestNc* nc = test_nc_attach(1);
    write_file("received/nc1/o4003.nc", "%\r\nO4003 (OLD)\r\nM30\r\n%\r\n");
    test_host_at(500, [nc, program] { test_nc_punch(nc, bytes_of(program)); });
    test_host_at(550, [] { test_disk_fault.altered = 1; });
    EXPECT_EQ(run_for(6000), 0);
    EXPECT_EQ(read_file("received/nc1/o4003.nc"), "%\r\nO4003 (OLD)\r\nM30\r\n%\r\n");
    EXPECT_FALSE(file_exists("received/nc1/o4003.001"));
    EXPECT_TRUE(file_exists("received/nc1/o4003.cut"));
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("kept apart, cut short: the file on the disk is not what came from the line"),
              std::string::npos)
        << warnings[0];
}

// RECEIVEDIR on a tmpfs of its own that a filler fills mid-reception and
// frees 6 s later: the NC is held, nothing is written twice or skipped, and
// the older version stays whole. Needs root to mount, as CI has.
TEST_F(ReceiveFaultTest, a_real_tmpfs_filling_and_freeing_mid_reception) {
    std::filesystem::create_directories("disk");
    if (geteuid() != 0 || mount("tmpfs", "disk", "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    struct Unmount {
        ~Unmount() { umount2("disk", MNT_DETACH); }
    } unmount;
    TestNc* nc = test_nc_attach(1);
    const std::string program = punched_program("O4004", 40 * 1024);
    write_file("disk/nc1/o4004.nc", "%\r\nO4004 (OLD)\r\nM30\r\n%\r\n");
    test_host_at(500, [nc, program] { test_nc_punch(nc, bytes_of(program)); });
    // Whatever room is left goes to the filler, 1 s into the punch.
    test_host_at(1500, [] {
        int fd = open("disk/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        static char block[4096];
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        while (fd >= 0 && write(fd, block, 1) > 0) {
        }
        if (fd >= 0) close(fd);
    });
    test_host_at(7500, [] { unlink("disk/filler"); });
    EXPECT_EQ(run_for(30000, "RECEIVEDIR=disk\r\n"), 0);
    EXPECT_TRUE(same_text(read_file("disk/nc1/o4004.nc"), stored(program)));
    EXPECT_EQ(read_file("disk/nc1/o4004.001"), "%\r\nO4004 (OLD)\r\nM30\r\n%\r\n");
    EXPECT_EQ(command_output("ls disk/nc1"), "o4004.001\no4004.nc\n");
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 1u) << read_file("log.txt");
    EXPECT_EQ(warnings[0], "Receive: cannot write to disk/nc1, \"MILL-A\" held: No space left on device");
    EXPECT_TRUE(has_prefix(logged("STATUS"), "Receive: writing again for \"MILL-A\""));
    EXPECT_TRUE(has_prefix(logged("STATUS"), "Received O4004 \"BIG\" from \"MILL-A\": " +
                                                 std::to_string(stored(program).size()) +
                                                 " bytes, disk/nc1/o4004.nc, 0 errors"));
}

// .001 to .999 taken: the log says the numbers are used up; a receive.tmp
// that a killed station left is kept apart at the next start with a warning.
TEST_F(ReceiveFaultTest, version_numbers_used_up_and_a_left_over_temporary_file) {
    TestNc* nc = test_nc_attach(1);
    write_file("received/nc1/o4005.nc", "%\r\nO4005 (A)\r\nM30\r\n%\r\n");
    for (int n = 1; n <= 999; ++n) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%03d", n);
        write_file("received/nc1/o4005" + std::string(ext), "old\r\n");
    }
    write_file("received/nc1/receive.tmp", "%\r\nO4006 (CUT-BY-A-KILL)\r\nG1 X1");
    test_host_at(500, [nc] { test_nc_punch(nc, bytes_of("%\nO4005 (B)\nM30\n%")); });
    EXPECT_EQ(run_for(3000), 0);
    EXPECT_EQ(read_file("received/nc1/o4005.nc"), "%\r\nO4005 (A)\r\nM30\r\n%\r\n");
    EXPECT_EQ(read_file("received/nc1/o4005.cut"), "%\r\nO4005 (B)\r\nM30\r\n%\r\n");
    EXPECT_EQ(read_file("received/nc1/o4006.cut"), "%\r\nO4006 (CUT-BY-A-KILL)\r\nG1 X1");
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Receive: a reception from \"MILL-A\" cut short when the station last ended is kept apart: "
                           "received/nc1/o4006.cut");
    EXPECT_EQ(warnings[1], "Receive: the version numbers of o4005 in received/nc1 are used up (.001 to .999)");
    EXPECT_EQ(warnings[2], "Received O4005 \"B\" from \"MILL-A\": 22 bytes, received/nc1/o4005.cut, 0 errors, kept "
                           "apart, version numbers used up");
}

}  // namespace
