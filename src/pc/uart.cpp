// The emulated 8250 UARTs: registers, interrupts and the transmitter as the
// datasheet has them; the host line behind each is uart_line.cpp's. Time
// comes from the host clock: a byte written to THR occupies the transmitter
// for one character time, measured from absolute deadlines so that pacing
// does not drift with the program's polling.
#include "pc/uart.h"

#include <climits>

#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/uart_state.h"

namespace uart8250 {

Uart uarts[COM_PORTS];

int64_t uart_now_ns() { return pc_host()->now_us() * 1000; }

namespace {

int divisor_of(const Uart& u) {
    int d = u.dll | u.dlm << 8;
    return d ? d : 65536;
}

int data_bits_of(const Uart& u) { return 5 + (u.lcr & UART_LCR_WLEN); }

}  // namespace

uint8_t data_mask(const Uart& u) { return uint8_t(0xFF >> (8 - data_bits_of(u))); }

LineFraming framing_of(const Uart& u) {
    int d = divisor_of(u);
    LineFraming f{};
    f.bps = int32_t((UART_BASE_BAUD + d / 2) / d);
    f.data_bits = int8_t(data_bits_of(u));
    bool even = u.lcr & UART_LCR_EPAR;
    if (!(u.lcr & UART_LCR_PARITY)) f.parity = Parity::NONE;
    else if (u.lcr & UART_LCR_SPAR) f.parity = even ? Parity::SPACE : Parity::MARK;
    else f.parity = even ? Parity::EVEN : Parity::ODD;
    f.stop_bits = (u.lcr & UART_LCR_STOP) ? 2 : 1;
    return f;
}

int64_t character_time_ns(const Uart& u) { return line_character_ns(framing_of(u)); }

bool loopback(const Uart& u) { return u.mcr & UART_MCR_LOOP; }

namespace {

// ---------------------------------------------------------------- interrupts

uint8_t interrupt_identification(const Uart& u) {
    if ((u.ier & UART_IER_RLSI) && (u.lsr & UART_LSR_BI_ERRORS)) return UART_IIR_RLSI;
    if ((u.ier & UART_IER_RDI) && (u.lsr & UART_LSR_DR)) return UART_IIR_RDI;
    if ((u.ier & UART_IER_THRI) && u.thr_ipending) return UART_IIR_THRI;
    if ((u.ier & UART_IER_MSI) && (u.msr & UART_MSR_DELTAS)) return UART_IIR_MSI;
    return UART_IIR_NO_INT;
}

// OUT2 gates the chip's INTR onto the bus on a PC adapter; in loopback the
// OUT2 pin is held inactive, so the line stays quiet.
bool irq_output(const Uart& u) {
    return interrupt_identification(u) != UART_IIR_NO_INT && (u.mcr & UART_MCR_OUT2) && !loopback(u);
}

// COM1 and COM3 share IRQ4, COM2 and COM4 IRQ3.
void update_irq(const Uart& u) {
    bool level = false;
    for (const Uart& other : uarts)
        if (other.irq == u.irq && irq_output(other)) level = true;
    pic_set_irq(u.irq, level);
}

void update_msr(Uart& u) {
    uint8_t lines;
    if (loopback(u)) {
        lines = (u.mcr & UART_MCR_RTS ? UART_MSR_CTS : 0) | (u.mcr & UART_MCR_DTR ? UART_MSR_DSR : 0) |
                (u.mcr & UART_MCR_OUT1 ? UART_MSR_RI : 0) | (u.mcr & UART_MCR_OUT2 ? UART_MSR_DCD : 0);
    } else {
        lines = line_modem_inputs(u);
    }
    uint8_t old = u.msr;
    uint8_t changed = uint8_t((old ^ lines) & UART_MSR_LINES);
    uint8_t deltas = old & UART_MSR_DELTAS;
    if (changed & UART_MSR_CTS) deltas |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) deltas |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) deltas |= UART_MSR_DDCD;
    if ((old & UART_MSR_RI) && !(lines & UART_MSR_RI)) deltas |= UART_MSR_TERI;
    u.msr = uint8_t(lines | deltas);
}

}  // namespace

// ---------------------------------------------------------------- data

void receive_byte(Uart& u, uint8_t byte, uint8_t errors) {
    // One holding register: a byte not read in time is replaced.
    if (u.lsr & UART_LSR_DR) u.lsr |= UART_LSR_OE;
    u.lsr |= errors & (LINE_PARITY_ERROR | LINE_FRAMING_ERROR | LINE_BREAK);
    u.rbr = byte & data_mask(u);
    u.lsr |= UART_LSR_DR;
}

namespace {

bool shift_register_busy(const Uart& u, int64_t now) {
    return now < u.tsr_end_ns || line_output_pending(u) > 0;
}

// Characters shorter than this (57600 and 115200 baud) may catch up two.
constexpr int64_t CATCH_UP_TWO_BELOW_NS = 250000;

// Move the transmitter on to the clock value now.
void update_transmitter(Uart& u, int64_t now) {
    int64_t ct = character_time_ns(u);
    // The clock is monotonic, but a rate raised under a character in flight
    // (or a host installed anew) must not hold the line for the old length.
    if (u.tsr_end_ns - now > 2 * ct) u.tsr_end_ns = now + ct;
    if (u.thr_written_ns > now) u.thr_written_ns = now;
    if (u.thr_emptied_ns > now) u.thr_emptied_ns = now;
    for (int step = 0; step < 2; ++step) {
        if (u.loop_pending && now >= u.tsr_end_ns) {
            u.loop_pending = false;
            receive_byte(u, u.tsr);
        }
        if (!u.thr_full || shift_register_busy(u, now)) return;
        // Back to back from the previous character's end, or from the write
        // if the line was idle. The holding and the shift register hold two
        // characters between them: where a character is shorter than the
        // host may be late waking (the fast rates), a byte written within
        // two character times of the holding register's emptying was the
        // program's answer to it, and the line catches up that late; at
        // the slower rates one character, as ever.
        const int64_t window = ct < CATCH_UP_TWO_BELOW_NS ? 2 * ct : ct;
        int64_t written = u.thr_written_ns;
        if (written >= u.thr_emptied_ns && written - u.thr_emptied_ns < window) written = u.thr_emptied_ns;
        int64_t start = u.tsr_end_ns > written ? u.tsr_end_ns : written;
        if (now - start >= window) start = now;
        u.thr_emptied_ns = start;
        u.tsr = u.thr & data_mask(u);
        u.thr_full = false;
        u.thr_ipending = true;
        u.tsr_end_ns = start + ct;
        if (loopback(u)) {
            u.loop_pending = true;
        } else if (line_usable(u)) {
            u.line->ops->write(u.line, u.tsr);  // a failure shows in the line's state
        }
    }
}

}  // namespace

void update(Uart& u) {
    int64_t now = uart_now_ns();
    go_on_opening(u, now);
    update_transmitter(u, now);
    update_receiver(u, now);
    update_msr(u);
    update_irq(u);
}

namespace {

Uart* uart_at(uint16_t port) {
    for (Uart& u : uarts)
        if (port >= u.base && port < u.base + UART_REGISTERS) return &u;
    return nullptr;
}

// Next clock value (ns) at which this UART's state changes by itself.
int64_t next_change_ns(const Uart& u, int64_t now) {
    int64_t next = INT64_MAX;
    if (u.thr_full || u.loop_pending || u.tsr_end_ns > now)
        next = u.tsr_end_ns > now ? u.tsr_end_ns : now + character_time_ns(u);
    return line_next_change_ns(u, now, next);
}

// For the port bus: when what a program reads from this UART changes by
// itself, so that a program polling it can be let wait until then.
int64_t uart_settles_us(uint16_t port) {
    Uart* u = uart_at(port);
    int64_t next = u ? next_change_ns(*u, uart_now_ns()) : INT64_MAX;
    return next == INT64_MAX ? INT64_MAX : (next + 999) / 1000;
}

uint8_t uart_read(uint16_t port) {
    Uart* p = uart_at(port);
    if (!p) return 0xFF;
    Uart& u = *p;
    int64_t now = uart_now_ns();
    update_transmitter(u, now);
    uint8_t value = 0xFF;
    switch (port - u.base) {
    case UART_RBR:
        if (u.lcr & UART_LCR_DLAB) {
            value = u.dll;
        } else {
            // The next byte from the line comes at the next poll, so the
            // interrupt line drops in between and the 8259 sees a new edge.
            value = u.rbr;
            u.lsr &= uint8_t(~UART_LSR_DR);
        }
        break;
    case UART_IER: value = (u.lcr & UART_LCR_DLAB) ? u.dlm : u.ier; break;
    case UART_IIR:
        value = interrupt_identification(u);
        if (value == UART_IIR_THRI) u.thr_ipending = false;
        break;
    case UART_LCR: value = u.lcr; break;
    case UART_MCR: value = u.mcr; break;
    case UART_LSR: {
        value = u.lsr;
        if (!u.thr_full) {
            value |= UART_LSR_THRE;
            // What a socket still queues has not left: the transmitter is not empty.
            if (!shift_register_busy(u, now) && !u.loop_pending && line_queued(u) == 0) value |= UART_LSR_TEMT;
        }
        u.lsr &= uint8_t(~UART_LSR_BI_ERRORS);
        break;
    }
    case UART_MSR:
        update_msr(u);
        value = u.msr;
        u.msr &= uint8_t(~UART_MSR_DELTAS);
        break;
    case UART_SCR: value = u.scr; break;
    }
    update_irq(u);
    return value;
}

void uart_write(uint16_t port, uint8_t value) {
    Uart* p = uart_at(port);
    if (!p) return;
    Uart& u = *p;
    int64_t now = uart_now_ns();
    update_transmitter(u, now);
    switch (port - u.base) {
    case UART_THR:
        if (u.lcr & UART_LCR_DLAB) {
            u.dll = value;
            u.divisor_written = true;
            break;
        }
        // A write to a full THR replaces its byte, as on the chip.
        u.thr = value;
        u.thr_full = true;
        u.thr_written_ns = now;
        u.thr_ipending = false;
        update_transmitter(u, now);
        break;
    case UART_IER:
        if (u.lcr & UART_LCR_DLAB) {
            u.dlm = value;
            u.divisor_written = true;
            break;
        }
        // Enabling the THR empty interrupt with THR empty raises it at once.
        if ((value & UART_IER_THRI) && !(u.ier & UART_IER_THRI) && !u.thr_full) u.thr_ipending = true;
        u.ier = value & UART_IER_ALL;
        break;
    case UART_LCR: {
        bool dlab_rising = (value & UART_LCR_DLAB) && !(u.lcr & UART_LCR_DLAB);
        u.lcr = value;
        // Setting the divisor latch starts programming the port: the moment
        // to open the host side, or to try again after it failed or was lost.
        if (dlab_rising) open_line(u);
        apply_framing(u);
        break;
    }
    case UART_MCR:
        u.mcr = value & UART_MCR_ALL;
        apply_modem(u);
        break;
    case UART_SCR: u.scr = value; break;
    default: break;  // FCR: an 8250 has no FIFO; LSR and MSR are read-only
    }
    update_msr(u);
    update_irq(u);
    pic_serve_if_deliverable();
}

void uart_power_on(Uart& u, int com) {
    SerialLine* line = u.line;
    bool line_open = u.line_open;
    u = Uart{};
    u.base = COM_BASE[com];
    u.irq = COM_IRQ[com];
    u.lsr = 0;  // THRE and TEMT are worked out from the transmitter when read
    u.line = line;
    u.line_open = line_open;
    u.modem_applied = -1;
    update_msr(u);
    u.msr &= uint8_t(~UART_MSR_DELTAS);
}

void uarts_reset() {
    for (int i = 0; i < COM_PORTS; ++i) uart_power_on(uarts[i], i);
    for (const Uart& u : uarts) update_irq(u);
}

void uarts_poll() {
    for (Uart& u : uarts)
        if (u.line || u.thr_full || u.loop_pending || (u.lsr & UART_LSR_DR)) update(u);
}

int64_t uarts_next_event_us() {
    int64_t now = uart_now_ns();
    int64_t next = INT64_MAX;
    for (const Uart& u : uarts) {
        int64_t t = next_change_ns(u, now);
        if (t < next) next = t;
    }
    return next == INT64_MAX ? INT64_MAX : (next + 999) / 1000;
}

const PcDevicePoll uart_device = {uarts_poll, uart_lines_wake_fds, uarts_next_event_us};

}  // namespace

}  // namespace uart8250

using namespace uart8250;

void uart_install() {
    for (int i = 0; i < COM_PORTS; ++i) {
        uart_power_on(uarts[i], i);
        pc_register_ports(COM_BASE[i], UART_REGISTERS, uart_read, uart_write, uart_settles_us);
    }
    pc_register_device(&uart_device);
    pc_register_reset(uarts_reset);
}

int64_t uart_character_time_ns(int com) {
    if (com < 1 || com > COM_PORTS) return 0;
    return character_time_ns(uarts[com - 1]);
}

int uart_com_of_base(uint16_t base) {
    for (int i = 0; i < COM_PORTS; ++i)
        if (COM_BASE[i] == base) return i + 1;
    return 0;
}
