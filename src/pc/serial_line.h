// The far side of an emulated 8250: a host serial line. Each kind of line
// (host tty, TCP device server, the test host's in-process NC, ...) is one
// const table of operations; each line is an instance that starts with a
// SerialLine. Every operation but queued must be filled in: the UART calls
// them unchecked. What a kind cannot do answers -ENOTSUP (framing, modem
// lines) or 0 (output_pending, queued: nothing known to be waiting).
#pragma once

#include <cstdint>

#include "pc/line_choice.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"

enum class Parity : uint8_t { NONE, ODD, EVEN, MARK, SPACE };

// How characters are framed on the wire.
struct LineFraming {
    int32_t bps;
    int8_t data_bits;  // 5..8
    Parity parity;
    int8_t stop_bits;  // 1 or 2 (with 5 data bits, 2 means one and a half)
    bool operator==(const LineFraming&) const = default;
};

// Start bit, data bits, parity bit and stop bits, in nanoseconds.
int64_t line_character_ns(const LineFraming& f);

// Modem control lines, as get_modem and set_modem give and take them.
// The inputs are MSR's bits, which the UART takes them into as they are.
constexpr int LINE_DTR = 0x01, LINE_RTS = 0x02;  // outputs
constexpr int LINE_CTS = UART_MSR_CTS, LINE_DSR = UART_MSR_DSR, LINE_RI = UART_MSR_RI, LINE_DCD = UART_MSR_DCD;

struct SerialLine;

constexpr int LINE_OPEN_PENDING = 2;

struct SerialLineOps {
    const char* kind;
    // Open the host side: 1, or 0 with the state NOT_OPENED and the reason
    // set; or LINE_OPEN_PENDING with the state PENDING when the opening goes
    // on without waiting (a connection under way): open is then called again
    // to take it further, once read_ready's time has come or its wake
    // descriptor has turned ready, until it answers 1 or 0.
    int (*open)(SerialLine* line);
    // Send one byte now: 1, or 0 when the line is lost (state and reason say so).
    int (*write)(SerialLine* line, uint8_t byte);
    // Bytes written that the host has not yet put on the wire; 0 when unknown.
    int (*output_pending)(SerialLine* line);
    // When input comes: the host clock value (microseconds) of the next
    // byte's arrival, INT64_MAX when the line cannot know beforehand; and in
    // *wake_fd the descriptor that turns readable on input, or -1. While the
    // line is PENDING: when to take the opening further at the latest, and
    // the descriptor that says it can go on (with PC_WAKE_WRITABLE when it
    // is its turning writable that counts).
    int64_t (*read_ready)(SerialLine* line, int* wake_fd);
    // Take one received byte: 1 and *out set, 0 for none.
    int (*read)(SerialLine* line, uint8_t* out);
    // 0, or -ENOTSUP when the line cannot take this framing.
    int (*set_framing)(SerialLine* line, const LineFraming* framing);
    // The modem inputs (LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD), or -ENOTSUP.
    int (*get_modem)(SerialLine* line);
    // Drive the modem outputs (LINE_DTR | LINE_RTS): 0, or -ENOTSUP.
    int (*set_modem)(SerialLine* line, int outputs);
    // Give the host side back (settings as found); the line may be opened again.
    void (*close)(SerialLine* line);
    // Close and free the instance.
    void (*destroy)(SerialLine* line);
    // Bytes the host took that the far end has not yet taken (a socket's
    // send queue): they keep the transmitter from reading empty but do not
    // hold the next byte back; 0 when there are none or the line cannot know.
    int (*queued)(SerialLine* line);
};

struct SerialLine {
    const SerialLineOps* ops;
    const char* device;  // as configured, for messages
    LineState state;
    char reason[384];    // "DEVICE: why" whenever the state is not OK
    // What went wrong with the byte the last read gave (LINE_PARITY_ERROR,
    // LINE_FRAMING_ERROR, LINE_BREAK), 0 for nothing; a line that cannot
    // tell leaves it 0. The UART takes it into LSR, whose bits these are.
    uint8_t read_errors;
};
constexpr uint8_t LINE_PARITY_ERROR = UART_LSR_PE, LINE_FRAMING_ERROR = UART_LSR_FE, LINE_BREAK = UART_LSR_BI;

// A line not yet opened, with the reason that says so.
void serial_line_init(SerialLine* line, const SerialLineOps* ops, const char* device);
// The line works: state OK, no reason.
void serial_line_set_ok(SerialLine* line);
// Record the state and the words for it ("DEVICE: " comes first).
void serial_line_set_state(SerialLine* line, LineState state, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The emulated UART of COMn (1 to 4) talks to this line from now on.
// Null detaches it (the port then behaves as if nothing were plugged in).
void uart_attach_line(int com, SerialLine* line);
SerialLine* uart_line(int com);
// Restore host line settings and close every line (process end).
void uart_close_all_lines();
