// The Linux lines behind the UARTs: a host tty on a pty pair (framing, raw
// mode, bytes both ways, settings put back, hang-up), the raw TCP client, and
// the choice of line per COM port from the environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "pc/uart_regs.h"
#include "port_support.h"
#include "serial/uart_driver.h"

namespace {

// Asks read_ready only for the descriptor to wait on and ignores its answer. If the line sets
// none, the result stays -1, which poll skips, so readable then simply waits out its time.
int line_wait_fd(SerialLine* line) {
    int fd = -1;
    line->ops->read_ready(line, &fd);
    return fd;
}


// Waits (bounded) until fd is readable.
bool readable(int fd, int ms = 2000) {
    // poll reports a hang-up or an error even when only POLLIN is asked for, so those count as
    // readable too. The hang-up tests rely on this to wake up at once.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Collects up to want bytes and stops early at end of file, an error or two seconds of silence, so
// a short result means bytes are missing. It asks for no more than is still wanted and leaves
// later bytes in the queue.
std::string read_some(int fd, size_t want) {
    std::string out;
    char buf[4096];
    while (out.size() < want && readable(fd)) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// A pseudo-terminal pair: the test plays the far end on master, the code under test opens slave by
// its path. If any step of the setup fails, slave stays empty, and that is what the tests check.
struct PtyPair {
    int master = -1;
    std::string slave;
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
    }
    ~PtyPair() { close_master(); }
    // Setting master to -1 makes a second call harmless: the hang-up test closes it early and the
    // destructor calls this again.
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    // The settings belong to the terminal and not to a descriptor, so a second open of the slave
    // sees what the line under test has set. If the open fails, the result is all zeros.
    termios slave_settings() const {
        termios t{};
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            tcgetattr(fd, &t);
            close(fd);
        }
        return t;
    }
};

// One pty pair and one tty line on it per test. Some tests attach the line to COM1 and work
// through the serial driver; others call the line's operations directly, with no UART in between.
class LineTtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Closes a port that an earlier test may have left open before the host is installed anew.
        serial_close();
        test_host_install();
        ASSERT_FALSE(pty.slave.empty());
        // A slave holds its settings only while someone has it open.
        holder = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder, 0);
        line = tty_line_create(pty.slave.c_str());
    }
    void TearDown() override {
        serial_close();
        // The UARTs keep a pointer to an attached line, so it is detached from all four ports
        // before it is destroyed.
        for (int com = 1; com <= 4; ++com) uart_attach_line(com, nullptr);
        line->ops->destroy(line);
        if (holder >= 0) close(holder);
    }
    PtyPair pty;
    int holder = -1;
    SerialLine* line = nullptr;
};

TEST_F(LineTtyTest, framing_from_the_uart_raw_and_without_flow_control) {
    uart_attach_line(1, line);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(19200), line_control_byte(7, 2, 2)), 1);
    ASSERT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
    termios t = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);  // a pty keeps speed and stop bits, not data bits or parity
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);

    serial_close();
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(2400), line_control_byte(8, 1, 0)), 1);
    t = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    EXPECT_FALSE(t.c_cflag & CSTOPB);
}

TEST_F(LineTtyTest, every_rate_reaches_the_host_tty) {
    const struct {
        int32_t rate;
        speed_t code;
    } cases[] = {{110, B110},   {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
                 {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    uart_attach_line(1, line);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // As the configuration reads it: 38400 and up wrap into 16 bits.
        ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(int16_t(c.rate)), line_control_byte(7, 2, 2)), 1);
        termios t = pty.slave_settings();
        EXPECT_EQ(cfgetospeed(&t), c.code);
        EXPECT_EQ(cfgetispeed(&t), c.code);
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        serial_close();
    }
}

TEST_F(LineTtyTest, a_pty_has_no_modem_lines_and_reads_as_a_three_wire_cable) {
    uart_attach_line(1, line);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    EXPECT_EQ(line->ops->get_modem(line), -ENOTSUP);
    EXPECT_EQ(serial_has_modem_lines(), 0);
    serial_set_handshake(HANDSHAKE_RTS_CTS);  // DTR and RTS go nowhere, and that is fine
    EXPECT_EQ(serial_modem_status() & 0xF0, 0xB0);
    EXPECT_EQ(serial_clear_to_send(), 1);
}

TEST_F(LineTtyTest, bytes_both_ways_and_no_flush_of_waiting_input) {
    termios quiet{};
    tcgetattr(holder, &quiet);
    cfmakeraw(&quiet);  // no echo of what waits
    tcsetattr(holder, TCSANOW, &quiet);
    ASSERT_EQ(write(pty.master, "early", 5), 5);  // waiting before the station opens
    uart_attach_line(1, line);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    serial_send_text("G01 X5\n", 1);
    pc_pause_ms(5);  // the last byte leaves the holding register
    EXPECT_EQ(read_some(pty.master, 8), "G01 X5\n\r");  // no LF to CR LF on the way

    ASSERT_EQ(write(pty.master, "\x13\xff", 2), 2);
    std::string got;
    for (int i = 0; i < 200 && got.size() < 7; ++i) {
        readable(line_wait_fd(line), 50);
        pc_pause_ms(1);
        while (int16_t b = serial_poll()) got += char(b);
    }
    EXPECT_EQ(got, "early\x13\xff");
}

// A pty carries 8 bits whatever the framing: a byte wider than a 7-bit word
// reaches the UART masked, with a parity error (a framing error without
// parity), as its high bit would give on a wire; the 0xFF fill passes.
TEST_F(LineTtyTest, a_byte_wider_than_the_word_comes_with_a_line_error) {
    termios quiet{};
    tcgetattr(holder, &quiet);
    cfmakeraw(&quiet);
    tcsetattr(holder, TCSANOW, &quiet);
    const struct {
        const char* name;
        int16_t parity;
        int32_t SerialErrors::*counted;
    } cases[] = {{"7E1", 2, &SerialErrors::parity}, {"7N1", 0, &SerialErrors::framing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uart_attach_line(1, line);
        ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(7, 1, c.parity)), 1);
        serial_count_errors();
        ASSERT_EQ(write(pty.master, "A\xC3\xA9Z\xff", 5), 5);  // a UTF-8 e-acute between A and Z
        std::string got;
        for (int i = 0; i < 200 && got.size() < 5; ++i) {
            readable(line_wait_fd(line), 50);
            pc_pause_ms(1);
            while (int16_t b = serial_poll()) got += char(b);
        }
        EXPECT_EQ(got, "AC)Z\x7f");
        EXPECT_EQ(serial_errors.*c.counted, 2);
        EXPECT_EQ(serial_errors.parity + serial_errors.framing, 2);
        serial_close();
    }
}

// A real port's parity and framing errors and breaks reach the UART: the
// line asks the kernel to mark them, and a data byte that looks like a mark
// passes untouched.
TEST(TtyMarksTest, marked_bytes_carry_their_error_and_data_passes_as_it_came) {
    // Under PARMRK the kernel gives FF 00 X for a byte X in error, FF 00 00 for a break and FF FF
    // for a data byte FF. So A FF 00 B C becomes A, B with a framing error, and C. The lengths are
    // spelled out because the strings contain NULs.
    const struct {
        const char* name;
        std::string read;  // as the kernel gives it under PARMRK
        std::string bytes;
        std::vector<uint8_t> errors;
    } cases[] = {
        {"plain bytes", "O1\n", "O1\n", {0, 0, 0}},
        {"a data 0xFF is doubled", std::string("\xff\xff\x13", 3), "\xff\x13", {0, 0}},
        {"a byte in error", std::string("A\xff\x00" "BC", 5), "ABC", {0, LINE_FRAMING_ERROR, 0}},
        {"a break", std::string("\xff\x00\x00\x11", 4), std::string("\x00\x11", 2), {LINE_BREAK, 0}},
        {"a 0xFF from before the line was set up", std::string("\xffZ", 2), "\xffZ", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state lives across calls, because a mark is spread over up to three raw bytes.
        TtyMarks m;
        std::string bytes;
        std::vector<uint8_t> errors;
        auto give = [&](uint8_t out, uint8_t e) {
            bytes += char(out);
            errors.push_back(e);
        };
        for (char ch : c.read) {
            uint8_t out = 0, e = 0;
            if (tty_unmark(&m, uint8_t(ch), &out, &e)) give(out, e);
            // An FF followed by neither 00 nor FF is not a mark, so one raw byte releases two: for
            // FF Z, tty_unmark gives the FF and leaves Z in held. The caller must take it and set
            // held back to -1, which means none.
            if (m.held >= 0) {
                give(uint8_t(m.held), 0);
                m.held = -1;
            }
        }
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(LineTtyTest, input_is_marked_and_bytes_like_a_mark_come_through_whole) {
    // The line is opened through its own operations, so the reads below are not shared with a
    // UART.
    ASSERT_EQ(line->ops->open(line), 1);
    EXPECT_TRUE(pty.slave_settings().c_iflag & PARMRK);
    EXPECT_TRUE(pty.slave_settings().c_iflag & INPCK);
    // These bytes contain FF 00 x and FF 00 00, which would read as an error and a break if a data
    // FF were not doubled by the kernel and folded back by the line.
    const std::string sent("\xff\x00x\xff\xff\x00\x00", 7);
    ASSERT_EQ(write(pty.master, sent.data(), sent.size()), ssize_t(sent.size()));
    std::string got;
    for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
        readable(line_wait_fd(line), 20);
        uint8_t b = 0;
        // Cleared before each batch of reads, so that a flag seen after a byte was raised by this
        // batch.
        line->read_errors = 0;
        while (line->ops->read(line, &b) == 1) {
            got += char(b);
            EXPECT_EQ(line->read_errors, 0) << got.size();
        }
    }
    EXPECT_EQ(got, sent);
    line->ops->close(line);
}

TEST_F(LineTtyTest, bytes_not_yet_taken_keep_the_descriptor_readable) {
    // A pause blocks on the line's descriptor; bytes the UART has not taken
    // yet must keep it readable, or an XOFF would wait out the whole pause.
    ASSERT_EQ(line->ops->open(line), 1);
    ASSERT_EQ(write(pty.master, "\x13\x11", 2), 2);
    ASSERT_TRUE(readable(line_wait_fd(line)));
    uint8_t b = 0;
    ASSERT_EQ(line->ops->read(line, &b), 1);
    EXPECT_EQ(b, 0x13);
    // A wait of 0 ms asks about this very moment. The descriptor is fetched again because
    // read_ready is what names it, and 0x11 must still show on it although only 0x13 was taken.
    EXPECT_TRUE(readable(line_wait_fd(line), 0));
    ASSERT_EQ(line->ops->read(line, &b), 1);
    EXPECT_EQ(b, 0x11);
    line->ops->close(line);
}

TEST_F(LineTtyTest, a_wait_that_saw_the_line_quiet_spares_the_next_reads_and_one_that_saw_input_has_it_read) {
    // What the host's wait saw stands for a read: quiet, the UART's polls
    // right after it make no system call; readable, the byte is taken at once.
    ASSERT_EQ(line->ops->open(line), 1);
    const int fd = line_wait_fd(line);
    // A made-up poll result with no events set, so the test decides what the wait saw and does not
    // depend on timing.
    pollfd quiet{fd, POLLIN, 0};
    fd_lines_polled(&quiet, 1);
    ASSERT_EQ(write(pty.master, "\x13\x11", 2), 2);
    // Proves that both bytes have arrived, so the 0 from the next read can only come from the
    // quiet result noted before.
    ASSERT_TRUE(readable(fd));
    uint8_t b = 0;
    EXPECT_EQ(line->ops->read(line, &b), 0) << "just seen quiet: no read";
    // Counts from 1 because the read above was already one of the spared ones. The loop bound is
    // far beyond the allowed number, so a line that stays quiet too long fails the check below and
    // does not hang the test.
    int tries = 1;
    while (line->ops->read(line, &b) == 0 && tries < 10 * FD_LINE_QUIET_READS) ++tries;
    EXPECT_EQ(b, 0x13) << "some polls on, reads go on as before";
    EXPECT_LE(tries, FD_LINE_QUIET_READS + 1);
    // Quiet is noted again and then overruled by a result with POLLIN set; the very next read must
    // give the byte, with none spared.
    fd_lines_polled(&quiet, 1);
    pollfd ready{fd, POLLIN, POLLIN};
    fd_lines_polled(&ready, 1);
    ASSERT_EQ(line->ops->read(line, &b), 1);
    EXPECT_EQ(b, 0x11);
    line->ops->close(line);
}

TEST_F(LineTtyTest, settings_found_at_open_are_put_back_at_close) {
    termios before = pty.slave_settings();
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= IXON | ICRNL;
    cfsetospeed(&before, B4800);
    cfsetispeed(&before, B4800);
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &before), 0);
    before = pty.slave_settings();

    uart_attach_line(1, line);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(19200), line_control_byte(7, 1, 2)), 1);
    EXPECT_FALSE(pty.slave_settings().c_lflag & ICANON);
    uart_close_all_lines();
    termios after = pty.slave_settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
}

TEST_F(LineTtyTest, hang_up_is_seen_as_a_lost_line_and_reopened_later) {
    uart_attach_line(1, line);
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    EXPECT_EQ(serial_line_state(), LINE_OK);
    close(holder);
    holder = -1;
    pty.close_master();
    for (int i = 0; i < 100 && serial_line_state() == LINE_OK; ++i) {
        readable(line_wait_fd(line), 20);
        pc_pause_ms(1);
    }
    EXPECT_EQ(serial_line_state(), LINE_LOST);
    EXPECT_EQ(std::string(serial_line_reason()).rfind(pty.slave + ": line lost (", 0), 0u) << serial_line_reason();
    serial_send('x');  // goes nowhere, and does not hang
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR) & UART_MSR_DCD, 0);

    // The next transfer tries again: the slave has gone with its master.
    serial_close();
    ASSERT_EQ(serial_open(COM1_BASE, baud_divisor(9600), line_control_byte(8, 1, 0)), 1);
    EXPECT_EQ(serial_line_state(), LINE_NOT_OPENED);
}

TEST_F(LineTtyTest, a_full_kernel_queue_holds_the_transmitter_and_loses_nothing) {
    ASSERT_EQ(line->ops->open(line), 1);
    int fl = fcntl(pty.master, F_GETFL);
    // The far end must not block: an empty queue has to return at once so that the loops can go
    // on.
    fcntl(pty.master, F_SETFL, fl | O_NONBLOCK);
    std::string sent, got;
    char buf[4096];
    bool held = false;
    for (int i = 0; i < 200000 && sent.size() < 300000; ++i) {
        // A count above zero means the line still holds bytes that the kernel has not taken. No
        // byte is written in that state; the far end is drained by up to 4096 bytes and the count
        // is asked for again.
        if (line->ops->output_pending(line) > 0) {
            held = true;  // the UART would stay busy: drain a little from the far end
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            continue;
        }
        char c = char('a' + sent.size() % 26);
        ASSERT_EQ(line->ops->write(line, uint8_t(c)), 1);
        sent += c;
    }
    for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {
        // The answer is ignored: the call gives the line its chance to pass on what it still
        // holds, since no UART is attached to ask for it.
        line->ops->output_pending(line);
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        else readable(pty.master, 10);
    }
    // Without this the test could pass with a queue that never filled, and the holding back would
    // not have been tried.
    EXPECT_TRUE(held);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    line->ops->close(line);
}

TEST_F(LineTtyTest, open_failures_name_the_device_and_the_reason) {
    char file_tmpl[] = "/tmp/veldar-line-XXXXXX";
    // mkstemp puts the real name into file_tmpl, so the table below has to be built after it. An
    // ordinary file opens well enough but is no serial device.
    int file_fd = mkstemp(file_tmpl);
    ASSERT_GE(file_fd, 0);
    close(file_fd);
    // A flock conflicts between separate opens of the same file even within one process, so this
    // lock stands for another program until lock_fd is closed.
    int lock_fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);

    struct {
        std::string path, reason;
    } cases[] = {
        {"/dev/veldar-missing-tty", "/dev/veldar-missing-tty: No such file or directory"},
        {file_tmpl, std::string(file_tmpl) + ": not a serial device"},
        {pty.slave, pty.slave + ": in use by another program"},
    };
    for (const auto& c : cases) {
        // Creating a line does not fail on a bad path; the open does, returning 0 with the state
        // and the reason left in the line.
        SerialLine* l = tty_line_create(c.path.c_str());
        EXPECT_EQ(l->ops->open(l), 0);
        EXPECT_EQ(l->state, LineState::NOT_OPENED);
        EXPECT_EQ(std::string(l->reason), c.reason);
        l->ops->destroy(l);
    }
    close(lock_fd);
    unlink(file_tmpl);

    SerialLine l{};
    // A bare line without operations and without opening any device: host_line_error makes the
    // reason from the error number alone and adds the hint about the group for EACCES.
    serial_line_init(&l, nullptr, "/dev/ttyS0");
    host_line_error(&l, EACCES);
    EXPECT_STREQ(l.reason, "/dev/ttyS0: Permission denied (the user needs to be in the dialout group)");
}

TEST(LineTcpTest, bytes_both_ways_then_a_reset_is_a_lost_line) {
    serial_close();
    test_host_install();
    LoopbackListener server;
    ASSERT_GT(server.port, 0);
    std::string spec = "tcp:127.0.0.1:" + std::to_string(server.port);
    SerialLine* line = tcp_line_create(spec.c_str());
    uart_attach_line(2, line);
    ASSERT_EQ(serial_open(COM2_BASE, 12, 0x1A), 1);
    ASSERT_EQ(serial_line_state(), LINE_OK) << serial_line_reason();
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    serial_send_text("N10", 1);
    pc_pause_ms(5);
    EXPECT_EQ(read_some(peer, 4), "N10\r");
    ASSERT_EQ(write(peer, "\x11", 1), 1);
    int16_t got = 0;
    for (int i = 0; i < 100 && !got; ++i) {
        readable(line_wait_fd(line), 20);
        pc_pause_ms(1);
        got = serial_poll();
    }
    EXPECT_EQ(got, 0x11);

    close(peer);
    for (int i = 0; i < 100 && serial_line_state() == LINE_OK; ++i) {
        readable(line_wait_fd(line), 20);
        pc_pause_ms(1);
    }
    EXPECT_EQ(serial_line_state(), LINE_LOST);
    EXPECT_EQ(std::string(serial_line_reason()), spec + ": line lost (connection closed by the server)");
    serial_close();
    uart_attach_line(2, nullptr);
    line->ops->destroy(line);
}

// Framing and modem lines a kind cannot handle: it says so rather than
// pretending. A raw device server sets its own framing and passes no modem
// lines; a pty has no modem lines.
TEST(LineKindsTest, what_a_line_cannot_do_it_answers_with_enotsup) {
    LoopbackListener server;
    ASSERT_GT(server.port, 0);
    SerialLine* tcp = tcp_line_create(("tcp:127.0.0.1:" + std::to_string(server.port)).c_str());
    ASSERT_EQ(tcp->ops->open(tcp), 1) << tcp->reason;
    PtyPair pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialLine* tty = tty_line_create(pty.slave.c_str());
    ASSERT_EQ(tty->ops->open(tty), 1) << tty->reason;
    const LineFraming framing{9600, 7, Parity::EVEN, 1};
    EXPECT_EQ(tcp->ops->set_framing(tcp, &framing), -ENOTSUP);
    EXPECT_EQ(tcp->ops->get_modem(tcp), -ENOTSUP);
    EXPECT_EQ(tcp->ops->set_modem(tcp, LINE_DTR | LINE_RTS), -ENOTSUP);
    EXPECT_EQ(tty->ops->set_framing(tty, &framing), 0);
    EXPECT_EQ(tty->ops->get_modem(tty), -ENOTSUP);
    EXPECT_EQ(tty->ops->set_modem(tty, LINE_DTR), -ENOTSUP);
    EXPECT_EQ(tcp->state, LineState::OK) << "a refusal is not a fault of the line";
    EXPECT_EQ(tty->state, LineState::OK);
    tcp->ops->destroy(tcp);
    tty->ops->destroy(tty);
}

// The UART calls every operation of every kind without looking first.
TEST(LineKindsTest, every_kind_has_every_operation) {
    PtyPair pty;
    // No line is opened, so the addresses are not contacted; only the table of operations is
    // looked at, and each line is destroyed unopened.
    SerialLine* lines[] = {tty_line_create(pty.slave.c_str()), tcp_line_create("tcp:127.0.0.1:1"),
                           rfc2217_line_create("rfc2217:127.0.0.1:1")};
    for (SerialLine* line : lines) {
        const SerialLineOps& o = *line->ops;
        SCOPED_TRACE(o.kind);
        EXPECT_TRUE(o.open && o.write && o.output_pending && o.read_ready && o.read && o.set_framing && o.get_modem &&
                    o.set_modem && o.close && o.destroy && o.queued);
        o.destroy(line);
    }
}

TEST(LineTcpTest, refused_and_malformed_addresses) {
    int port;
    {
        LoopbackListener closed;  // a port that was just free
        port = closed.port;
    }
    struct {
        std::string spec, reason;
    } cases[] = {
        {"tcp:127.0.0.1:" + std::to_string(port), "tcp:127.0.0.1:" + std::to_string(port) + ": Connection refused"},
        {"tcp:127.0.0.1", "tcp:127.0.0.1: not of the form tcp:HOST:PORT"},
        {"tcp:host:99999", "tcp:host:99999: not of the form tcp:HOST:PORT"},
        {"tcp::23", "tcp::23: not of the form tcp:HOST:PORT"},
    };
    for (const auto& c : cases) {
        SerialLine* l = tcp_line_create(c.spec.c_str());
        EXPECT_EQ(l->ops->open(l), 0);
        EXPECT_EQ(l->state, LineState::NOT_OPENED);
        EXPECT_EQ(std::string(l->reason), c.reason);
        l->ops->destroy(l);
    }
}

TEST(LinesFromEnvironmentTest, each_com_port_chooses_its_line) {
    // The order matters: entry com - 1 belongs to port com in the loop below. COM4 is unset and so
    // gets its default device.
    struct {
        const char* name;
        const char* value;  // null: unset
        const char* device;  // null: nothing attached
    } cases[] = {
        {"VELDAR_COM1", "none", nullptr},
        {"VELDAR_COM2", "tcp:192.0.2.7:4001", "tcp:192.0.2.7:4001"},
        {"VELDAR_COM3", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"VELDAR_COM4", nullptr, "/dev/ttyS3"},
    };
    for (const auto& c : cases) {
        if (c.value) setenv(c.name, c.value, 1);
        else unsetenv(c.name);
    }
    host_lines_from_environment();
    for (int com = 1; com <= 4; ++com) {
        SerialLine* l = uart_line(com);
        if (!cases[com - 1].device) {
            EXPECT_EQ(l, nullptr) << cases[com - 1].name;
        } else {
            ASSERT_NE(l, nullptr) << cases[com - 1].name;
            EXPECT_STREQ(l->device, cases[com - 1].device);
            EXPECT_EQ(l->state, LineState::NOT_OPENED) << "not opened before the port is programmed";
        }
    }
    // Unsetting the variables would bring back default devices, as COM4 shows, so "none" is what
    // leaves the ports empty.
    for (const auto& c : cases) setenv(c.name, "none", 1);
    host_lines_from_environment();  // releases them
    for (int com = 1; com <= 4; ++com) EXPECT_EQ(uart_line(com), nullptr);

    // A device server in telnet mode with the COM-PORT-OPTION.
    setenv("VELDAR_COM2", "rfc2217:192.0.2.7:4001", 1);
    host_lines_from_environment();
    ASSERT_NE(uart_line(2), nullptr);
    EXPECT_STREQ(uart_line(2)->ops->kind, "rfc2217");
    EXPECT_STREQ(uart_line(2)->device, "rfc2217:192.0.2.7:4001");
    // The line is released before the variables are unset, so later tests find neither an attached
    // line nor a leftover setting.
    setenv("VELDAR_COM2", "none", 1);
    host_lines_from_environment();
    for (const auto& c : cases) unsetenv(c.name);
}

}  // namespace

namespace {

// A host name is looked up in the background: open answers pending until
// the look-up and the connection are done, and a name that does not resolve
// fails with the resolver's reason. On the real clock, as the look-up is.
TEST(LineTcpTest, a_host_name_is_looked_up_without_waiting) {
    test_host_install();
    LoopbackListener server;
    ASSERT_GT(server.port, 0);
    const struct {
        std::string spec;
        int answer;
    } cases[] = {
        {"tcp:localhost:" + std::to_string(server.port), 1},
        {"tcp:no-such-host.invalid:" + std::to_string(server.port), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        SerialLine* line = tcp_line_create(c.spec.c_str());
        int answer = line->ops->open(line);
        for (int i = 0; i < 300 && answer == LINE_OPEN_PENDING; ++i) {
            EXPECT_EQ(line->state, LineState::PENDING);
            usleep(10000);
            answer = line->ops->open(line);
        }
        // A resolver that takes its time over a name that does not exist:
        // the try's 5 s pass on the clock.
        if (answer == LINE_OPEN_PENDING && !c.answer) {
            test_host_advance_ms(5001);
            answer = line->ops->open(line);
        }
        EXPECT_EQ(answer, c.answer) << line->reason;
        EXPECT_EQ(line->state, c.answer ? LineState::OK : LineState::NOT_OPENED) << line->reason;
        line->ops->destroy(line);
    }
}

}  // namespace
