// The socket line: a TCP connection to a serial device server, made without
// waiting, its bytes over one non-blocking descriptor. The raw `tcp:` line
// is this line as it is; the RFC 2217 line wraps it, adding its telnet
// negotiation and escaping on top. The operations below fit a
// SerialLineOps table as they are.
#pragma once

#include <cstdint>

#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"

struct SocketLine {
    SerialLine line;     // first: the operations get this
    char spec[256];      // as configured: SCHEME:HOST:PORT
    const char* scheme;  // "tcp:", "rfc2217:"
    char host[200];
    char port[8];
    bool valid;
    FdLine io;
    TcpConnector connecting;
};

// Not opened; a spec not of the scheme's form gives a line that fails to
// open with the reason.
void socket_line_init(SocketLine* s, const SerialLineOps* ops, const char* spec, const char* scheme);
// 1 once connected (or already), LINE_OPEN_PENDING while the look-up or the
// connect goes on, 0 with the reason set when it failed.
int socket_line_open(SerialLine* line);
int socket_line_write(SerialLine* line, uint8_t byte);
int socket_line_read(SerialLine* line, uint8_t* out);
// What the kernel would not take yet, handed to it first.
int socket_line_output_pending(SerialLine* line);
// While connecting: when to look again and the descriptor that turns
// writable; then the descriptor that turns readable, and no time.
int64_t socket_line_read_ready(SerialLine* line, int* wake_fd);
// Everything the far end has not acknowledged, ours and the kernel's.
int socket_line_queued(SerialLine* line);
// Gives a connection under way up. A connection made first reads off what
// came unread (else the close is a reset that throws the send queue away)
// and gives its send queue up to 2 s to go out.
void socket_line_close(SerialLine* line);
