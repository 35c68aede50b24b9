// Serial lines of the Linux host: a tty device through termios, and a raw TCP
// client for serial device servers. Each fills a SerialLine record.
#pragma once

#include "pc/serial_line.h"

// A host tty (serial port, USB adapter, pty slave). Nothing is opened yet.
SerialLine* tty_line_create(const char* path);
void tty_line_destroy(SerialLine* line);  // closes it first when open

// "tcp:HOST:PORT"; a malformed text gives a line that fails to open with the reason.
SerialLine* tcp_line_create(const char* spec);
void tcp_line_destroy(SerialLine* line);

// "DEVICE: system reason", with a hint for a permission refusal.
void host_line_error(char* out, int size, const char* device, int err);
