// Serial lines of the Linux host: a tty device through termios, and a raw TCP
// client for serial device servers. Each is a SerialLine, freed by its
// destroy operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/serial_line.h"

// A host tty (serial port, USB adapter, pty slave). Nothing is opened yet.
SerialLine* tty_line_create(const char* path);
// What the tty line reads under PARMRK: the kernel sends a byte with a
// parity or framing error (it does not say which) as 0xFF 0x00 byte, a break
// as 0xFF 0x00 0x00, and a data 0xFF as 0xFF 0xFF. Takes one byte read at a
// time: 1 with *out (and *errors, LINE_FRAMING_ERROR or
// LINE_BREAK, for a marked one) when a byte is whole, 0 inside a mark; a
// byte held back (held not -1) is the next one to give.
struct TtyMarks {
    uint8_t phase = 0;
    int16_t held = -1;
};
int tty_unmark(TtyMarks* m, uint8_t byte, uint8_t* out, uint8_t* errors);
// Every open tty line back to the settings it was found with; safe in a
// signal handler.
void tty_lines_emergency_restore();

// "tcp:HOST:PORT"; a malformed text gives a line that fails to open with the reason.
SerialLine* tcp_line_create(const char* spec);

// "rfc2217:HOST:PORT": a device server spoken to in telnet with the
// COM-PORT-OPTION (RFC 2217), which sets the far port's framing and carries
// its modem lines; flow control stays with the station.
SerialLine* rfc2217_line_create(const char* spec);

// For the TCP lines: "SCHEME:HOST:PORT" (or "SCHEME:[V6ADDR]:PORT") into its
// host and port, false when malformed.
bool tcp_parse_address(const char* spec, const char* scheme, char* host, size_t host_size, char* port,
                       size_t port_size);
// A connection made without waiting, taken a step further at each call:
// 1 with *fd set (TCP_NODELAY and keep-alive on), LINE_OPEN_PENDING with the
// line PENDING while the look-up or the connect goes on, 0 with the line's
// reason set when it failed or passed its time (5 s on the host's clock).
struct gaicb;
struct TcpConnector {
    int fd = -1;                    // the socket being connected
    gaicb* lookup = nullptr;        // the name's look-up, and its addresses
    bool resolving = false;         // the look-up runs in the background
    const struct addrinfo* next = nullptr;  // addresses not tried yet
    int64_t deadline_us = 0;
    int err = 0;                    // why the last address failed
};
int tcp_connect_step(SerialLine* line, TcpConnector* c, const char* host, const char* port, int* fd);
// When to look again at the latest, and what to wait on meanwhile.
int64_t tcp_connect_due_us(const TcpConnector* c);
int tcp_connect_wake_fd(const TcpConnector* c);
void tcp_connect_cancel(TcpConnector* c);

// The text of COMn's line: VELDAR_COMn's value (environment) where it is set
// and not empty, else the configured COMnLINE, else /dev/ttyS<n-1>; gives
// the LineSource.
constexpr int LINE_SPEC_SIZE = 256;
int line_spec_for(int com, const char* environment, const char* configured, char* spec, int size);
// Choose COMn's line so and attach it to its UART; the line chosen before
// is detached and freed, unless the choice is the same. A LineChooser.
int host_line_choose(int com, const char* configured);
// Choose each COM port's line with nothing configured yet, and install the
// chooser the station calls after each load of its settings.
void host_lines_from_environment();
