// The RFC 2217 line: against ser2net in telnet mode on a free loopback port,
// with the far port a pty whose settings the test reads back; and against a
// small scripted server for what a pty cannot show (modem lines, a refusal);
// and the line service listening through ser2net that is down at first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "config/settings.h"
#include "console/console.h"
#include "lines/lines.h"
#include "pc/host/host_lines.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "pc/uart_regs.h"
#include "serial/uart_driver.h"
#include "port_support.h"
#include "ser2net_support.h"
#include "test_support.h"

namespace {


bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    termios slave_settings() const {
        termios t{};
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            tcgetattr(fd, &t);
            close(fd);
        }
        return t;
    }
    std::string read_some(size_t want) const {
        std::string out;
        char buf[256];
        while (out.size() < want && readable(master, 3000)) {
            ssize_t n = read(master, buf, std::min(sizeof buf, want - out.size()));
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

class Rfc2217Test : public ::testing::Test {
protected:
    void SetUp() override {
        serial_close();
        test_host_install();
    }
    void TearDown() override {
        serial_close();
        uart_attach_line(1, nullptr);
        if (line) line->ops->destroy(line);
    }
    // The far end is a real server on the real clock: the line is opened
    // here as the real host would, waiting for its descriptor, since the
    // test host's clock runs ahead of any real answer.
    void attach(int port) {
        line = rfc2217_line_create(("rfc2217:127.0.0.1:" + std::to_string(port)).c_str());
        for (int i = 0; i < 300 && line->ops->open(line) == LINE_OPEN_PENDING; ++i) {
            int fd = -1;
            line->ops->read_ready(line, &fd);
            if (fd >= 0) readable(fd & ~PC_WAKE_WRITABLE, 10);
        }
        uart_attach_line(1, line);
    }
    SerialLine* line = nullptr;
};

TEST_F(Rfc2217Test, ser2net_sets_the_far_ports_rate_and_stop_bits_and_passes_bytes_as_they_are) {
    if (access(SER2NET, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    Ser2net server;
    ASSERT_TRUE(server.start(pty.slave)) << "ser2net did not start";
    attach(server.port);

    const struct {
        int32_t rate;
        int16_t data, stop, parity;
        speed_t code;
        bool two_stop_bits;
    } cases[] = {
        {19200, 7, 2, 2, B19200, true},
        {115200, 8, 1, 0, B115200, false},
        {2400, 8, 2, 0, B2400, true},
        {38400, 7, 1, 1, B38400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(int16_t(c.rate)), line_control_byte(c.data, c.stop, c.parity)), 1);
        ASSERT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
        // ser2net applies the settings as its own pace allows.
        termios t{};
        for (int i = 0; i < 300; ++i) {
            t = pty.slave_settings();
            if (cfgetospeed(&t) == c.code && bool(t.c_cflag & CSTOPB) == c.two_stop_bits) break;
            readable(pty.master, 10);
            pc_pause_ms(1);
        }
        EXPECT_EQ(cfgetospeed(&t), c.code);
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.two_stop_bits);
        serial_close();
    }

    // Bytes both ways, 255 included: telnet's IAC is doubled and undone.
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    serial_send_text("G1\xff\n", 0);
    pc_pause_ms(10);
    EXPECT_EQ(pty.read_some(4), "G1\xff\n");
    ASSERT_EQ(write(pty.master, "\x13\xff\x11", 3), 3);
    std::string got;
    for (int i = 0; i < 300 && got.size() < 3; ++i) {
        pc_pause_ms(1);
        int fd = -1;
        line->ops->read_ready(line, &fd);
        if (receive_ring.count == 0 && fd >= 0) readable(fd, 10);
        while (receive_ring.count > 0) got += char(serial_poll());
    }
    EXPECT_EQ(got, "\x13\xff\x11");
}

// A device server of a few lines: takes up (or refuses) the COM-PORT-OPTION,
// then sends its script and keeps what the station sent.
struct ScriptedServer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::string received;
    // A server whose serial side stops taking bytes: once it has answered it
    // reads nothing more until finish(), through a small receive buffer.
    bool stops_reading = false;
    std::atomic<bool> release{false};
    bool start(bool agree, std::string script) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stops_reading) {
            int size = 1024;
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, agree, script] {
            if (!readable(listener, 5000)) return;
            int c = accept(listener, nullptr, nullptr);
            const std::string offer = "\xff\xfb\x2c";  // IAC WILL COM-PORT-OPTION
            bool answered = false;
            char buf[512];
            while (readable(c, 3000)) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received.append(buf, size_t(n));
                if (!answered && received.find(offer) != std::string::npos) {
                    answered = true;
                    std::string reply = std::string("\xff") + (agree ? "\xfd" : "\xfe") + "\x2c" + script;
                    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    while (stops_reading && !release) usleep(10000);
                }
            }
            close(c);
        });
        return true;
    }
    // A server that stopped reading reads again.
    void resume() { release = true; }
    // Waits for the station to close the connection; what it sent is then whole.
    void finish() {
        release = true;
        if (thread.joinable()) thread.join();
    }
    ~ScriptedServer() {
        finish();
        if (listener >= 0) close(listener);
    }
};

// IAC SB COM-PORT-OPTION command value IAC SE, as the station sends them.
std::string command(uint8_t code, std::string value) {
    return std::string("\xff\xfa\x2c") + char(code) + value + "\xff\xf0";
}

TEST_F(Rfc2217Test, framing_and_modem_lines_travel_as_com_port_commands) {
    ScriptedServer server;
    // NOTIFY-MODEMSTATE: CTS and DSR on, DCD and RI off.
    ASSERT_TRUE(server.start(true, command(107, "\x30")));
    attach(server.port);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(int16_t(115200)), line_control_byte(7, 2, 1)), 1);
    ASSERT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
    uint8_t msr = 0;
    for (int i = 0; i < 300 && (msr & 0xF0) != 0x30; ++i) {
        int fd = -1;
        line->ops->read_ready(line, &fd);
        if (fd >= 0) readable(fd, 10);
        pc_pause_ms(1);
        msr = serial_modem_status();
    }
    EXPECT_EQ(msr & 0xF0, 0x30);
    EXPECT_EQ(serial_has_modem_lines(), 1);
    serial_set_handshake(HANDSHAKE_RTS_CTS);  // raises DTR and RTS
    EXPECT_EQ(serial_clear_to_send(), 1);
    serial_close();                           // and puts them back down
    uart_attach_line(1, nullptr);
    line->ops->destroy(line);
    line = nullptr;
    server.finish();

    const std::string& got = server.received;
    auto at = [&got](const std::string& what) { return got.find(what); };
    EXPECT_NE(at(command(5, "\x01")), std::string::npos) << "no flow control of the server's own";
    // 115200 is 0x0001C200; odd parity is 2; two stop bits 2.
    const size_t rate = at(command(1, std::string("\x00\x01\xc2\x00", 4)));
    EXPECT_NE(rate, std::string::npos);
    EXPECT_NE(at(command(2, "\x07")), std::string::npos);
    EXPECT_NE(at(command(3, "\x02")), std::string::npos);
    EXPECT_NE(at(command(4, "\x02")), std::string::npos);
    const size_t dtr_on = at(command(5, "\x08")), rts_on = at(command(5, "\x0b"));
    const size_t dtr_off = got.rfind(command(5, "\x09")), rts_off = got.rfind(command(5, "\x0c"));
    ASSERT_NE(dtr_on, std::string::npos);
    ASSERT_NE(rts_on, std::string::npos);
    EXPECT_GT(dtr_off, dtr_on);
    EXPECT_GT(rts_off, rts_on);
}

// A device server that takes nothing for a while: what the station's socket
// still holds has not reached the NC, so the transmitter does not read
// empty (and a transfer is not finished) until the server has taken it.
TEST_F(Rfc2217Test, bytes_still_in_the_socket_keep_the_transmitter_busy) {
    ScriptedServer server;
    server.stops_reading = true;
    ASSERT_TRUE(server.start(true, ""));
    attach(server.port);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    ASSERT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
    // A program's last line: the kernel takes it all (nothing is held back
    // on the station's side), the far end not yet.
    serial_send_text("M30\r\n%\r\n", 0);
    pc_pause_ms(20);
    ASSERT_EQ(line->ops->output_pending(line), 0);
    ASSERT_GT(uart_line_queued(1), 0);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_TEMT, 0) << "the transmitter is not empty";
    server.resume();
    serial_set_stall_limit(5);
    EXPECT_EQ(serial_wait_sent(), 1);
    EXPECT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
    EXPECT_EQ(uart_line_queued(1), 0);
    serial_set_stall_limit(0);
    serial_close();
    uart_attach_line(1, nullptr);
    line->ops->destroy(line);
    line = nullptr;
    server.finish();
    const std::string end = "M30\r\n%\r\n";
    ASSERT_GE(server.received.size(), end.size());
    EXPECT_EQ(server.received.substr(server.received.size() - end.size()), end);
}

TEST_F(Rfc2217Test, a_server_that_refuses_the_option_is_a_line_that_cannot_be_opened) {
    ScriptedServer server;
    ASSERT_TRUE(server.start(false, ""));
    attach(server.port);
    EXPECT_EQ(line->state, LineState::NOT_OPENED);
    const std::string reason = line->reason;
    EXPECT_EQ(reason.rfind("rfc2217:127.0.0.1:" + std::to_string(server.port) + ": ", 0), 0u) << reason;
    EXPECT_NE(reason.find("refused the COM-PORT-OPTION (RFC 2217)"), std::string::npos) << reason;
}

// The line service listening through a device server that is down at first:
// the line is tried again after a growing pause, logged once, and a program
// punched once the server is up is stored.
class Rfc2217ReceiveTest : public StationDirTest {
protected:
    void TearDown() override {
        stop_lines();
        uart_attach_line(1, nullptr);
        if (line) line->ops->destroy(line);
        StationDirTest::TearDown();
    }
    // Service passes for about ms of virtual time, or until done says so
    // (each pass waits a little for the line, in real time).
    void serve(int64_t ms, const std::function<bool()>& done = [] { return false; }) {
        const int64_t until = test_host_now_ms() + ms;
        while (test_host_now_ms() < until && !done()) {
            int fd = -1;
            line->ops->read_ready(line, &fd);
            if (fd >= 0) readable(fd, 5);
            pause_ms(10);
        }
    }
    SerialLine* line = nullptr;
};

TEST_F(Rfc2217ReceiveTest, a_device_server_that_is_down_is_tried_again_and_logged_once) {
    if (access(SER2NET, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    Ser2net server;
    ASSERT_TRUE(server.start(pty.slave)) << "ser2net did not start";
    const int port = server.port;
    server.stop_keeping_port();  // the device server goes down before the station starts

    write_file("veldar.ini", "NC1NAME=MILL-A\nNC1COMM=1\nNC1BAUD=9600\nNC1DATA=8\nNC1PARITY=0\nNC1RECEIVE=1\nSOUND=0\n");
    line = rfc2217_line_create(("rfc2217:127.0.0.1:" + std::to_string(port)).c_str());
    uart_attach_line(1, line);
    load_settings();
    configure_lines();
    serve(16000);  // three tries and more
    EXPECT_EQ(line_service_state(0), LINE_SERVICE_DOWN);
    std::vector<std::string> warnings = logged("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Unable to open serial port. COM1");
    EXPECT_EQ(warnings[1].rfind("Serial line: rfc2217:127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << warnings[1];

    ASSERT_TRUE(server.start(pty.slave, "telnet(rfc2217),tcp", port)) << "ser2net did not start again";
    // Tried again with a growing pause: 5 s after the first try, 10 s after
    // the second, 20 s after the third.
    serve(25000, [] { return line_service_state(0) == LINE_SERVICE_LISTENING; });
    ASSERT_EQ(line_service_state(0), LINE_SERVICE_LISTENING);
    const std::string program = "%\nO77 (BACK)\nG0 X1.0\nM30\n%";
    // ser2net has the pty open once the station is connected.
    for (int i = 0; i < 100 && write(pty.master, program.data(), program.size()) != ssize_t(program.size()); ++i)
        usleep(10000);
    for (int i = 0; i < 300 && !file_exists("received/nc1/o77.nc"); ++i) serve(100);
    EXPECT_EQ(read_file("received/nc1/o77.nc"), "%\r\nO77 (BACK)\r\nG0 X1.0\r\nM30\r\n%\r\n");
    EXPECT_EQ(logged("WARNING").size(), 2u);
    std::vector<std::string> status = logged("STATUS");
    EXPECT_NE(std::find(status.begin(), status.end(), "Receive: line back on COM1 for \"MILL-A\""), status.end());
}

}  // namespace
