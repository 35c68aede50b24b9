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

constexpr int CONNECT_TIMEOUT_MS = 5000;
// A small send buffer: what the socket queues still reaches the NC after it
// sent XOFF. The kernel doubles it and counts each small segment's overhead,
// so this holds about ten of the station's one-byte writes unsent.
constexpr int SEND_BUFFER_BYTES = 4096;
// At the close the queue gets this long to reach the far end.
constexpr int CLOSE_DRAIN_MS = 2000;

struct TcpLine {
    SerialLine line;  // first: the operations get this
    char spec[256];  // as configured: tcp:HOST:PORT
    char host[200];
    char port[8];
    bool valid;
    FdLine io;
};

TcpLine* self(SerialLine* line) { return reinterpret_cast<TcpLine*>(line); }

// Connect with a bound on the wait: an unreachable server must not hold the
// station for the system's SYN time-out.
int connect_bounded(const addrinfo* ai, int* err) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int size = SEND_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        *err = errno;
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, CONNECT_TIMEOUT_MS);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
        *err = ETIMEDOUT;
        close(fd);
        return -1;
    }
    int so = 0;
    socklen_t len = sizeof so;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
        *err = r < 0 ? errno : so ? so : EIO;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int tcp_connect(SerialLine* line, const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int g = getaddrinfo(host, port, &hints, &list);
    if (g != 0) {
        serial_line_set_state(line, LineState::NOT_OPENED, "%s", gai_strerror(g));
        return -1;
    }
    int err = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connect_bounded(ai, &err);
    freeaddrinfo(list);
    if (fd < 0) {
        host_line_error(line, err);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);  // a dead server shows as lost
    return fd;
}

namespace {

int tcp_open(SerialLine* line) {
    TcpLine* t = self(line);
    FdLine* io = &t->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    if (!t->valid) {
        serial_line_set_state(line, LineState::NOT_OPENED, "not of the form tcp:HOST:PORT");
        return 0;
    }
    int fd = tcp_connect(line, t->host, t->port);
    if (fd < 0) return 0;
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
    *wake_fd = fd_line_wait_fd(&self(line)->io);
    return INT64_MAX;
}

int tcp_read(SerialLine* line, uint8_t* out) { return fd_line_read(&self(line)->io, out); }

int tcp_queued(SerialLine* line) { return tcp_socket_queued(&self(line)->io); }

void tcp_close(SerialLine* line) { tcp_socket_close(&self(line)->io); }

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
