// The four emulated 8250 UARTs of the PC (COM1 0x3F8, COM2 0x2F8, COM3 0x3E8,
// COM4 0x2E8) and the serial hardware under them. Their far sides are the
// host lines of serial_line.h.
#pragma once

#include <cstdint>

// Register the UARTs and the 8259 with the PC core. Idempotent; also done by
// a static initialiser and by every entry point of serial_line.h.
void serial_hw_init();

// One character's time on the line at COMn's programmed divisor and framing
// (start bit, data bits, parity, stop bits), in nanoseconds.
int64_t uart_character_time_ns(int com);
