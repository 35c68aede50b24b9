// The per-line interrupt service. One handler per IRQ walks every UART on it
// until none has anything pending, reading at most a few bytes from each per
// turn, and ends with one end-of-interrupt to the 8259: on the PC's
// edge-triggered IRQs a handler that left one UART pending would never be
// called again.
#include "lines/line_ports.h"

#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/uart_regs.h"
#include "serial/uart_driver.h"

LinePort line_ports[COM_PORTS];

namespace {

constexpr int PASS_LIMIT = 256;        // turns over the UARTs of one IRQ
constexpr int BYTES_PER_TURN = 16;     // what a 16550's FIFO would hold

struct IrqHook {
    int16_t hooked;
    PcHandler saved_vector;
    uint8_t saved_mask_bit;  // the IRQ's bit in the PIC mask before
};
IrqHook irq_hooks[8];

// CLI and, at the end, STI only if they were on: callers may hold them off.
struct InterruptsOff {
    bool were_on;
    InterruptsOff() : were_on(pc_interrupts_enabled()) { pc_disable_interrupts(); }
    ~InterruptsOff() {
        if (were_on) pc_enable_interrupts();
    }
};

void count(uint32_t& n) {
    if (n < UINT32_MAX) ++n;
}

void count_errors(LinePort& p, uint8_t lsr) {
    if (!(lsr & UART_LSR_BI_ERRORS)) return;
    if (lsr & UART_LSR_OE) count(p.errors.overruns);
    if (lsr & UART_LSR_PE) count(p.errors.parity);
    if (lsr & UART_LSR_FE) count(p.errors.framing);
    if (lsr & UART_LSR_BI) count(p.errors.breaks);
    count(p.rx.head_errors);
}

// The receive interrupt, unless the ring is full.
uint8_t rx_bits(const LinePort& p) { return p.rx_paused ? UART_IER_RLSI : uint8_t(UART_IER_RDI | UART_IER_RLSI); }

void ring_put(LinePort& p, uint8_t byte) {
    if (line_ring_count(p) >= LINE_RING_SIZE) {
        count(p.errors.ring_full);
        count(p.rx.head_errors);
        return;
    }
    const uint16_t slot = p.rx.head & (LINE_RING_SIZE - 1);
    p.rx.slots[slot] = byte;
    p.rx.errors[slot] = uint16_t(p.rx.head_errors > UINT16_MAX ? UINT16_MAX : p.rx.head_errors);
    p.rx.head_errors = 0;
    ++p.rx.head;
}

// A flow byte goes out before any data byte: at once when the holding
// register is empty, else from the THR-empty interrupt. Interrupts are off.
void send_x_char(LinePort& p, uint8_t x_char) {
    p.x_char = x_char;
    // A hold is timed from here: the pass may see it only once it is over.
    if (x_char == LINE_XOFF && !p.nc_held) {
        ++p.holds;
        p.held_at_us = pc_clock_us();
    }
    p.nc_held = x_char == LINE_XOFF;
    uint8_t lsr = pc_inb(uint16_t(p.base + UART_LSR));
    count_errors(p, lsr);
    if (lsr & UART_LSR_THRE) {
        pc_outb(uint16_t(p.base + UART_THR), p.x_char);
        p.x_char = 0;
    } else {
        pc_outb(uint16_t(p.base + UART_IER), uint8_t(rx_bits(p) | UART_IER_THRI));
    }
}

// The transmitter is free: a flow byte first, then a background transfer's
// next byte unless the NC holds it; with nothing to send the interrupt is off.
void transmit(LinePort& p) {
    if (p.x_char) {
        pc_outb(uint16_t(p.base + UART_THR), p.x_char);
        p.x_char = 0;
        if (p.sending) return;
    } else if (p.sending && !p.tx_stopped && p.tx.head != p.tx.tail) {
        pc_outb(uint16_t(p.base + UART_THR), p.tx.slots[p.tx.tail & (LINE_RING_SIZE - 1)]);
        ++p.tx.tail;
        ++p.tx_sent;
        return;
    }
    pc_outb(uint16_t(p.base + UART_IER), rx_bits(p));
}

void thr_interrupt_on(LinePort& p) {
    pc_outb(uint16_t(p.base + UART_IER), uint8_t(rx_bits(p) | UART_IER_THRI));
}

bool thr_interrupt_is_on(const LinePort& p) { return pc_inb(uint16_t(p.base + UART_IER)) & UART_IER_THRI; }

void keep_byte(LinePort& p, uint8_t byte) {
    ring_put(p, byte);
    if (!p.nc_held && line_ring_count(p) >= LINE_HIGH_WATER) send_x_char(p, LINE_XOFF);
}

void receive(LinePort& p) {
    if (p.owner != LINE_FOREGROUND && !p.sending && line_ring_count(p) >= LINE_RING_SIZE) {
        // No room: the byte stays in the UART until the pass makes some.
        p.rx_paused = 1;
        pc_outb(uint16_t(p.base + UART_IER), uint8_t(rx_bits(p) | (thr_interrupt_is_on(p) ? UART_IER_THRI : 0)));
        return;
    }
    uint8_t byte = pc_inb(uint16_t(p.base + UART_RBR));
    if (p.owner == LINE_FOREGROUND) {
        serial_take_byte(byte);
        return;
    }
    // While the NC is fed it only speaks flow control; the rest is noise,
    // as the foreground engine takes it, unless it may be a request.
    if (p.sending) {
        if (byte == p.send_xoff) {
            if (!p.tx_stopped) ++p.xoffs;
            p.tx_stopped = 1;
        } else if (byte == p.send_xon) {
            if (p.tx_stopped) {
                p.tx_stopped = 0;
                thr_interrupt_on(p);
            }
        } else if (p.keep_while_sending || p.closing) {
            keep_byte(p, byte);
        }
        return;
    }
    keep_byte(p, byte);
}

// Returns whether the UART had anything pending; *quiet whether its last
// IIR read said nothing is.
bool serve_port(LinePort& p, bool* quiet) {
    bool busy = false;
    *quiet = false;
    for (int n = 0; n < BYTES_PER_TURN; ++n) {
        uint8_t iir = pc_inb(uint16_t(p.base + UART_IIR));
        if (iir & UART_IIR_NO_INT) {
            *quiet = true;
            break;
        }
        busy = true;
        switch (iir & UART_IIR_ID) {
        case UART_IIR_RLSI: count_errors(p, pc_inb(uint16_t(p.base + UART_LSR))); break;
        case UART_IIR_RDI: receive(p); break;
        case UART_IIR_THRI: transmit(p); break;
        default: pc_inb(uint16_t(p.base + UART_MSR)); break;
        }
    }
    return busy;
}

void serve_irq(int16_t irq) {
    int served = 0;
    bool sending = false;
    for (const LinePort& p : line_ports)
        if (p.irq == irq && p.owner != LINE_FREE) {
            ++served;
            sending = sending || p.sending;
        }
    for (int pass = 0; pass < PASS_LIMIT; ++pass) {
        bool busy = false, all_quiet = true;
        for (LinePort& p : line_ports) {
            if (p.irq != irq || p.owner == LINE_FREE) continue;
            bool quiet = false;
            if (serve_port(p, &quiet)) busy = true;
            all_quiet = all_quiet && quiet;
        }
        // A lone UART just read quiet has dropped its request: a new one is
        // a new edge. Reading it again at once would be a busy-wait on it,
        // which the bus lets run to the transmitter's next empty holding
        // register: a byte per call into the PC.
        if (!busy || (served == 1 && all_quiet && sending)) break;
    }
    pc_outb(PIC_COMMAND, PIC_EOI);
}

void irq4_handler() { serve_irq(4); }
void irq3_handler() { serve_irq(3); }

bool irq_needed(int16_t irq) {
    for (const LinePort& p : line_ports)
        if (p.irq == irq && (p.listening || p.owner != LINE_FREE)) return true;
    return false;
}

void hook_irq(int16_t irq) {
    IrqHook& h = irq_hooks[irq];
    if (h.hooked) return;
    uint8_t vector = pic_vector_of_irq(irq);
    h.saved_vector = pc_get_vector(vector);
    pc_set_vector(vector, irq == 4 ? irq4_handler : irq3_handler);
    uint8_t mask = pc_inb(PIC_IMR);
    h.saved_mask_bit = uint8_t(mask & (1u << irq));
    pc_outb(PIC_IMR, uint8_t(mask & ~(1u << irq)));
    h.hooked = 1;
}

void unhook_irq(int16_t irq) {
    IrqHook& h = irq_hooks[irq];
    if (!h.hooked || irq_needed(irq)) return;
    uint8_t mask = pc_inb(PIC_IMR);
    pc_outb(PIC_IMR, uint8_t((mask & ~(1u << irq)) | h.saved_mask_bit));
    pc_set_vector(pic_vector_of_irq(irq), h.saved_vector);
    h = IrqHook{};
}

void program_uart(LinePort& p) {
    InterruptsOff off;
    pc_outb(uint16_t(p.base + UART_LCR), UART_LCR_DLAB);
    pc_outb(uint16_t(p.base + UART_DLL), uint8_t(p.divisor & 0xFF));
    pc_outb(uint16_t(p.base + UART_DLM), uint8_t(p.divisor >> 8));
    pc_outb(uint16_t(p.base + UART_LCR), p.line_control);
    pc_outb(uint16_t(p.base + UART_MCR), uint8_t(pc_inb(uint16_t(p.base + UART_MCR)) | UART_MCR_OUT2));
    // A byte left in the holding register from before would never raise
    // the edge the 8259 waits for: taken now. It is the NC's first byte of
    // a punch that waited for the port to open, or to be handed over.
    if (pc_inb(uint16_t(p.base + UART_LSR)) & UART_LSR_DR) {
        uint8_t byte = pc_inb(uint16_t(p.base + UART_RBR));
        if (p.listening && (!p.sending || p.keep_while_sending || p.closing)) ring_put(p, byte);
    }
    p.rx_paused = line_ring_count(p) >= LINE_RING_SIZE;
    pc_outb(uint16_t(p.base + UART_IER), rx_bits(p));
}

void quiet_uart(LinePort& p) {
    pc_outb(uint16_t(p.base + UART_IER), 0);
    pc_outb(uint16_t(p.base + UART_MCR), uint8_t(pc_inb(uint16_t(p.base + UART_MCR)) & ~UART_MCR_OUT2));
}

LinePort* port_of_base(uint16_t base) {
    for (LinePort& p : line_ports)
        if (p.base == base) return &p;
    return nullptr;
}

void clear_ring(LinePort& p) {
    p.rx.head = 0;
    p.rx.tail = 0;
    p.rx.head_errors = 0;
}

// The foreground driver opens a port: it gets the port's bytes from the
// shared handler whenever this service holds the port's IRQ.
int16_t claim_for_driver(uint16_t base) {
    LinePort* p = port_of_base(base);
    if (!p || !irq_hooks[p->irq].hooked) return 0;
    InterruptsOff off;
    p->owner = LINE_FOREGROUND;
    p->x_char = 0;
    return 1;
}

void release_from_driver(uint16_t base, const uint8_t* left, int16_t count) {
    LinePort* p = port_of_base(base);
    if (!p) return;
    {
        InterruptsOff off;
        p->owner = p->listening ? LINE_SERVICE : LINE_FREE;
        clear_ring(*p);
        if (p->listening)
            for (int16_t i = 0; i < count; ++i) ring_put(*p, left[i]);
    }
    if (p->listening) {
        program_uart(*p);
        // The NC may still be held from before the transfer.
        if (p->nc_held && !p->hold) {
            InterruptsOff off;
            send_x_char(*p, LINE_XON);
        }
    }
    unhook_irq(p->irq);
}

const SerialShare driver_share = {claim_for_driver, release_from_driver};

}  // namespace

uint16_t line_ring_count(const LinePort& port) { return uint16_t(port.rx.head - port.rx.tail); }

int16_t line_ring_take(LinePort& port, uint32_t* errors) {
    if (port.rx.head == port.rx.tail) return -1;
    const uint16_t slot = port.rx.tail & (LINE_RING_SIZE - 1);
    uint8_t byte = port.rx.slots[slot];
    if (errors) *errors = port.rx.errors[slot];
    ++port.rx.tail;
    return byte;
}

uint32_t line_ring_head_errors(LinePort& port) {
    InterruptsOff off;
    return port.rx.head == port.rx.tail ? port.rx.head_errors : 0;
}

void line_ring_forget_head_errors(LinePort& port) {
    InterruptsOff off;
    if (port.rx.head == port.rx.tail) port.rx.head_errors = 0;
}

void line_flow_update(LinePort& port) {
    if (port.owner != LINE_SERVICE) return;
    if (port.rx_paused && line_ring_count(port) < LINE_RING_SIZE) {
        InterruptsOff off;
        port.rx_paused = 0;
        pc_outb(uint16_t(port.base + UART_IER),
                uint8_t(rx_bits(port) | (thr_interrupt_is_on(port) ? UART_IER_THRI : 0)));
    }
    bool xoff = port.hold && !port.nc_held;
    bool xon = !port.hold && port.nc_held && line_ring_count(port) <= LINE_LOW_WATER;
    if (!xoff && !xon) return;  // the usual case: nothing to say, no port access
    InterruptsOff off;
    if (port.hold && !port.nc_held) send_x_char(port, LINE_XOFF);
    else if (!port.hold && port.nc_held && line_ring_count(port) <= LINE_LOW_WATER) send_x_char(port, LINE_XON);
}

void line_port_listen(int16_t comm, uint16_t divisor, uint8_t line_control) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    p.listening = 1;
    p.errors = LineErrors{};
    if (p.sending) {  // taken up when the background transfer ends
        p.saved_divisor = divisor;
        p.saved_line_control = line_control;
        return;
    }
    p.divisor = divisor;
    p.line_control = line_control;
    if (p.owner == LINE_FOREGROUND) return;  // taken up when the driver gives it back
    clear_ring(p);
    p.owner = LINE_SERVICE;
    hook_irq(p.irq);
    program_uart(p);
}

void line_port_reopen(int16_t comm) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    if (p.owner == LINE_SERVICE) program_uart(p);
}

void line_port_stop(int16_t comm) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    if (!p.listening) return;
    p.listening = 0;
    if (p.sending) return;  // the background transfer frees the port at its end
    if (p.owner != LINE_SERVICE) return;
    {
        InterruptsOff off;
        // Nobody listens any more: an NC held now would stay held for ever.
        if (p.nc_held) send_x_char(p, LINE_XON);
        p.hold = 0;
        p.owner = LINE_FREE;
    }
    quiet_uart(p);
    clear_ring(p);
    unhook_irq(p.irq);
}

void line_ports_share_with_driver() { serial_set_share(&driver_share); }

void line_port_send_start(int16_t comm, uint16_t divisor, uint8_t line_control, uint8_t xon, uint8_t xoff) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    {
        InterruptsOff off;
        p.tx.head = p.tx.tail = 0;
        p.tx_stopped = 0;
        p.closing = 0;
        p.rx_paused = 0;
        p.send_xon = xon;
        p.send_xoff = xoff;
        p.sending = 1;
        // A line that hears requests meanwhile keeps what it has heard.
        if (!p.keep_while_sending) {
            p.x_char = 0;
            p.hold = 0;
            p.nc_held = 0;
            clear_ring(p);
        }
        p.saved_divisor = p.divisor;
        p.saved_line_control = p.line_control;
        p.divisor = divisor;
        p.line_control = line_control;
        p.owner = LINE_SERVICE;
    }
    hook_irq(p.irq);
    program_uart(p);
    line_ports_share_with_driver();
}

void line_port_send_end(int16_t comm) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    if (!p.sending) return;
    {
        InterruptsOff off;
        p.sending = 0;
        p.tx.head = p.tx.tail = 0;
        p.tx_stopped = 0;
        if (!p.keep_while_sending && !p.closing) clear_ring(p);
        p.closing = 0;
    }
    if (p.listening) {
        p.divisor = p.saved_divisor;
        p.line_control = p.saved_line_control;
        program_uart(p);
        return;
    }
    {
        InterruptsOff off;
        p.owner = LINE_FREE;
    }
    quiet_uart(p);
    unhook_irq(p.irq);
}

void line_port_send_closing(int16_t comm) {
    if (comm < 1 || comm > COM_PORTS) return;
    LinePort& p = line_ports[comm - 1];
    InterruptsOff off;
    if (!p.sending || p.closing) return;
    // Noise heard while sending goes; from here on the bytes are the NC's.
    if (!p.keep_while_sending) clear_ring(p);
    p.closing = 1;
}

uint16_t line_tx_count(const LinePort& port) { return uint16_t(port.tx.head - port.tx.tail); }
uint16_t line_tx_room(const LinePort& port) { return uint16_t(LINE_RING_SIZE - line_tx_count(port)); }

void line_tx_put(LinePort& port, uint8_t byte) {
    if (line_tx_room(port) == 0) return;
    port.tx.slots[port.tx.head & (LINE_RING_SIZE - 1)] = byte;
    ++port.tx.head;
}

void line_tx_kick(LinePort& port) {
    if (!port.sending || port.tx_stopped || port.tx.head == port.tx.tail) return;
    InterruptsOff off;
    if (!(pc_inb(uint16_t(port.base + UART_IER)) & UART_IER_THRI)) thr_interrupt_on(port);
}

void line_tx_drop(LinePort& port) {
    InterruptsOff off;
    port.tx.head = port.tx.tail;
}

bool line_tx_empty(const LinePort& port) {
    if (port.tx.head != port.tx.tail) return false;
    return (pc_inb(uint16_t(port.base + UART_LSR)) & UART_LSR_TEMT) != 0;
}

void line_ports_power_on() {
    for (int i = 0; i < COM_PORTS; ++i) {
        line_ports[i] = LinePort{};
        line_ports[i].base = COM_BASE[i];
        line_ports[i].irq = COM_IRQ[i];
    }
    for (IrqHook& h : irq_hooks) h = IrqHook{};
}
