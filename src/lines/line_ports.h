// The interrupt side of the per-line services: one LinePort per COM port
// with its receive ring, and the handlers of IRQ4 (COM1, COM3) and IRQ3
// (COM2, COM4), each walking the UARTs on its line by their IIR. A handler
// only moves bytes between a UART and its ring and decides XON/XOFF; it never
// touches a file, the log or the heap. The service passes do the rest.
#pragma once

#include <cstdint>

#include "pc/uart_regs.h"

constexpr uint16_t LINE_RING_SIZE = 8192;  // a power of two
// XOFF at the high mark leaves room for what a controller sends after it
// (10 characters) and what waits in the host's buffer meanwhile; XON once
// the pass has drained the ring to the low mark.
constexpr uint16_t LINE_HIGH_WATER = 2048;
constexpr uint16_t LINE_LOW_WATER = 512;

constexpr uint8_t LINE_XON = 17;
constexpr uint8_t LINE_XOFF = 19;

struct LineRing {
    uint8_t slots[LINE_RING_SIZE];
    uint16_t head;  // next slot the handler writes, free running
    uint16_t tail;  // next slot the pass takes, free running
    // Line errors each byte came with or after (an overrun lost the bytes
    // before it; a parity error is its own), so that the reception that
    // takes the byte is the one they count against. head_errors: those
    // seen since the newest byte, waiting for the next.
    uint16_t errors[LINE_RING_SIZE];
    uint32_t head_errors;
};

enum LineOwner : int16_t {
    LINE_FREE = 0,        // nobody: the UART is quiet
    LINE_SERVICE = 1,     // the line service listens
    LINE_FOREGROUND = 2,  // the foreground transfer has the port open
};

// Counts that stop at their largest value: a count that wrapped would pass
// a reception that lost bytes for a good one.
struct LineErrors {
    uint32_t overruns;  // LSR OE: a byte replaced before it was read
    uint32_t parity;    // LSR PE
    uint32_t framing;   // LSR FE
    uint32_t breaks;    // LSR BI
    uint32_t ring_full; // bytes that found the ring full (only while a transfer hears requests)
};

struct LinePort {
    uint16_t base;
    int16_t irq;
    int16_t owner;      // a LineOwner
    int16_t listening;  // the service wants the port (its own when not lent)
    uint16_t divisor;
    uint8_t line_control;
    LineRing rx;
    uint8_t x_char;     // XON or XOFF waiting for the transmitter, 0 none
    int16_t nc_held;    // the last flow byte decided was XOFF
    int16_t hold;       // the pass keeps the NC held whatever the ring holds
    uint16_t holds;     // XOFFs decided, free running, and the host clock at the last
    int64_t held_at_us;
    // The ring is full: the receive interrupt is off and the next byte
    // waits in the UART (a host line keeps the rest), until the pass has
    // made room. Nothing is dropped for want of room.
    int16_t rx_paused;
    LineErrors errors;  // counted since the service started the port
    // A background transfer: the pass fills tx, the THR-empty interrupt
    // empties it, and the NC's XOFF stops it within the two characters
    // that the holding and the shift register already have.
    int16_t sending;     // the transmitter is a background transfer's
    int16_t keep_while_sending;  // what the NC sends meanwhile goes on to the ring (requests)
    int16_t closing;     // the transfer's last bytes are queued: the NC's own bytes are kept from now
    uint8_t send_xon, send_xoff;  // the NC's flow characters
    int16_t tx_stopped;  // the NC's last flow byte was XOFF
    uint16_t xoffs;      // XOFFs from the NC while sending, free running
    uint32_t tx_sent;    // bytes given to the UART from tx, free running
    uint16_t saved_divisor;       // the listening framing, back after sending
    uint8_t saved_line_control;
    LineRing tx;
};
extern LinePort line_ports[COM_PORTS];  // COM1 to COM4

// Starts listening on COMn at this divisor and line control: the UART is
// programmed, the IRQ's shared handler hooked and unmasked.
void line_port_listen(int16_t comm, uint16_t divisor, uint8_t line_control);
// Programs the UART again, as for a first open: how a line that failed or
// was lost is tried again.
void line_port_reopen(int16_t comm);
// Stops listening; the handler is unhooked once no port on its IRQ needs it.
void line_port_stop(int16_t comm);
// The foreground driver's share of the interrupt lines.
void line_ports_share_with_driver();

uint16_t line_ring_count(const LinePort& port);
// The next byte of the ring, or -1; *errors the line errors that came with
// or before it.
int16_t line_ring_take(LinePort& port, uint32_t* errors = nullptr);
// With the ring empty: the errors seen since its last byte (0 when bytes
// are waiting, whose own they are). They stay for the next byte too.
uint32_t line_ring_head_errors(LinePort& port);
// Those errors are forgotten (the line was quiet long after them).
void line_ring_forget_head_errors(LinePort& port);
// Sends XON when the ring has drained below the low mark, XOFF when the
// pass holds the NC; called by the pass after it took bytes.
void line_flow_update(LinePort& port);

// A background transfer takes COMn's transmitter at its NC's framing, from
// listening or from a free port; the end gives it back as it found it.
void line_port_send_start(int16_t comm, uint16_t divisor, uint8_t line_control, uint8_t xon, uint8_t xoff);
void line_port_send_end(int16_t comm);
// Room in the transmit ring, and a byte for it; the pass then kicks the
// transmitter so that the THR-empty interrupt takes it.
uint16_t line_tx_room(const LinePort& port);
uint16_t line_tx_count(const LinePort& port);
void line_tx_put(LinePort& port, uint8_t byte);
void line_tx_kick(LinePort& port);
// The transfer's last bytes are queued: whatever the NC sends from now on
// that is not flow control is its own, kept for the listener.
void line_port_send_closing(int16_t comm);
// Bytes queued and not yet given to the UART are dropped (a stop).
void line_tx_drop(LinePort& port);
// Whether everything given to the UART has left the line.
bool line_tx_empty(const LinePort& port);

// The line ports as at power-on: each at its COM port's base and IRQ, all
// free, no IRQ hooked. The station's start calls it before anything else
// touches a port, and so does every new start of the station's state.
void line_ports_power_on();
