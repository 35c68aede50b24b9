// Hardware handshakes on the test host: the 8250's modem lines between the
// station and the in-process NC (MCR out, MSR in with its deltas and
// interrupt), and transfers under RTS/CTS and DTR/DSR: stop on a drop,
// resume, the DSR warning, time-outs, and a line without modem lines.
#include <cstring>
#include <string>
#include <vector>

#include "cue_trace.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "pc/uart_regs.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"
#include "transfer_support.h"

namespace {

constexpr int UP = LINE_CTS | LINE_DSR | LINE_DCD;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ModemLines, msr_follows_the_ncs_lines_with_deltas_and_interrupt) {
    test_host_install();
    TestNc* nc = test_nc_attach(1);
    pc_outb(COM1_BASE + UART_LCR, UART_LCR_DLAB);
    pc_outb(COM1_BASE + UART_DLL, 12);
    pc_outb(COM1_BASE + UART_DLM, 0);
    pc_outb(COM1_BASE + UART_LCR, UART_LCR_WLEN8);
    pc_outb(COM1_BASE + UART_MCR, UART_MCR_OUT2);
    pc_outb(COM1_BASE + UART_IER, UART_IER_MSI);  // modem status interrupt only
    pc_inb(COM1_BASE + UART_MSR);
    // A new test NC shows a cable with CTS, DSR and DCD up.
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR), 0xB0);

    const struct {
        int inputs;
        uint8_t msr;  // with the deltas of the change
    } steps[] = {
        {UP, 0xB0},                         // same as the cable: no delta
        {LINE_DSR | LINE_DCD, 0xA1},      // CTS drops
        {LINE_DCD, 0x82},                  // DSR drops
        {LINE_DCD | LINE_RI, 0xC0},       // ring starts: no delta yet
        {LINE_DCD, 0x84},                  // trailing edge of the ring
        {0, 0x08},                          // carrier lost
        {UP | LINE_RI, 0xFB},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.inputs);
        test_nc_set_modem(nc, s.inputs);
        pc_pause_ms(1);
        EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), (s.msr & 0x0F) ? 0x00 : 0x01);
        EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR), s.msr);
        EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR), s.msr & 0xF0) << "reading cleared the deltas";
        EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01);
    }

    // DTR and RTS reach the NC as MCR sets them.
    for (uint8_t mcr : {0x09, 0x0A, 0x0B, 0x08}) {
        pc_outb(COM1_BASE + UART_MCR, mcr);
        EXPECT_EQ(test_nc_dtr(nc), (mcr & 1) != 0);
        EXPECT_EQ(test_nc_rts(nc), (mcr & 2) != 0);
    }
}

class HandshakeTest : public BracketTransferTest {
protected:
    void run(const std::string& file, const std::string& ini = "") {
        configure("KEYTIMEOUT=1\n" + ini);
        write_file("bracket.nc", file);
        EXPECT_EQ(transfer_program(), 0);
    }
    // Characters the NC received at or after virtual time us.
    size_t received_from(int64_t us) const {
        size_t n = 0;
        for (int64_t t : test_nc_receive_times_us(nc_))
            if (t >= us) ++n;
        return n;
    }
};

std::string lines(int n) {
    std::string file;
    for (int i = 0; i < n; ++i) file += "G01 X" + std::to_string(1000 + i) + "\n";
    return file;
}

TEST_F(HandshakeTest, the_nc_holds_the_sending_by_dropping_its_handshake_line) {
    const struct {
        const char* name;
        const char* ini;
        int held;  // the inputs while held
        int baud;
    } cases[] = {
        {"RTS/CTS", "NC1HANDSHAKE=1\n", LINE_DSR | LINE_DCD, 9600},
        {"DTR/DSR", "NC1HANDSHAKE=2\n", LINE_CTS | LINE_DCD, 9600},
        {"XON/XOFF and RTS/CTS", "NC1HANDSHAKE=3\n", LINE_DSR | LINE_DCD, 9600},
        {"RTS/CTS at 115200", "NC1HANDSHAKE=1\nNC1BAUD=115200\nNC1DATA=8\nNC1PARITY=0\n", LINE_DSR | LINE_DCD,
         115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_host_install();
        nc_ = test_nc_attach(1);
        test_nc_set_modem(nc_, UP);
        int64_t drop_us = 0, raise_us = 0;
        bool dtr_rts_up = false;
        const int held = c.held;
        test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
            if (index == 0) dtr_rts_up = test_nc_dtr(nc) && test_nc_rts(nc);
            if (index != 60) return;
            drop_us = test_host_now_us();
            raise_us = drop_us + 3000000;
            test_nc_set_modem(nc, held);
            test_nc_set_modem(nc, UP, test_host_now_ms() + 3000);
        });
        run(lines(20), c.ini);
        EXPECT_EQ(sent(), lines(20) + "%");
        EXPECT_TRUE(dtr_rts_up);
        // At most two characters after the drop, then nothing until the line is up again.
        EXPECT_LE(received_from(drop_us + 1) - received_from(raise_us), 2u);
        EXPECT_EQ(heard_cues(), "T");
        EXPECT_FALSE(contains(log_texts(), "WARNING"));
        // Closing puts DTR and RTS back as they were before the transfer.
        EXPECT_FALSE(test_nc_dtr(nc_));
        EXPECT_FALSE(test_nc_rts(nc_));
    }
}

TEST_F(HandshakeTest, xoff_counts_only_where_the_handshake_uses_it) {
    const struct {
        const char* ini;
        bool obeyed;
    } cases[] = {{"", true}, {"NC1HANDSHAKE=3\n", true}, {"NC1HANDSHAKE=1\n", false}, {"NC1HANDSHAKE=2\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        test_host_install();
        nc_ = test_nc_attach(1);
        test_nc_set_modem(nc_, UP);
        int64_t xon_us = 0;
        test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t index) {
            if (index != 30) return;
            xon_us = test_host_now_us() + 2000000;
            test_nc_send(nc, {19});
            test_nc_send(nc, {17}, test_host_now_ms() + 2000);
        });
        run(lines(10), c.ini);
        EXPECT_EQ(sent(), lines(10) + "%");
        EXPECT_EQ(received_from(xon_us) > 60, c.obeyed);
    }
}

TEST_F(HandshakeTest, dsr_off_at_the_start_is_a_warning_and_then_a_wait) {
    // DSR comes after 4 s: the cable was plugged in.
    test_nc_set_modem(nc_, LINE_CTS);
    test_nc_set_modem(nc_, UP, 4000);
    const int64_t start_us = test_host_now_us();
    run(lines(3), "NC1HANDSHAKE=2\nTRANSFERTIMEOUT=10\n");
    EXPECT_EQ(sent(), lines(3) + "%");
    EXPECT_GE(test_nc_receive_times_us(nc_).at(0) - start_us, 4000000);
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"DSR off: check the cable"});
    EXPECT_EQ(heard_cues(), "WT");
    EXPECT_TRUE(contains(test_host_screen(), "DSR off: check the cable"));

    // Under RTS/CTS too, a missing DSR is worth a word, but CTS alone governs.
    std::filesystem::remove("log.txt");
    test_nc_clear_received(nc_);
    test_nc_set_modem(nc_, LINE_CTS);
    run(lines(3), "NC1HANDSHAKE=1\n");
    EXPECT_EQ(sent(), lines(3) + "%");
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"DSR off: check the cable"});
}

TEST_F(HandshakeTest, a_line_that_stays_down_ends_with_the_time_out) {
    const struct {
        const char* name;
        const char* ini;
        int inputs_at_start;
        size_t drop_at;  // index at which the line drops for good, or 0
    } cases[] = {
        {"CTS never up", "NC1HANDSHAKE=1\n", LINE_DSR, 0},
        {"DSR never up", "NC1HANDSHAKE=2\n", LINE_CTS, 0},
        {"CTS drops for good", "NC1HANDSHAKE=3\n", UP, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_host_install();
        nc_ = test_nc_attach(1);
        test_nc_set_modem(nc_, c.inputs_at_start);
        const size_t drop_at = c.drop_at;
        test_nc_on_receive(nc_, [drop_at](TestNc* nc, uint8_t, size_t index) {
            if (drop_at && index == drop_at) test_nc_set_modem(nc, LINE_DSR);
        });
        const int64_t start = test_host_now_ms();
        run(lines(10), std::string(c.ini) + "TRANSFERTIMEOUT=3\n");
        const std::string got = sent();
        EXPECT_LE(got.size(), c.drop_at ? c.drop_at + 3 : 0u);
        EXPECT_EQ(got, lines(10).substr(0, got.size()));  // no closing '%'
        const std::string log = log_texts();
        EXPECT_TRUE(contains(log, "WARNING: Transfer timed out.\n")) << log;
        EXPECT_TRUE(contains(log, "MSG10 Closed serial port. COM1\n"));
        EXPECT_TRUE(contains(test_host_screen(), "Transfer timed out...."));
        const int64_t ended_ms = test_host_tones().back().ms - start;
        EXPECT_GE(ended_ms, 3000);
    }
}

TEST_F(HandshakeTest, waiting_for_the_first_cts_or_dsr) {
    const struct {
        const char* ini;
        int before;
        const char* shown;
        bool waits;
    } cases[] = {
        {"NC1HANDSHAKE=1\nNC1WAITXON=30\n", LINE_DSR, "Waiting for CTS from \"Lathe\"; Esc stops....", true},
        {"NC1HANDSHAKE=2\nNC1WAITXON=30\n", UP, "Waiting for DSR from \"Lathe\"; Esc stops....", false},
        {"NC1HANDSHAKE=3\nNC1WAITXON=30\n", UP, "Waiting for XON from \"Lathe\"; Esc stops....", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        test_host_install();
        nc_ = test_nc_attach(1);
        test_nc_set_modem(nc_, c.before);
        test_nc_set_modem(nc_, UP, 2000);
        test_nc_send(nc_, {17}, 2000);
        const int64_t start_us = test_host_now_us();
        run("O1\n", c.ini);
        EXPECT_EQ(sent(), "O1\n%");
        EXPECT_TRUE(contains(test_host_screen(), c.shown)) << test_host_screen();
        EXPECT_EQ(test_nc_receive_times_us(nc_).at(0) - start_us >= 2000000, c.waits);
    }
}

TEST_F(HandshakeTest, a_line_without_modem_lines_is_said_once_and_sends_as_before) {
    test_nc_set_modem(nc_, -1);  // as a pty
    const char said[] = "STATUS: No modem lines on COM1 (test:COM1): CTS and DSR read as on\n";
    run(lines(2), "NC1HANDSHAKE=1\n");
    EXPECT_TRUE(contains(log_texts(), said)) << log_texts();
    run(lines(2), "NC1HANDSHAKE=1\n");
    EXPECT_FALSE(contains(log_texts(), "No modem lines"));
    EXPECT_EQ(sent(), lines(2) + "%" + lines(2) + "%");
    EXPECT_EQ(heard_cues(), "T");
}

TEST_F(HandshakeTest, without_a_handshake_dtr_and_rts_are_left_as_they_were) {
    test_nc_set_modem(nc_, 0);  // a dead cable changes nothing without a handshake
    bool dtr = true, rts = true;
    test_nc_on_receive(nc_, [&](TestNc* nc, uint8_t, size_t) {
        dtr = test_nc_dtr(nc);
        rts = test_nc_rts(nc);
    });
    run(lines(2));
    EXPECT_EQ(sent(), lines(2) + "%");
    EXPECT_FALSE(dtr);
    EXPECT_FALSE(rts);
    EXPECT_FALSE(contains(log_texts(), "DSR"));
}

}  // namespace
