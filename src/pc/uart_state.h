// One emulated 8250 as its two halves share it: the register model
// (uart.cpp: registers, interrupts, the transmitter's timing) and the host
// line behind it (uart_line.cpp: opening, framing and modem outputs, the
// bytes a host holds paced to the line rate, the line's state). Only those
// two include this.
#pragma once

#include <cstdint>

#include "pc/serial_line.h"
#include "pc/uart_regs.h"

namespace uart8250 {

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

extern Uart uarts[COM_PORTS];

// ---------------------------------------------------------------- the chip

int64_t uart_now_ns();
LineFraming framing_of(const Uart& u);
int64_t character_time_ns(const Uart& u);
uint8_t data_mask(const Uart& u);
bool loopback(const Uart& u);
// Into the receive buffer, with these LSR error bits; a byte not read in
// time is overrun.
void receive_byte(Uart& u, uint8_t byte, uint8_t errors = 0);
// The whole device moved on to the clock: opening, transmitter, receiver,
// modem status, interrupt line.
void update(Uart& u);

// ---------------------------------------------------------------- its host line

LineState line_state(const Uart& u);
bool line_usable(const Uart& u);
bool line_pending(const Uart& u);
// Written bytes the host has not yet put on the wire; those its far end
// has not yet taken (a socket's queue).
int line_output_pending(const Uart& u);
int line_queued(const Uart& u);
// The chip's framing and modem outputs to the line, where they changed.
void apply_framing(Uart& u);
void apply_modem(Uart& u);
// Open (or, after a failure or loss, reopen) the host side; take an opening
// under way further when its time has come.
void open_line(Uart& u);
void go_on_opening(Uart& u, int64_t now);
void close_line(Uart& u);
// The modem inputs as MSR's upper four bits.
uint8_t line_modem_inputs(const Uart& u);
// Take what the line has for the receiver.
void update_receiver(Uart& u, int64_t now);
// The sooner of next and the time the host line changes what the chip
// reads by itself (ns).
int64_t line_next_change_ns(const Uart& u, int64_t now, int64_t next);
// The host line's descriptors a wait of the PC should watch.
int uart_lines_wake_fds(int* fds, int max);

}  // namespace uart8250
