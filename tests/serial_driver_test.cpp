// The UART driver on the test host: its tables, open and close with their
// refusals, the PIC mask and vectors, the ReceiveRing, timing on the virtual
// clock and the host line state.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/serial_line.h"
#include "pc/uart_regs.h"
#include "serial/uart_driver.h"

namespace {

// serial_poll() hands these over after the data-bit mask, so in a 7-bit framing 0x93 also compares
// equal to XOFF.
constexpr uint8_t XON = 17, XOFF = 19;

int sentinel_calls;
// Its address is what matters: the tests plant it in the vector table and compare pointers to see
// which vectors the driver took over and put back.
void sentinel_handler() { ++sentinel_calls; }

class SerialDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        serial_close();  // a test that failed half-way may have left it open
        // The close has to come before this. It writes the saved PIC mask and vector back, and
        // after the install those stale values would land in the fresh host state.
        test_host_install();
        sentinel_calls = 0;
    }
    // A test that has already closed the port is no problem here: with nothing open,
    // serial_close() returns 0. The close also resets the ring for the next test.
    void TearDown() override { serial_close(); }

    // COM1 at 9600 baud with the given framing.
    static int16_t open_com(int16_t com, int16_t baud = 9600, int16_t data = 8, int16_t stop = 1,
                            int16_t parity = 0) {
        // The result is that of serial_open(): 1 when opened, 0 when a port is already open. An
        // argument outside the tables does not fail but falls back, so open_com(5) would open
        // COM1.
        return serial_open(com_base_port(com), baud_divisor(baud), line_control_byte(data, stop, parity));
    }
};

// Unknown settings select a default instead of reporting an error: COM1, divisor 12 (9600 baud),
// and framing byte 0x1A (7 data bits, even parity, 1 stop bit).
TEST_F(SerialDriverTest, tables_fall_back_to_com1_9600_7e1) {
    struct {
        int16_t comm;
        uint16_t base;
    } ports[] = {{1, 0x3F8}, {2, 0x2F8}, {3, 0x3E8}, {4, 0x2E8}, {0, 0x3F8}, {-1, 0x3F8}, {5, 0x3F8}};
    for (auto c : ports) EXPECT_EQ(com_base_port(c.comm), c.base) << "COM " << c.comm;

    // The divisor is 115200 / baud, rounded down: 110 gives 1047. Rates above 32767 arrive wrapped
    // to 16 bits and must be recognised in that form: 115200 is 0x1C200, the low half 0xC200 reads
    // as -15872.
    struct {
        int16_t baud;
        uint16_t divisor;
        // Tells a real 9600 from the fallback, since both give divisor 12.
        bool supported;
    } rates[] = {{110, 1047, true},          {300, 384, true},          {600, 192, true},
                 {1200, 96, true},           {2400, 48, true},          {4800, 24, true},
                 {9600, 12, true},           {19200, 6, true},          {int16_t(38400), 3, true},
                 {int16_t(57600), 2, true},  {int16_t(-15872), 1, true},  // 115200 as 16 bits read it
                 {14400, 12, false},         {150, 12, false},          {0, 12, false},
                 {-1, 12, false},            {32767, 12, false},        {int16_t(76800), 12, false}};
    for (auto c : rates) {
        EXPECT_EQ(baud_divisor(c.baud), c.divisor) << c.baud << " baud";
        EXPECT_EQ(baud_rate_supported(c.baud), c.supported) << c.baud << " baud";
    }

    // Bits 0-1 hold the data bits minus 5, bit 2 the second stop bit, bit 3 parity on, bit 4 even.
    // For 6 data, 2 stop, odd: 0x01 + 0x04 + 0x08 = 0x0D. Parity is coded 0 none, 1 odd, 2 even.
    struct {
        int16_t data, stop, parity;
        uint8_t lcr;
    } framings[] = {{8, 2, 0, 0x07}, {7, 1, 2, 0x1A}, {5, 1, 1, 0x08}, {9, 3, 5, 0x1A},
                    {6, 2, 1, 0x0D}, {8, 1, 0, 0x03}, {7, 0, -1, 0x1A}};
    for (auto c : framings)
        EXPECT_EQ(line_control_byte(c.data, c.stop, c.parity), c.lcr) << c.data << "," << c.stop << "," << c.parity;
}

// COM1 and COM3 share IRQ4 (vector 0x0C, mask bit 0x10), COM2 and COM4 share IRQ3 (vector 0x0B,
// mask bit 0x08). Opening one port must leave the other IRQ's vector and mask bit alone.
TEST_F(SerialDriverTest, vectors_and_pic_mask_for_each_com_port) {
    struct {
        int16_t com;
        uint8_t vector, other_vector, mask_bit;
    } cases[] = {{1, 0x0C, 0x0B, 0x10}, {2, 0x0B, 0x0C, 0x08}, {3, 0x0C, 0x0B, 0x10}, {4, 0x0B, 0x0C, 0x08}};
    for (auto c : cases) {
        SCOPED_TRACE("COM" + std::to_string(c.com));
        test_host_install();
        // Both vectors get the sentinel before the open, so taking the wrong one, or failing to
        // restore the right one, shows up.
        pc_set_vector(0x0B, sentinel_handler);
        pc_set_vector(0x0C, sentinel_handler);
        uint8_t mask = pc_inb(PIC_IMR);
        ASSERT_TRUE(mask & c.mask_bit);  // the BIOS leaves IRQ3 and IRQ4 masked

        ASSERT_EQ(open_com(c.com), 1);
        EXPECT_EQ(pc_get_vector(c.vector), serial_receive_interrupt);
        EXPECT_EQ(pc_get_vector(c.other_vector), sentinel_handler);
        // A clear bit in the mask register lets the IRQ through, so opening clears the port's own
        // bit and no other.
        EXPECT_EQ(pc_inb(PIC_IMR), mask & ~c.mask_bit);

        ASSERT_EQ(serial_close(), 1);
        EXPECT_EQ(pc_get_vector(c.vector), sentinel_handler);
        EXPECT_EQ(pc_get_vector(c.other_vector), sentinel_handler);
        EXPECT_EQ(pc_inb(PIC_IMR), mask);
        // The interrupt is shut off at the UART as well as at the PIC: no interrupt source
        // enabled, and OUT2, which gates the UART's interrupt line on a PC, is low.
        EXPECT_EQ(pc_inb(com_base_port(c.com) + UART_IER), 0) << "IER";
        EXPECT_EQ(pc_inb(com_base_port(c.com) + UART_MCR) & UART_MCR_OUT2, 0) << "OUT2";
    }
}

// Close writes back the whole mask byte saved at open, not just its own bit. 0x5A with IRQ4's bit
// 0x10 cleared is 0x4A; the 0x00 written in between is discarded and 0x5A returns.
TEST_F(SerialDriverTest, pic_mask_restored_exactly_whatever_changed_meanwhile) {
    pc_outb(PIC_IMR, 0x5A);
    ASSERT_EQ(open_com(1), 1);
    EXPECT_EQ(pc_inb(PIC_IMR), 0x4A);
    pc_outb(PIC_IMR, 0x00);  // someone else unmasks everything while the port is open
    ASSERT_EQ(serial_close(), 1);
    EXPECT_EQ(pc_inb(PIC_IMR), 0x5A);
}

TEST_F(SerialDriverTest, open_and_close_refusals_change_nothing) {
    EXPECT_EQ(serial_close(), 0);
    TestNc* com1 = test_nc_attach(1);
    TestNc* com2 = test_nc_attach(2);
    ASSERT_EQ(open_com(1), 1);
    uint8_t mask = pc_inb(PIC_IMR);

    // One port can be open at a time. The refused open must leave the vectors, the mask and the
    // current port as they were.
    EXPECT_EQ(open_com(2), 0);
    EXPECT_EQ(pc_get_vector(0x0C), serial_receive_interrupt);
    EXPECT_EQ(pc_get_vector(0x0B), nullptr);
    EXPECT_EQ(pc_inb(PIC_IMR), mask);
    // Sending still goes to the port opened first.
    serial_send('A');
    // Sending needs virtual time to pass: one 8N1 character at 9600 baud takes about 1.04 ms, and
    // the byte reaches the NC after that.
    pc_pause_ms(10);
    EXPECT_EQ(test_nc_received_text(com1), "A");
    EXPECT_EQ(test_nc_received_text(com2), "");

    EXPECT_EQ(serial_close(), 1);
    EXPECT_EQ(serial_close(), 0);
}

// A received 0x00 and an empty ring both make serial_poll() return 0; what differs is the count,
// which drops from 5 to 4 for the real byte. Bytes from 0x80 up come out negative: 0x80 is -128.
TEST_F(SerialDriverTest, received_bytes_widen_as_signed_and_zero_reads_as_nothing) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1), 1);
    EXPECT_EQ(serial_poll(), 0);
    test_nc_send(nc, {0x00, 0xFF, 0x80, 0x7F, 'A'});
    pc_pause_ms(20);
    // write_index names the slot last written, not the next free one. It starts at -1, so five
    // bytes leave it at 4.
    EXPECT_EQ(receive_ring.write_index, 4);
    EXPECT_EQ(receive_ring.slots[0], 0x00);  // the first byte after a reset lands in slot 0
    EXPECT_EQ(serial_received_count(), 5);
    std::vector<int16_t> got;
    std::vector<int16_t> counts;
    for (int i = 0; i < 6; ++i) {
        got.push_back(serial_poll());
        counts.push_back(serial_received_count());
    }
    // The sixth poll finds the ring empty: it returns 0 and the count stays at 0 instead of going
    // negative.
    EXPECT_EQ(got, (std::vector<int16_t>{0, -1, -128, 127, 'A', 0}));
    EXPECT_EQ(counts, (std::vector<int16_t>{4, 3, 2, 1, 0, 0}));
}

// The top bit is dropped in both directions: 0xFF is read as 0x7F, 0x93 as 0x13 (19), and 0xC1
// goes out as 0x41.
TEST_F(SerialDriverTest, seven_data_bits_mask_both_ways) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1, 9600, 7, 1, 2), 1);
    test_nc_send(nc, {0xFF, 0x93});  // XOFF with a parity bit set still reads as XOFF
    serial_send(0xC1);
    pc_pause_ms(20);
    EXPECT_EQ(serial_poll(), 0x7F);
    EXPECT_EQ(serial_poll(), XOFF);
    EXPECT_EQ(test_nc_received(nc), std::vector<uint8_t>{0x41});
}

// Sends n bytes from the NC while the station only pauses (the handler still runs).
void receive_unread(TestNc* nc, int n, int first_value = 0) {
    std::vector<uint8_t> bytes;
    // Values wrap at 256, so the byte at position 1024 repeats the first one.
    for (int i = 0; i < n; ++i) bytes.push_back(uint8_t(first_value + i));
    test_nc_send(nc, bytes);
    pc_pause_ms(uint16_t(n * 2 + 10));  // 8N1 at 9600: about 1 ms a byte
}

TEST_F(SerialDriverTest, ring_overflow_right_after_a_reset) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1), 1);
    // From the reset state a full 1024 bytes fit: write_index ends at 1023 while read_index is
    // still -1, so the two differ and the ring does not look empty.
    receive_unread(nc, 1024, 1);
    EXPECT_EQ(receive_ring.write_index, 1023);
    EXPECT_EQ(serial_poll(), 1);  // the first 1024 fit
    EXPECT_EQ(serial_poll(), 2);
    // Closing puts the indexes back to -1; opening does not, so the second half needs this close
    // to start from a reset ring.
    serial_close();

    ASSERT_EQ(open_com(1), 1);
    receive_unread(nc, 1025, 10);
    EXPECT_EQ(receive_ring.write_index, 0);  // the 1025th overwrote slot 0
    EXPECT_EQ(serial_received_count(), 1025);
    // This poll moves read_index from -1 to 0, where write_index already stands. Equal indexes
    // mean empty, so the other 1024 bytes can no longer be read although the count still includes
    // them.
    EXPECT_EQ(serial_poll(), int8_t(uint8_t(10 + 1024)));
    EXPECT_EQ(serial_poll(), 0);  // and the ring now reads as empty
    EXPECT_EQ(serial_received_count(), 1024);
}

// Once a byte has been taken, one less fits than after a reset. Both indexes stand at 0 after the
// 'A'; 1024 more bytes bring write_index round to 0 again, and equal indexes read as empty.
TEST_F(SerialDriverTest, ring_reads_empty_after_1024_bytes_since_the_last_taken) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1), 1);
    receive_unread(nc, 1, 'A');
    EXPECT_EQ(serial_poll(), 'A');
    receive_unread(nc, 1024, 0);
    EXPECT_EQ(receive_ring.write_index, receive_ring.read_index);
    EXPECT_EQ(serial_received_count(), 1024);
    EXPECT_EQ(serial_poll(), 0);
    EXPECT_EQ(serial_received_count(), 1024);  // nothing taken, nothing counted off
    receive_unread(nc, 1, 'B');  // wraps on into slot 1
    EXPECT_EQ(serial_poll(), 'B');

    ASSERT_EQ(serial_close(), 1);
    EXPECT_EQ(receive_ring.write_index, -1);
    EXPECT_EQ(receive_ring.read_index, -1);
    EXPECT_EQ(serial_received_count(), 0);
}

TEST_F(SerialDriverTest, open_does_not_touch_the_ring) {
    // A ring with three unread bytes in slots 3 to 5, set up by hand. Bytes left there survive an
    // open, so emptying the ring is up to close or a drain.
    receive_ring.write_index = 5;
    receive_ring.read_index = 2;
    receive_ring.count = 3;
    ASSERT_EQ(open_com(1), 1);
    EXPECT_EQ(receive_ring.write_index, 5);
    EXPECT_EQ(receive_ring.read_index, 2);
    EXPECT_EQ(serial_received_count(), 3);
}

TEST_F(SerialDriverTest, bytes_leave_one_character_time_apart) {
    struct {
        int32_t rate;
        int16_t data, stop, parity;
        // Start, data, parity and stop bits together: 7 data with even parity is 1 + 7 + 1 + 1 =
        // 10. With 5 data bits the UART sends 1.5 stop bits for the "2" setting, hence 1 + 5 + 1 +
        // 1.5 = 8.5.
        double bits;
    } cases[] = {{9600, 7, 1, 2, 10}, {19200, 8, 2, 0, 11}, {1200, 5, 1, 0, 7},   {2400, 5, 2, 1, 8.5},
                 {110, 7, 2, 2, 11},  {300, 7, 1, 1, 10},   {600, 8, 1, 0, 10},   {38400, 8, 1, 0, 10},
                 {57600, 7, 1, 2, 10}, {115200, 8, 1, 0, 10}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " baud, " + std::to_string(c.data) + " data bits");
        // The previous case left its port open, and a second open would be refused. As in SetUp,
        // the close precedes the install.
        serial_close();
        test_host_install();
        TestNc* nc = test_nc_attach(1);
        const int16_t baud = int16_t(c.rate);  // as the configuration reads it
        ASSERT_EQ(open_com(1, baud, c.data, c.stop, c.parity), 1);
        int64_t start = test_host_now_us();
        for (int i = 0; i < 20; ++i) serial_send('U');
        // The divisor's rate: 110 baud is 115200 / 1047.
        double ct = c.bits * 1e6 * baud_divisor(baud) / 115200;
        // ct is in microseconds: at 9600 baud with 10 bits it is 1041.67, so the pause comes to 22
        // ms.
        pc_pause_ms(uint16_t(ct * 22 / 1000));
        // Entry i is the moment byte i has fully arrived, which is i + 1 character times after the
        // start.
        const auto& times = test_nc_receive_times_us(nc);
        ASSERT_EQ(times.size(), 20u);
        // The test NC keeps time at the nominal rate, 0.03 % off at 110 baud.
        for (size_t i = 0; i < times.size(); ++i)
            ASSERT_NEAR(double(times[i] - start), ct * double(i + 1), 1.0 + ct * double(i + 1) * 3e-4) << "byte " << i;
        EXPECT_EQ(test_nc_framing(nc).bps, c.rate);
        EXPECT_EQ(test_nc_framing(nc).data_bits, c.data);
        // The divisor's high byte reaches the latch too.
        pc_outb(COM1_BASE + UART_LCR, uint8_t(pc_inb(COM1_BASE + UART_LCR) | UART_LCR_DLAB));
        // While DLAB is set, these two offsets show the divisor latch instead of the data and
        // interrupt-enable registers. 110 baud needs both bytes: 1047 is 0x417.
        EXPECT_EQ(pc_inb(COM1_BASE + UART_DLL) | pc_inb(COM1_BASE + UART_DLM) << 8, baud_divisor(baud));
        // DLAB must be cleared again, or the close at the next round would write its IER value
        // into the divisor latch and leave the interrupts enabled.
        pc_outb(COM1_BASE + UART_LCR, uint8_t(pc_inb(COM1_BASE + UART_LCR) & ~UART_LCR_DLAB));
    }
}

TEST_F(SerialDriverTest, xoff_is_obeyed_within_two_characters) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1, 19200, 7, 1, 2), 1);
    size_t at_xoff = 0;
    test_nc_on_receive(nc, [&](TestNc* n, uint8_t, size_t index) {
        // The index counts from 0, so XOFF goes out as the 50th byte arrives, with XON due 100 ms
        // later.
        if (index == 49) {
            at_xoff = index + 1;
            test_nc_send(n, {XOFF});
            test_nc_send(n, {XON}, test_host_now_ms() + 100);
        }
    });
    // The transfer engine's loop: look for XOFF before each byte, then send it.
    size_t sent = 0;
    size_t received_at_xon = 0;
    while (sent < 200) {
        if (serial_poll() == XOFF) {
            while (serial_poll() != XON) pc_idle(INT64_MAX);
            received_at_xon = test_nc_received(nc).size();
        }
        serial_send('x');
        ++sent;
    }
    pc_pause_ms(50);
    ASSERT_EQ(test_nc_received(nc).size(), 200u);
    ASSERT_GT(at_xoff, 0u);
    // Up to two bytes are already in the UART when XOFF is seen, one in the shift register and one
    // in the holding register. Had XOFF been missed, received_at_xon would still be 0 and the
    // unsigned difference would wrap to a huge value and fail here.
    EXPECT_LE(received_at_xon - at_xoff, 2u);
    EXPECT_GE(received_at_xon - at_xoff, 1u);
}

TEST_F(SerialDriverTest, send_text_adds_cr_on_request) {
    TestNc* nc = test_nc_attach(2);
    ASSERT_EQ(open_com(2), 1);
    // The second argument asks for a CR after the text; no LF is added.
    serial_send_text("G01", 1);
    serial_send_text("X5", 0);
    pc_pause_ms(20);
    EXPECT_EQ(test_nc_received_text(nc), "G01\rX5");
}

TEST_F(SerialDriverTest, tick_waits_follow_the_bios_clock) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1), 1);
    int64_t t0 = test_host_now_us();
    // Zero and negative counts return at once without moving the clock.
    wait_ticks(0);
    wait_ticks(-3);
    EXPECT_EQ(test_host_now_us(), t0);
    uint32_t ticks = pc_bios_ticks();
    // BIOS ticks come about 18.2 times a second, so this is roughly one second.
    wait_ticks(18);
    EXPECT_GE(pc_bios_ticks() - ticks, 18u);
    EXPECT_LE(pc_bios_ticks() - ticks, 19u);

    // Drain: 32 ticks, at most 32 bytes discarded, the rest left in the ring.
    std::vector<uint8_t> junk(40, '?');
    test_nc_send(nc, junk);
    // Forty characters take about 42 ms, so all of them are in the ring before the drain starts.
    pc_pause_ms(60);
    ticks = pc_bios_ticks();
    serial_drain();
    EXPECT_GE(pc_bios_ticks() - ticks, 32u);
    EXPECT_LE(pc_bios_ticks() - ticks, 33u);
    EXPECT_EQ(serial_received_count(), 8);
}

TEST_F(SerialDriverTest, read_wait_waits_for_a_byte) {
    TestNc* nc = test_nc_attach(1);
    ASSERT_EQ(open_com(1), 1);
    // The last argument is a time on the virtual clock in milliseconds, not a delay. The upper
    // bound below leaves room for the character time itself.
    test_nc_send(nc, {'Z'}, 500);
    EXPECT_EQ(serial_read_wait(), 'Z');
    EXPECT_GE(test_host_now_ms(), 500);
    EXPECT_LE(test_host_now_ms(), 505);
}

TEST_F(SerialDriverTest, host_line_state_of_the_open_port) {
    // serial_open() reports on the driver, not on the host line: it returns 1 with nothing
    // attached, and a caller has to ask serial_line_state() whether bytes can go anywhere.
    ASSERT_EQ(open_com(3), 1);
    EXPECT_EQ(serial_line_state(), LINE_NOT_OPENED);
    EXPECT_STREQ(serial_line_reason(), "COM3: nothing attached");
    serial_close();

    TestNc* nc = test_nc_attach(3);
    // The failure applies to the next open and is used up by it; the open after that succeeds.
    test_nc_fail_open(nc, "Permission denied (the user needs to be in the dialout group)");
    ASSERT_EQ(open_com(3), 1);  // the driver itself still opens as it always did
    EXPECT_EQ(serial_line_state(), LINE_NOT_OPENED);
    EXPECT_STREQ(serial_line_reason(),
                 "test:COM3: Permission denied (the user needs to be in the dialout group)");
    EXPECT_FALSE(test_nc_is_open(nc));
    serial_close();

    // The next open tries the line again.
    ASSERT_EQ(open_com(3), 1);
    EXPECT_EQ(serial_line_state(), LINE_OK);
    EXPECT_TRUE(test_nc_is_open(nc));
    serial_send('A');
    test_nc_hang_up(nc);
    // Sending on a lost line must still return instead of waiting for a transmitter that will not
    // empty.
    serial_send('B');
    pc_pause_ms(10);
    EXPECT_EQ(serial_line_state(), LINE_LOST);
    EXPECT_STREQ(serial_line_reason(), "test:COM3: line lost (hang-up)");
    EXPECT_EQ(pc_inb(COM3_BASE + UART_MSR) & UART_MSR_DCD, 0) << "carrier gone";
}

// A host line that queues what it takes (a socket's send buffer): the far
// end has the bytes only once the queue is empty.
struct QueueingLine {
    SerialLine line;  // first: the operations get this
    int queued = 0;
    // The cast holds only while line is the first member, at the same address as the whole object.
    static QueueingLine* of(SerialLine* l) { return reinterpret_cast<QueueingLine*>(l); }
    // The entries are matched by position, so their order must follow SerialLineOps. The send
    // operation takes each byte and adds it to queued, which the last entry reports; nothing here
    // drains it, the test does.
    static constexpr SerialLineOps OPS = {
        "queueing",
        [](SerialLine* l) { return serial_line_set_state(l, LineState::OK, "%s", ""), 1; },
        [](SerialLine* l, uint8_t) { return ++of(l)->queued, 1; },
        [](SerialLine*) { return 0; },
        [](SerialLine*, int* fd) { return *fd = -1, INT64_MAX; },
        [](SerialLine*, uint8_t*) { return 0; },
        [](SerialLine*, const LineFraming*) { return 0; },
        [](SerialLine*) { return -ENOTSUP; },
        [](SerialLine*, int) { return -ENOTSUP; },
        [](SerialLine*) {},
        [](SerialLine*) {},
        [](SerialLine* l) { return of(l)->queued; },
    };
    QueueingLine() { serial_line_init(&line, &OPS, "fake"); }
};

TEST_F(SerialDriverTest, sent_means_the_host_line_queue_has_drained) {
    QueueingLine q;
    // The UART keeps pointing at this local object, so it has to be detached before the test
    // returns.
    uart_attach_line(2, &q.line);
    ASSERT_EQ(open_com(2), 1);
    serial_set_stall_limit(2);
    serial_send_text("ABCD", 0);
    pc_pause_ms(10);
    // THRE and TEMT part ways here: the line has accepted all four bytes, but TEMT stays low while
    // its queue is not empty.
    uint8_t lsr = pc_inb(COM2_BASE + UART_LSR);
    EXPECT_NE(lsr & UART_LSR_THRE, 0) << "the holding register takes the next byte";
    EXPECT_EQ(lsr & UART_LSR_TEMT, 0) << "but the transmitter is not empty";

    // A queue that drains, however slowly, is waited for past the limit.
    for (int i = 1; i <= 4; ++i) test_host_at(test_host_now_ms() + 1500 * i, [&q] { --q.queued; });
    int64_t start = test_host_now_ms();
    EXPECT_EQ(serial_wait_sent(), 1);
    // The bytes drain 1.5 s apart, so the last goes at 6 s. Each step starts the 2 s limit afresh;
    // a limit on the total wait would have given up at 2 s.
    EXPECT_GE(test_host_now_ms() - start, 6000);
    EXPECT_EQ(serial_line_state(), LINE_OK);

    // One that stops is a lost line once the limit passes, until the next open.
    serial_send_text("EF", 0);
    start = test_host_now_ms();
    EXPECT_EQ(serial_wait_sent(), 0);
    EXPECT_GE(test_host_now_ms() - start, 2000);
    EXPECT_LE(test_host_now_ms() - start, 2100);
    EXPECT_EQ(serial_line_state(), LINE_LOST);
    EXPECT_STREQ(serial_line_reason(), "fake: line lost (2 bytes not taken in 2 s)");
    serial_close();
    // The two stuck bytes are removed by hand, then the open sets the line state back to OK.
    q.queued = 0;
    ASSERT_EQ(open_com(2), 1);
    EXPECT_EQ(serial_line_state(), LINE_OK);
    serial_close();
    // The stall limit and the attached line outlive a close, so both are put back for the tests
    // that follow.
    serial_set_stall_limit(0);
    uart_attach_line(2, nullptr);
}

}  // namespace
