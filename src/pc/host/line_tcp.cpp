// A raw TCP client as the far side of an emulated UART: a serial device
// server in raw mode passes bytes both ways and sets its own framing.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"

namespace {

// At the close the queue gets this long to reach the far end.
constexpr int CLOSE_DRAIN_MS = 2000;

struct TcpLine {
    SerialLine line;  // first: the operations get this
    char spec[256];  // as configured: tcp:HOST:PORT
    char host[200];
    char port[8];
    bool valid;
    FdLine io;
    TcpConnector connecting;
};

TcpLine* self(SerialLine* line) { return reinterpret_cast<TcpLine*>(line); }

int tcp_open(SerialLine* line) {
    TcpLine* t = self(line);
    FdLine* io = &t->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    if (!t->valid) {
        serial_line_set_state(line, LineState::NOT_OPENED, "not of the form tcp:HOST:PORT");
        return 0;
    }
    int fd = -1;
    int r = tcp_connect_step(line, &t->connecting, t->host, t->port, &fd);
    if (r != 1) return r;
    fd_line_opened(io, fd);
    return 1;
}

// A raw device server is configured on its own side and passes no modem
// lines: there is nothing to set or read.
int tcp_set_framing(SerialLine*, const LineFraming*) { return -ENOTSUP; }
int tcp_get_modem(SerialLine*) { return -ENOTSUP; }
int tcp_set_modem(SerialLine*, int) { return -ENOTSUP; }

int tcp_write(SerialLine* line, uint8_t byte) { return fd_line_write(&self(line)->io, byte); }

int tcp_output_pending(SerialLine* line) {
    FdLine* io = &self(line)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    return io->out_len;
}

int64_t tcp_read_ready(SerialLine* line, int* wake_fd) {
    TcpLine* t = self(line);
    if (line->state == LineState::PENDING) {
        *wake_fd = tcp_connect_wake_fd(&t->connecting);
        return tcp_connect_due_us(&t->connecting);
    }
    *wake_fd = fd_line_wait_fd(&t->io);
    return INT64_MAX;
}

int tcp_read(SerialLine* line, uint8_t* out) { return fd_line_read(&self(line)->io, out); }

int tcp_queued(SerialLine* line) { return tcp_socket_queued(&self(line)->io); }

void tcp_close(SerialLine* line) {
    TcpLine* t = self(line);
    tcp_connect_cancel(&t->connecting);
    if (line->state == LineState::PENDING) serial_line_set_state(line, LineState::NOT_OPENED, "not opened");
    tcp_socket_close(&t->io);
}

void tcp_destroy(SerialLine* line) {
    tcp_close(line);
    delete self(line);
}

const SerialLineOps TCP_LINE = {
    "tcp",         tcp_open,      tcp_write, tcp_output_pending, tcp_read_ready, tcp_read, tcp_set_framing,
    tcp_get_modem, tcp_set_modem, tcp_close, tcp_destroy,    tcp_queued,
};

}  // namespace

// Everything the far end has not acknowledged, ours and the kernel's.
int tcp_socket_queued(FdLine* io) {
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    int queued = 0;
    if (ioctl(io->fd, SIOCOUTQ, &queued) != 0) queued = 0;
    return queued + io->out_len;
}

void tcp_socket_close(FdLine* io) {
    // Unread input would make the close a reset that throws the send queue
    // away: read it off, and give the queue a moment to go out.
    for (int waited = 0; fd_line_up(io); waited += 10) {
        uint8_t junk[256];
        while (recv(io->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        if (tcp_socket_queued(io) == 0 || waited >= CLOSE_DRAIN_MS) break;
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
    TcpLine* t = new TcpLine{};
    snprintf(t->spec, sizeof t->spec, "%s", spec);
    t->valid = tcp_parse_address(t->spec, "tcp:", t->host, sizeof t->host, t->port, sizeof t->port);
    serial_line_init(&t->line, &TCP_LINE, t->spec);
    fd_line_init(&t->io, &t->line, true, "send refused", "connection closed by the server");
    return &t->line;
}
