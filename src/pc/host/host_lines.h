// Serial lines of the Linux host: a tty device through termios, and a raw TCP
// client for serial device servers. Each is a SerialLine, freed by its
// destroy operation.
#pragma once

#include "pc/serial_line.h"

// A host tty (serial port, USB adapter, pty slave). Nothing is opened yet.
SerialLine* tty_line_create(const char* path);

// "tcp:HOST:PORT"; a malformed text gives a line that fails to open with the reason.
SerialLine* tcp_line_create(const char* spec);

// Choose each COM port's line from VELDAR_COM1 .. VELDAR_COM4 (device path,
// tcp:HOST:PORT or none; unset means /dev/ttyS<n-1>) and attach it to its
// UART; the lines chosen before are detached and freed.
void host_lines_from_environment();
