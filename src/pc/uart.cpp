// The emulated 8250 UARTs. Register logic follows the datasheet; the far side
// of each is a SerialLine. Time comes from the host clock: a byte written to
// THR occupies the transmitter for one character time, measured from absolute
// deadlines so that pacing does not drift with the program's polling.
#include "pc/uart.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/serial_line.h"

namespace {

// Register offsets.
constexpr int UART_RBR = 0;  // read, DLAB 0
constexpr int UART_THR = 0;  // write, DLAB 0
constexpr int UART_DLL = 0;  // DLAB 1
constexpr int UART_IER = 1;  // DLAB 0
constexpr int UART_DLM = 1;  // DLAB 1
constexpr int UART_IIR = 2;  // read
constexpr int UART_LCR = 3;
constexpr int UART_MCR = 4;
constexpr int UART_LSR = 5;
constexpr int UART_MSR = 6;
constexpr int UART_SCR = 7;

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status

constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;

constexpr uint8_t UART_LCR_WLEN = 0x03;
constexpr uint8_t UART_LCR_STOP = 0x04;
constexpr uint8_t UART_LCR_PARITY = 0x08;
constexpr uint8_t UART_LCR_EPAR = 0x10;
constexpr uint8_t UART_LCR_SPAR = 0x20;  // stick parity: EPAR then gives space, else mark
constexpr uint8_t UART_LCR_DLAB = 0x80;

constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;
constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR_DR = 0x01;
constexpr uint8_t UART_LSR_OE = 0x02;
constexpr uint8_t UART_LSR_BI_ERRORS = 0x1E;  // OE, PE, FE, BI
constexpr uint8_t UART_LSR_THRE = 0x20;
constexpr uint8_t UART_LSR_TEMT = 0x40;

constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_DELTAS = 0x0F;

constexpr int COM_PORTS = 4;
constexpr uint16_t COM_BASES[COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int COM_IRQS[COM_PORTS] = {4, 3, 4, 3};

struct Uart {
    uint16_t base;
    int irq;
    uint8_t rbr, ier, lcr, mcr, lsr, msr, scr, dll, dlm;
    uint8_t thr;
    bool thr_full;
    int64_t thr_written_ns;  // when the program wrote the byte now in THR
    int64_t thr_emptied_ns;  // when THR's last byte went into the shift register
    uint8_t tsr;
    int64_t tsr_end_ns;      // end of the character in the shift register
    bool loop_pending;       // loopback: tsr comes back to the receiver at tsr_end
    bool thr_ipending;       // THR empty interrupt not yet acknowledged
    bool divisor_written;    // the program has set a rate: the line may be framed
    // Bytes the host already holds (a tty's buffer, a socket) come to the
    // receiver at the line rate, as off a wire: the next may enter at
    // rx_next_ns. rx_more: the last look found a byte, more may wait.
    int64_t rx_next_ns;
    bool rx_more;
    int64_t rx_looked_ns;  // the receiver's last look at its host line
    bool rx_watched;       // since then, a wait of the host watched its descriptor

    SerialLine* line;
    bool line_open;          // open() succeeded and close() not yet called
    bool framing_applied;
    LineFraming applied;
    int modem_applied;       // LINE_DTR | LINE_RTS as last given to the line, -1 none
    int64_t last_look_ns;    // when an opening under way was last taken further
};

Uart uarts[COM_PORTS];

int64_t now_ns() { return pc_host()->now_us() * 1000; }

int divisor_of(const Uart& u) {
    int d = u.dll | u.dlm << 8;
    return d ? d : 65536;
}

int data_bits_of(const Uart& u) { return 5 + (u.lcr & UART_LCR_WLEN); }

uint8_t data_mask(const Uart& u) { return uint8_t(0xFF >> (8 - data_bits_of(u))); }

LineFraming framing_of(const Uart& u) {
    int d = divisor_of(u);
    LineFraming f{};
    f.bps = int32_t((115200 + d / 2) / d);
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

// ---------------------------------------------------------------- the line

LineState line_state(const Uart& u) {
    if (!u.line || !u.line_open) return LineState::NOT_OPENED;
    return u.line->state;
}

bool line_usable(const Uart& u) { return line_state(u) == LineState::OK; }

int line_output_pending(const Uart& u) {
    if (!line_usable(u) || loopback(u)) return 0;
    return u.line->ops->output_pending(u.line);
}

int line_queued(const Uart& u) {
    if (!line_usable(u) || loopback(u) || !u.line->ops->queued) return 0;
    return u.line->ops->queued(u.line);
}

void apply_framing(Uart& u) {
    if (!line_usable(u) || !u.divisor_written || (u.lcr & UART_LCR_DLAB)) return;
    LineFraming f = framing_of(u);
    if (u.framing_applied && f == u.applied) return;
    u.line->ops->set_framing(u.line, &f);  // a line that cannot take it says so; the chip goes on
    u.applied = f;
    u.framing_applied = true;
}

void apply_modem(Uart& u) {
    if (!line_usable(u)) return;
    // In loopback the outputs are held inactive on the connector.
    int m = loopback(u) ? 0 : (u.mcr & UART_MCR_DTR ? LINE_DTR : 0) | (u.mcr & UART_MCR_RTS ? LINE_RTS : 0);
    if (m == u.modem_applied) return;
    u.line->ops->set_modem(u.line, m);
    u.modem_applied = m;
}

void close_line(Uart& u) {
    if (u.line && u.line_open) u.line->ops->close(u.line);
    u.line_open = false;
    u.framing_applied = false;
    u.modem_applied = -1;
}

bool line_pending(const Uart& u) { return u.line && u.line_open && u.line->state == LineState::PENDING; }

// What an answer of open leaves: a line that works gets the chip's framing
// and modem outputs; one still under way is looked at again.
void opened_as(Uart& u, int answer) {
    u.line_open = answer == 1 || (answer == LINE_OPEN_PENDING && u.line->state == LineState::PENDING);
    u.last_look_ns = now_ns();
    apply_framing(u);
    apply_modem(u);
}

// Open (or, after a failure or loss, reopen) the host side.
void open_line(Uart& u) {
    if (!u.line) return;
    if (line_usable(u) || line_pending(u)) return;
    close_line(u);
    opened_as(u, u.line->ops->open(u.line));
}

// An opening under way goes on when the line's time for it has come, and
// otherwise at most every PENDING_LOOK_NS: a wait its descriptor ended
// brings the station here, and a look costs the line a system call.
constexpr int64_t PENDING_LOOK_NS = 1000000;

void go_on_opening(Uart& u, int64_t now) {
    if (!line_pending(u)) return;
    int fd;
    const int64_t due_us = u.line->ops->read_ready(u.line, &fd);
    if (now - u.last_look_ns < PENDING_LOOK_NS && (due_us == INT64_MAX || due_us * 1000 > now)) return;
    opened_as(u, u.line->ops->open(u.line));
}

// When the line's next byte arrives, if it knows (host microseconds).
int64_t line_next_byte_us(const Uart& u) {
    int fd;
    return u.line->ops->read_ready(u.line, &fd);
}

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
        // A host line without modem inputs of its own reads, while it works,
        // as a cable with CTS, DSR and DCD up; a missing or lost one as none.
        int inputs = line_usable(u) ? u.line->ops->get_modem(u.line) : -ENOTSUP;
        if (inputs >= 0) lines = uint8_t(inputs & 0xF0);
        else lines = line_usable(u) ? UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD : 0;
    }
    uint8_t old = u.msr;
    uint8_t changed = uint8_t((old ^ lines) & 0xF0);
    uint8_t deltas = old & UART_MSR_DELTAS;
    if (changed & UART_MSR_CTS) deltas |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) deltas |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) deltas |= UART_MSR_DDCD;
    if ((old & UART_MSR_RI) && !(lines & UART_MSR_RI)) deltas |= UART_MSR_TERI;
    u.msr = uint8_t(lines | deltas);
}

// ---------------------------------------------------------------- data

void receive_byte(Uart& u, uint8_t byte, uint8_t errors = 0) {
    // One holding register: a byte not read in time is replaced.
    if (u.lsr & UART_LSR_DR) u.lsr |= UART_LSR_OE;
    u.lsr |= errors & (LINE_PARITY_ERROR | LINE_FRAMING_ERROR | LINE_BREAK);
    u.rbr = byte & data_mask(u);
    u.lsr |= UART_LSR_DR;
}

// A host line that carries 8 bits (a pty, a TCP server) can hand over a
// byte wider than the programmed word. On a wire its high bit would land in
// the parity or the stop bit's place: the byte comes with that error rather
// than masked in silence. The tape's fill 0xFF reads as DEL, fill too.
uint8_t too_wide(const Uart& u, uint8_t byte) {
    if (!(byte & ~data_mask(u)) || byte == 0xFF) return 0;
    return (u.lcr & UART_LCR_PARITY) ? LINE_PARITY_ERROR : LINE_FRAMING_ERROR;
}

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

// A line that holds what came (a host tty, a socket) hands a burst over a
// character at a time: this many may come at once after a quiet spell, as a
// 16550's FIFO would have them, then one per character time. What waited
// while the station was busy without watching the line (a write that
// stalled) had come at the line rate meanwhile: up to RX_BACKLOG of it is
// taken at once, so that the station does not stay behind the line.
constexpr int RX_CATCH_UP = 16;
constexpr int RX_BACKLOG = 4096;

bool rx_paced(const Uart& u, int64_t now) { return now < u.rx_next_ns; }

void rx_taken(Uart& u, int64_t now) {
    int64_t ct = character_time_ns(u);
    int64_t earliest = now - (RX_CATCH_UP - 1) * ct;
    u.rx_next_ns = (u.rx_next_ns > earliest ? u.rx_next_ns : earliest) + ct;
    u.rx_more = true;
}

void rx_look(Uart& u, int64_t now) {
    int64_t ct = character_time_ns(u);
    // A wait that watched the line was woken by its first byte: no backlog.
    if (u.rx_watched) u.rx_looked_ns = now;
    u.rx_watched = false;
    if (now - u.rx_looked_ns > 4 * RX_CATCH_UP * ct) {
        int64_t from = now - u.rx_looked_ns > RX_BACKLOG * ct ? now - RX_BACKLOG * ct : u.rx_looked_ns;
        if (from < u.rx_next_ns) u.rx_next_ns = from;
    }
    u.rx_looked_ns = now;
}

// Take what the line has for the receiver.
void update_receiver(Uart& u, int64_t now) {
    if (loopback(u) || !line_usable(u)) return;
    int64_t now_us = now / 1000;
    // A line that knows when its bytes arrive (the test host's NC) delivers
    // them on time, overrunning an unread byte as a wire would. A host line's
    // kernel buffer stands in for the wire: its next byte is taken once the
    // last one was read, so our own latency never loses what it holds.
    for (int i = 0; i < 4096; ++i) {
        bool due = line_next_byte_us(u) <= now_us;
        // Nor while the port is being set up: what waits in the kernel is
        // read at the framing the program is about to choose.
        if (((u.lsr & UART_LSR_DR) || (u.lcr & UART_LCR_DLAB)) && !due) return;
        if (!due && i == 0) rx_look(u, now);
        if (!due && rx_paced(u, now)) return;
        uint8_t byte;
        u.line->read_errors = 0;
        if (!u.line->ops->read(u.line, &byte)) {
            if (!due) u.rx_more = false;
            return;
        }
        receive_byte(u, byte, uint8_t(u.line->read_errors | too_wide(u, byte)));
        if (!due) {
            rx_taken(u, now);
            return;
        }
    }
}

void update(Uart& u) {
    int64_t now = now_ns();
    go_on_opening(u, now);
    update_transmitter(u, now);
    update_receiver(u, now);
    update_msr(u);
    update_irq(u);
}

Uart* uart_at(uint16_t port) {
    for (Uart& u : uarts)
        if (port >= u.base && port < u.base + 8) return &u;
    return nullptr;
}

// Next clock value (ns) at which this UART's state changes by itself.
int64_t next_change_ns(const Uart& u, int64_t now) {
    int64_t next = INT64_MAX;
    if (u.thr_full || u.loop_pending || u.tsr_end_ns > now)
        next = u.tsr_end_ns > now ? u.tsr_end_ns : now + character_time_ns(u);
    // A queue on the host side drains by itself: look again a character later.
    if (next == INT64_MAX && line_queued(u) > 0) next = now + character_time_ns(u);
    if ((line_usable(u) && !loopback(u)) || line_pending(u)) {
        int64_t t = line_next_byte_us(u);
        if (t != INT64_MAX && t * 1000 < next) next = t * 1000;
        // A burst the host holds: look again when a FIFO's worth is due,
        // or at once for the next byte after a quiet spell.
        if (t == INT64_MAX && u.rx_more && !(u.lsr & UART_LSR_DR) && u.rx_next_ns > now) {
            int64_t at = u.rx_next_ns + (RX_CATCH_UP - 1) * character_time_ns(u);
            if (at < next) next = at;
        }
    }
    return next;
}

// For the port bus: when what a program reads from this UART changes by
// itself, so that a program polling it can be let wait until then.
int64_t uart_settles_us(uint16_t port) {
    Uart* u = uart_at(port);
    int64_t next = u ? next_change_ns(*u, now_ns()) : INT64_MAX;
    return next == INT64_MAX ? INT64_MAX : (next + 999) / 1000;
}

uint8_t uart_read(uint16_t port) {
    Uart* p = uart_at(port);
    if (!p) return 0xFF;
    Uart& u = *p;
    int64_t now = now_ns();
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
    int64_t now = now_ns();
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
        u.ier = value & 0x0F;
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
        u.mcr = value & 0x1F;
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
    u.base = COM_BASES[com];
    u.irq = COM_IRQS[com];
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

int uarts_wake_fds(int* fds, int max) {
    int n = 0;
    for (Uart& u : uarts) {
        if (n >= max) continue;
        int fd = -1;
        if (line_pending(u)) {
            u.line->ops->read_ready(u.line, &fd);
            if (fd >= 0) fds[n++] = fd;
            continue;
        }
        // Only a receiver that can take a byte needs waking for one; one
        // pacing a burst wakes by the clock (next_change_ns).
        if (!line_usable(u) || loopback(u) || (u.lsr & UART_LSR_DR)) continue;
        if (u.rx_more && rx_paced(u, now_ns())) continue;
        u.line->ops->read_ready(u.line, &fd);
        if (fd >= 0) {
            fds[n++] = fd;
            u.rx_watched = true;
        }
    }
    return n;
}

int64_t uarts_next_event_us() {
    int64_t now = now_ns();
    int64_t next = INT64_MAX;
    for (const Uart& u : uarts) {
        int64_t t = next_change_ns(u, now);
        if (t < next) next = t;
    }
    return next == INT64_MAX ? INT64_MAX : (next + 999) / 1000;
}

const PcDevicePoll uart_device = {uarts_poll, uarts_wake_fds, uarts_next_event_us};

}  // namespace

void uart_install() {
    for (int i = 0; i < COM_PORTS; ++i) {
        uart_power_on(uarts[i], i);
        pc_register_ports(COM_BASES[i], 8, uart_read, uart_write, uart_settles_us);
    }
    pc_register_device(&uart_device);
    pc_register_reset(uarts_reset);
}

int64_t uart_character_time_ns(int com) {
    if (com < 1 || com > COM_PORTS) return 0;
    return character_time_ns(uarts[com - 1]);
}

void uart_attach_line(int com, SerialLine* line) {
    if (com < 1 || com > COM_PORTS) return;
    Uart& u = uarts[com - 1];
    if (u.line == line) return;
    close_line(u);
    // Opened when the program next sets up the port, as any line is.
    u.line = line;
    update(u);
}

SerialLine* uart_line(int com) {
    if (com < 1 || com > COM_PORTS) return nullptr;
    return uarts[com - 1].line;
}

int uart_com_of_base(uint16_t base) {
    for (int i = 0; i < COM_PORTS; ++i)
        if (COM_BASES[i] == base) return i + 1;
    return 0;
}

LineState uart_line_state(int com) {
    const SerialLine* line = uart_line(com);
    return line ? line->state : LineState::NOT_OPENED;
}

const char* uart_line_reason(int com) {
    static char nothing[32];
    const SerialLine* line = uart_line(com);
    if (line) return line->reason;
    snprintf(nothing, sizeof nothing, "COM%d: nothing attached", com);
    return nothing;
}

int uart_line_queued(int com) {
    if (com < 1 || com > COM_PORTS) return 0;
    return line_queued(uarts[com - 1]);
}

void uart_line_stalled(int com, int seconds) {
    if (com < 1 || com > COM_PORTS) return;
    const Uart& u = uarts[com - 1];
    if (!line_usable(u)) return;
    int left = line_queued(u) + line_output_pending(u);
    serial_line_set_state(u.line, LineState::LOST, "line lost (%d bytes not taken in %d s)", left > 0 ? left : 1,
                          seconds);
}

bool uart_line_has_modem(int com) {
    SerialLine* line = uart_line(com);
    return line && line->state == LineState::OK && line->ops->get_modem(line) >= 0;
}

const char* uart_line_device(int com) {
    const SerialLine* line = uart_line(com);
    return line && line->device ? line->device : "";
}

void uart_close_all_lines() {
    for (Uart& u : uarts) close_line(u);
}
