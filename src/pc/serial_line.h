// The far side of an emulated 8250: a host serial line. A plain record of
// operations so that a tty, a TCP serial server, a pty or the test host's
// in-process NC can each fill one, chosen per COM port at run time.
#pragma once

#include <cstdint>

struct SerialLine {
    void* ctx;
    const char* device;  // as configured, for messages
    // Open the host side; 1 on success, 0 with reason() set.
    int (*open)(void* ctx);
    // Apply framing: bits per second, data bits 5..8, parity 0 none 1 odd 2 even,
    // stop bits 1 or 2.
    void (*set_framing)(void* ctx, int32_t bps, int data_bits, int parity, int stop_bits);
    // Modem control outputs.
    void (*set_modem)(void* ctx, bool dtr, bool rts);
    // Send one byte now; 1 on success, 0 when the line is lost.
    int (*write)(void* ctx, uint8_t byte);
    // Bytes the host still holds for sending (a tty's output queue); 0 if unknown.
    int (*output_pending)(void* ctx);
    // Take one received byte if there is one: 1 and *out set, 0 for none.
    int (*read)(void* ctx, uint8_t* out);
    // Descriptor that turns readable on input, or -1.
    int (*fd)(void* ctx);
    // Next clock value (host microseconds) at which input will be there, or INT64_MAX.
    int64_t (*next_event_us)(void* ctx);
    // 0 fine, 1 could not be opened, 2 lost (same values as SerialLineState).
    int (*state)(void* ctx);
    const char* (*reason)(void* ctx);
    void (*close)(void* ctx);
    // Bytes the host took that have not reached the far end yet (a socket's
    // send queue). They keep the transmitter from reading empty but do not
    // hold the next byte back; null or 0 if unknown.
    int (*queued)(void* ctx);
};

// The emulated UART of COMn (1 to 4) talks to this line from now on.
// Null detaches it (the port then behaves as if nothing were plugged in).
void uart_attach_line(int com, SerialLine* line);
SerialLine* uart_line(int com);
// COM number whose UART sits at this base port, or 0.
int uart_com_of_base(uint16_t base);
// Choose each COM port's line from VELDAR_COM1 .. VELDAR_COM4 (device path,
// tcp:HOST:PORT or none; unset means /dev/ttyS<n-1>).
void uart_lines_from_environment();
// Restore host line settings and close every line (process end).
void uart_close_all_lines();
