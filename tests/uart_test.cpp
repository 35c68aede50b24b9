// The emulated 8250 and 8259 at register level, on the test host's virtual
// clock with its in-process NC: what a program sees through the ports, and
// when an interrupt is delivered.
#include <gtest/gtest.h>

#include <vector>

#include "pc/host/test_host.h"
#include "pc/host/test_line.h"
#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"

namespace {

std::vector<uint8_t> taken;  // bytes read by the test handlers
int handler_calls;
uint16_t handler_base = COM1_BASE;

// Reads RBR and acknowledges, as a receive handler does.
void reading_handler() {
    ++handler_calls;
    taken.push_back(pc_inb(handler_base + UART_RBR));
    pc_outb(PIC_COMMAND, PIC_EOI);
}

// Takes the interrupt and leaves it in service.
void no_eoi_handler() {
    ++handler_calls;
    taken.push_back(pc_inb(handler_base + UART_RBR));
}

class UartTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host_install();
        taken.clear();
        handler_calls = 0;
        handler_base = COM1_BASE;
        nc = test_nc_attach(1);
    }
    // Divisor and framing, OUT2, receive interrupt on: what the driver does.
    static void program(uint16_t base, uint8_t divisor, uint8_t lcr, uint8_t ier = 0x01) {
        pc_outb(base + UART_LCR, UART_LCR_DLAB);
        pc_outb(base + UART_DLL, divisor);
        pc_outb(base + UART_DLM, 0);
        pc_outb(base + UART_LCR, lcr);
        pc_outb(base + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
        pc_outb(base + UART_IER, ier);
    }
    void nc_sends(std::vector<uint8_t> bytes, uint16_t pause = 20) {
        test_nc_send(nc, bytes);
        pc_pause_ms(pause);
    }
    TestNc* nc = nullptr;
};

TEST_F(UartTest, registers_after_power_on_and_under_dlab) {
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR), 0x60);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IER), 0x00);
    EXPECT_EQ(pc_inb(PIC_IMR), 0xB8);
    EXPECT_EQ(pc_inb(0x3F0), 0xFF) << "nothing answers beside the UART";

    pc_outb(COM1_BASE + UART_LCR, 0x9A);
    pc_outb(COM1_BASE + UART_DLL, 0x34);
    pc_outb(COM1_BASE + UART_DLM, 0x12);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_DLL), 0x34);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_DLM), 0x12);
    pc_outb(COM1_BASE + UART_LCR, 0x1A);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LCR), 0x1A);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IER), 0x00) << "IER untouched by the divisor writes";
    pc_outb(COM1_BASE + UART_IER, 0xFF);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IER), 0x0F);
    pc_outb(COM1_BASE + UART_MCR, 0xFF);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MCR), 0x1F);
    pc_outb(COM1_BASE + UART_SCR, 0xA5);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_SCR), 0xA5);
    EXPECT_EQ(pc_inb(COM2_BASE + UART_SCR), 0x00) << "each UART has its own registers";
}

TEST_F(UartTest, framing_reaches_the_line_when_dlab_is_cleared) {
    pc_outb(COM1_BASE + UART_LCR, UART_LCR_DLAB);
    pc_outb(COM1_BASE + UART_DLL, 6);
    pc_outb(COM1_BASE + UART_DLM, 0);
    EXPECT_EQ(test_nc_framing(nc).bps, 0) << "nothing applied while DLAB is set";
    pc_outb(COM1_BASE + UART_LCR, 0x0F);  // 8 data bits, 2 stop bits, odd parity
    LineFraming f = test_nc_framing(nc);
    EXPECT_EQ(f.bps, 19200);
    EXPECT_EQ(f.data_bits, 8);
    EXPECT_EQ(f.parity, Parity::ODD);
    EXPECT_EQ(f.stop_bits, 2);
    pc_outb(COM1_BASE + UART_LCR, 0x1A);
    f = test_nc_framing(nc);
    EXPECT_EQ(f.data_bits, 7);
    EXPECT_EQ(f.parity, Parity::EVEN);
    EXPECT_EQ(f.stop_bits, 1);
    EXPECT_EQ(uart_character_time_ns(1), 10 * 1000000000LL / 19200);
}

TEST_F(UartTest, line_control_gives_the_line_its_framing_stick_parity_included) {
    struct Case {
        uint8_t lcr;
        LineFraming framing;
        int64_t character_ns;
    } cases[] = {
        {0x03, {9600, 8, Parity::NONE, 1}, 10 * 1000000000LL / 9600},
        {0x1A, {9600, 7, Parity::EVEN, 1}, 10 * 1000000000LL / 9600},
        {0x0E, {9600, 7, Parity::ODD, 2}, 11 * 1000000000LL / 9600},
        {0x2B, {9600, 8, Parity::MARK, 1}, 11 * 1000000000LL / 9600},
        {0x3B, {9600, 8, Parity::SPACE, 1}, 11 * 1000000000LL / 9600},
        {0x04, {9600, 5, Parity::NONE, 2}, 15 * 1000000000LL / (2 * 9600)},  // one and a half stop bits
    };
    for (const Case& c : cases) {
        pc_outb(COM1_BASE + UART_LCR, UART_LCR_DLAB);
        pc_outb(COM1_BASE + UART_DLL, 12);
        pc_outb(COM1_BASE + UART_DLM, 0);
        pc_outb(COM1_BASE + UART_LCR, c.lcr);
        EXPECT_EQ(test_nc_framing(nc), c.framing) << "LCR " << int(c.lcr);
        EXPECT_EQ(line_character_ns(c.framing), c.character_ns) << "LCR " << int(c.lcr);
        EXPECT_EQ(uart_character_time_ns(1), c.character_ns) << "LCR " << int(c.lcr);
    }
}

TEST_F(UartTest, a_busy_wait_on_the_holding_register_ends_when_it_frees) {
    program(COM1_BASE, 12, 0x03, 0x00);
    const int64_t t0 = test_host_now_us();
    pc_outb(COM1_BASE + UART_THR, 'A');  // straight into the shift register
    pc_outb(COM1_BASE + UART_THR, 'B');  // waits in the holding register
    int reads = 0;
    while (!(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_THRE)) ++reads;
    EXPECT_EQ(test_host_now_us() - t0, (10 * 1000000 + 9599) / 9600) << "the first character's end";
    EXPECT_LE(reads, 3) << "the repeated status read let the clock move to the change";
}

// A handler that looks at LSR and IIR twice, as the line services' do:
// the second look is no busy-wait, and the clock stands still under it.
int64_t handler_clock_moved_us = -1;
void twice_looking_handler() {
    const int64_t t0 = test_host_now_us();
    for (int i = 0; i < 2; ++i) {
        pc_inb(handler_base + UART_LSR);
        pc_inb(handler_base + UART_IIR);
        pc_inb(handler_base + UART_IIR);
    }
    taken.push_back(pc_inb(handler_base + UART_RBR));
    handler_clock_moved_us = test_host_now_us() - t0;
    pc_outb(PIC_COMMAND, PIC_EOI);
}

TEST_F(UartTest, a_handler_reading_a_register_twice_does_not_move_the_clock) {
    pc_set_vector(pic_vector_of_irq(4), twice_looking_handler);
    program(COM1_BASE, 12, 0x03);
    pc_outb(PIC_IMR, pc_inb(PIC_IMR) & ~0x10);
    test_nc_send(nc, {'Q'});
    for (int i = 0; i < 50 && taken.empty(); ++i) pc_pause_ms(1);
    ASSERT_EQ(taken, std::vector<uint8_t>{'Q'});
    EXPECT_EQ(handler_clock_moved_us, 0);
}

// A host that wakes one and a half characters late, with a byte in the
// shift register and one in the holding register: at 115200 the two
// registers cover it and the line loses nothing; at 9600 the line catches
// up one character late, as it always has.
TEST_F(UartTest, a_late_wake_up_costs_no_line_time_at_115200_within_two_characters) {
    const struct {
        uint8_t divisor;
        bool caught_up;
    } cases[] = {{1, true}, {12, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.divisor));
        SetUp();
        program(COM1_BASE, c.divisor, 0x03, 0x00);
        const int64_t ct_ns = uart_character_time_ns(1);
        const int64_t t0 = test_host_now_us();
        pc_outb(COM1_BASE + UART_THR, 'A');  // the shift register: ends at t0 + ct
        pc_outb(COM1_BASE + UART_THR, 'B');  // the holding register: due at t0 + ct
        test_host_advance_us((5 * ct_ns / 2 + 999) / 1000);  // awake at t0 + 2.5 ct
        ASSERT_TRUE(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_THRE);
        pc_outb(COM1_BASE + UART_THR, 'C');
        while (!(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_TEMT)) {
        }
        const int64_t empty_us = test_host_now_us() - t0;
        // Back to back: A, B and C end 3 ct after the start; else B began at the late wake-up.
        const int64_t expected_ns = c.caught_up ? 3 * ct_ns : (5 * ct_ns / 2 + 999) / 1000 * 1000 + 2 * ct_ns;
        EXPECT_NEAR(empty_us, expected_ns / 1000, 2);
    }
}

TEST_F(UartTest, reading_a_port_that_never_changes_by_itself_does_not_move_the_clock) {
    const int64_t t0 = test_host_now_us();
    for (int i = 0; i < 10; ++i) pc_inb(PIC_IMR);
    EXPECT_EQ(test_host_now_us(), t0);
}

TEST_F(UartTest, received_byte_sets_data_ready_and_overruns_an_unread_one) {
    program(COM1_BASE, 12, 0x03, 0x00);
    nc_sends({'A'});
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x03, 0x01);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_RBR), 'A');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x01, 0x00);

    nc_sends({'B', 'C'});  // nobody reads between the two
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x03, 0x03);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x02, 0x00) << "reading LSR clears OE";
    EXPECT_EQ(pc_inb(COM1_BASE + UART_RBR), 'C');
}

TEST_F(UartTest, interrupt_identification_by_priority) {
    program(COM1_BASE, 12, 0x03, 0x00);
    pc_outb(COM1_BASE + UART_IER, UART_IER_THRI);  // raised at once when enabled
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x02);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01) << "reading IIR acknowledged it";

    pc_outb(COM1_BASE + UART_IER, 0x07);
    nc_sends({'A', 'B'});  // overrun: line status outranks received data
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x06);
    pc_inb(COM1_BASE + UART_LSR);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x04);
    pc_inb(COM1_BASE + UART_RBR);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01);
    pc_outb(COM1_BASE + UART_THR, 'x');  // straight into the shift register: THR empty again
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x02);
    pc_outb(COM1_BASE + UART_THR, 'y');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01) << "THR full";
    pc_pause_ms(5);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x02) << "THR emptied";
}

TEST_F(UartTest, transmitter_status_follows_the_character_time) {
    program(COM1_BASE, 12, 0x03, 0x00);  // 8N1 at 9600: 1041.7 us a character
    int64_t t0 = test_host_now_us();
    pc_outb(COM1_BASE + UART_THR, 'a');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x60, 0x20) << "shifting out, THR free";
    pc_outb(COM1_BASE + UART_THR, 'b');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x60, 0x00) << "both busy";
    // Busy-waiting on THRE moves the clock to exactly the first character's end.
    while (!(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_THRE)) {
    }
    EXPECT_EQ(test_host_now_us() - t0, 1042);
    while (!(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_TEMT)) {
    }
    EXPECT_EQ(test_host_now_us() - t0, 2084);
    EXPECT_EQ(test_nc_received_text(nc), "ab");
}

TEST_F(UartTest, data_bits_mask_both_ways) {
    program(COM1_BASE, 12, 0x00, 0x00);  // 5 data bits
    pc_outb(COM1_BASE + UART_THR, 0xFF);
    nc_sends({0xFF});
    EXPECT_EQ(pc_inb(COM1_BASE + UART_RBR), 0x1F);
    EXPECT_EQ(test_nc_received(nc), std::vector<uint8_t>{0x1F});
}

TEST_F(UartTest, loopback_returns_sent_bytes_and_mirrors_the_modem_lines) {
    program(COM1_BASE, 12, 0x03, 0x00);
    pc_outb(COM1_BASE + UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_OUT2);
    pc_inb(COM1_BASE + UART_MSR);  // clear the deltas of the switch
    pc_outb(COM1_BASE + UART_THR, 'L');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x01, 0);
    pc_pause_ms(2);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_LSR) & 0x01, 0x01);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_RBR), 'L');
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR) & 0xF0, 0x20 | 0x80) << "DSR from DTR, DCD from OUT2";
    EXPECT_TRUE(test_nc_received(nc).empty());
}

TEST_F(UartTest, interrupt_delivery_rules) {
    pc_set_vector(pic_vector_of_irq(4), reading_handler);
    program(COM1_BASE, 12, 0x03);

    // Masked at the PIC: the request waits.
    nc_sends({'1'});
    EXPECT_EQ(handler_calls, 0);
    pc_outb(PIC_IMR, 0xB8 & ~0x10);
    EXPECT_EQ(taken, std::vector<uint8_t>{'1'});

    // Interrupt flag clear: taken only when it is set again.
    pc_disable_interrupts();
    nc_sends({'2'});
    EXPECT_EQ(handler_calls, 1);
    pc_enable_interrupts();
    EXPECT_EQ(taken, (std::vector<uint8_t>{'1', '2'}));

    // Without OUT2 the UART's interrupt never reaches the PIC.
    pc_outb(COM1_BASE + UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    nc_sends({'3'});
    EXPECT_EQ(handler_calls, 2);
    pc_outb(COM1_BASE + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_EQ(taken.back(), '3') << "still pending in the UART, delivered on OUT2";

    // In service until the end of interrupt: the next byte waits for it.
    pc_set_vector(pic_vector_of_irq(4), no_eoi_handler);
    nc_sends({'4'});
    nc_sends({'5'});
    EXPECT_EQ(taken.back(), '4');
    EXPECT_EQ(pic_in_service_register(), 0x10);
    pc_outb(PIC_COMMAND, PIC_EOI);
    pc_inb(PIC_IMR);
    EXPECT_EQ(taken.back(), '5');
}

TEST_F(UartTest, irq3_outranks_irq4_and_an_unhooked_line_does_not_stick) {
    TestNc* nc2 = test_nc_attach(2);
    program(COM1_BASE, 12, 0x03);
    program(COM2_BASE, 12, 0x03);
    pc_outb(PIC_IMR, 0x00);  // IRQ4 with no handler: the BIOS's default takes it
    nc_sends({'a'});
    EXPECT_EQ(pic_in_service_register(), 0x00);
    pc_inb(COM1_BASE + UART_RBR);

    static std::vector<int> order;
    order.clear();
    pc_set_vector(pic_vector_of_irq(3), [] {
        order.push_back(3);
        pc_inb(COM2_BASE + UART_RBR);
        pc_outb(PIC_COMMAND, PIC_EOI);
    });
    pc_set_vector(pic_vector_of_irq(4), [] {
        order.push_back(4);
        pc_inb(COM1_BASE + UART_RBR);
        pc_outb(PIC_COMMAND, PIC_EOI);
    });
    pc_disable_interrupts();
    test_nc_send(nc, {'x'});
    test_nc_send(nc2, {'y'});
    pc_pause_ms(10);
    pc_enable_interrupts();
    EXPECT_EQ(order, (std::vector<int>{3, 4}));
}

TEST_F(UartTest, polling_data_ready_moves_the_clock_to_the_arrival) {
    program(COM1_BASE, 12, 0x03, 0x00);
    test_nc_send(nc, {'Q'}, 300);
    while (!(pc_inb(COM1_BASE + UART_LSR) & UART_LSR_DR)) {
    }
    EXPECT_EQ(test_host_now_ms(), 300);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_RBR), 'Q');
}

TEST_F(UartTest, a_lost_line_drops_the_carrier) {
    program(COM1_BASE, 12, 0x03, 0x08);
    pc_inb(COM1_BASE + UART_MSR);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR), 0xB0);
    test_nc_hang_up(nc);
    pc_pause_ms(1);
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x00) << "modem status interrupt";
    EXPECT_EQ(pc_inb(COM1_BASE + UART_MSR), 0x0B) << "CTS, DSR and DCD gone, with their deltas";
    EXPECT_EQ(pc_inb(COM1_BASE + UART_IIR), 0x01);
}

}  // namespace
