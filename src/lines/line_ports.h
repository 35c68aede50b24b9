// The interrupt side of the per-line services: one LinePort per COM port
// with its receive ring, and the handlers of IRQ4 (COM1, COM3) and IRQ3
// (COM2, COM4), each walking the UARTs on its line by their IIR. A handler
// only moves bytes between a UART and its ring and decides XON/XOFF; it never
// touches a file, the log or the heap. The service passes do the rest.
#pragma once

#include <cstdint>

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
};

enum LineOwner : int16_t {
    LINE_FREE = 0,        // nobody: the UART is quiet
    LINE_SERVICE = 1,     // the line service listens
    LINE_FOREGROUND = 2,  // the foreground transfer has the port open
};

struct LineErrors {
    uint16_t overruns;  // LSR OE: a byte replaced before it was read
    uint16_t parity;    // LSR PE
    uint16_t framing;   // LSR FE
    uint16_t breaks;    // LSR BI
    uint16_t ring_full; // bytes that found the ring full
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
    LineErrors errors;  // counted since the service started the port
};
extern LinePort line_ports[4];  // COM1 to COM4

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
// The next byte of the ring, or -1.
int16_t line_ring_take(LinePort& port);
// Sends XON when the ring has drained below the low mark, XOFF when the
// pass holds the NC; called by the pass after it took bytes.
void line_flow_update(LinePort& port);

// Back to power-on state, for a new start of the station.
void line_ports_reset();
