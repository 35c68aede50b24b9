// A raw TCP client as the far side of an emulated UART: a serial device
// server in raw mode passes bytes both ways and sets its own framing. The
// socket line underneath is the RFC 2217 line's too.
#include "pc/host/line_tcp.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// At the close the queue gets this long to reach the far end.
constexpr int CLOSE_DRAIN_MS = 2000;

SocketLine* self(SerialLine* line) { return reinterpret_cast<SocketLine*>(line); }

// A raw device server is configured on its own side and passes no modem
// lines: there is nothing to set or read.
int tcp_set_framing(SerialLine*, const LineFraming*) { return -ENOTSUP; }
int tcp_get_modem(SerialLine*) { return -ENOTSUP; }
int tcp_set_modem(SerialLine*, int) { return -ENOTSUP; }

void tcp_destroy(SerialLine* line) {
    socket_line_close(line);
    delete self(line);
}

const SerialLineOps TCP_LINE = {
    "tcp",         socket_line_open, socket_line_write, socket_line_output_pending, socket_line_read_ready,
    socket_line_read, tcp_set_framing, tcp_get_modem, tcp_set_modem, socket_line_close, tcp_destroy,
    socket_line_queued,
};

}  // namespace

void socket_line_init(SocketLine* s, const SerialLineOps* ops, const char* spec, const char* scheme) {
    snprintf(s->spec, sizeof s->spec, "%s", spec);
    s->scheme = scheme;
    s->valid = tcp_parse_address(s->spec, scheme, s->host, sizeof s->host, s->port, sizeof s->port);
    serial_line_init(&s->line, ops, s->spec);
    fd_line_init(&s->io, &s->line, true, "send refused", "connection closed by the server");
}

int socket_line_open(SerialLine* line) {
    SocketLine* s = self(line);
    FdLine* io = &s->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    if (!s->valid) {
        serial_line_set_state(line, LineState::NOT_OPENED, "not of the form %sHOST:PORT", s->scheme);
        return 0;
    }
    int fd = -1;
    int r = tcp_connect_step(line, &s->connecting, s->host, s->port, &fd);
    if (r != 1) return r;
    fd_line_opened(io, fd);
    return 1;
}

int socket_line_write(SerialLine* line, uint8_t byte) { return fd_line_write(&self(line)->io, byte); }

int socket_line_read(SerialLine* line, uint8_t* out) { return fd_line_read(&self(line)->io, out); }

int socket_line_output_pending(SerialLine* line) {
    FdLine* io = &self(line)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    return io->out_len;
}

int64_t socket_line_read_ready(SerialLine* line, int* wake_fd) {
    SocketLine* s = self(line);
    if (line->state == LineState::PENDING) {
        *wake_fd = tcp_connect_wake_fd(&s->connecting);
        return tcp_connect_due_us(&s->connecting);
    }
    *wake_fd = fd_line_wait_fd(&s->io);
    return INT64_MAX;
}

int socket_line_queued(SerialLine* line) {
    FdLine* io = &self(line)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    int queued = 0;
    if (ioctl(io->fd, SIOCOUTQ, &queued) != 0) queued = 0;
    return queued + io->out_len;
}

void socket_line_close(SerialLine* line) {
    SocketLine* s = self(line);
    FdLine* io = &s->io;
    tcp_connect_cancel(&s->connecting);
    if (line->state == LineState::PENDING) serial_line_set_state(line, LineState::NOT_OPENED, "not opened");
    // Unread input would make the close a reset that throws the send queue
    // away: read it off, and give the queue a moment to go out.
    for (int waited = 0; fd_line_up(io); waited += 10) {
        uint8_t junk[256];
        while (recv(io->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        if (socket_line_queued(line) == 0 || waited >= CLOSE_DRAIN_MS) break;
        poll(nullptr, 0, 10);
    }
    fd_line_close(io);
}

// "SCHEME:HOST:PORT" or "SCHEME:[V6ADDR]:PORT"; the port 1 to 65535.
bool tcp_parse_address(const char* spec, const char* scheme, char* host, size_t host_size, char* port_out,
                       size_t port_size) {
    const char* s = spec;
    const size_t scheme_length = strlen(scheme);
    if (strncmp(s, scheme, scheme_length) != 0) return false;
    s += scheme_length;
    const char* colon = strrchr(s, ':');
    if (!colon || colon == s) return false;
    const char* port = colon + 1;
    if (!*port || strlen(port) > 5 || strspn(port, "0123456789") != strlen(port)) return false;
    long n = strtol(port, nullptr, 10);
    if (n < 1 || n > 65535) return false;
    size_t hlen = size_t(colon - s);
    if (s[0] == '[') {
        if (hlen < 3 || s[hlen - 1] != ']') return false;
        ++s;
        hlen -= 2;
    }
    if (hlen >= host_size) return false;
    memcpy(host, s, hlen);
    host[hlen] = 0;
    snprintf(port_out, port_size, "%ld", n);
    return true;
}

SerialLine* tcp_line_create(const char* spec) {
    SocketLine* s = new SocketLine{};
    socket_line_init(s, &TCP_LINE, spec, "tcp:");
    return &s->line;
}
