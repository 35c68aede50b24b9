// The four emulated 8250 UARTs of the PC (COM1 to COM4, where uart_regs.h
// puts them) and the serial hardware under them. Their far sides are the
// host lines of serial_line.h; a program sees only the ports and what is
// declared here.
#pragma once

#include <cstdint>

// Whether the host line behind a COM port could be opened and is still there.
enum class LineState : uint8_t {
    OK = 0,
    NOT_OPENED = 1,  // the host device could not be opened, or nothing is attached
    LOST = 2,        // hang-up, unplugged adapter, connection reset
    PENDING = 3,     // being opened (a connection under way): look again later
};

// Register the UARTs with the port bus and the PC's device polls, at power-on.
void uart_install();

// One character's time on the line at COMn's programmed divisor and framing
// (start bit, data bits, parity, stop bits), in nanoseconds.
int64_t uart_character_time_ns(int com);

// COM number whose UART sits at this base port, or 0.
int uart_com_of_base(uint16_t base);
// State of COMn's host line, and the words for it: the device and the
// system's reason, or that nothing is attached.
LineState uart_line_state(int com);
const char* uart_line_reason(int com);
// Bytes COMn's host line took that its far end has not yet taken (a
// socket's send queue); 0 for a line that has none.
int uart_line_queued(int com);
// The far end of COMn's host line took nothing for this many seconds: the
// line counts as lost from now on, its reason saying how much was left.
void uart_line_stalled(int com, int seconds);
// Whether COMn's host line has modem lines at all (a pty and a raw TCP
// server have none), and the name it was configured by ("" for none).
bool uart_line_has_modem(int com);
const char* uart_line_device(int com);
