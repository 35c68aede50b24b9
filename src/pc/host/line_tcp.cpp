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
// A small send buffer: bytes queued in the socket still reach the NC after
// it sent XOFF, so the queue may hold only a moment's worth of the line.
// The kernel doubles it and keeps its own minimum.
constexpr int SEND_BUFFER_BYTES = 4096;
// At the close the queue gets this long to reach the far end.
constexpr int CLOSE_DRAIN_MS = 2000;

struct TcpLine {
    SerialLine line;
    char spec[256];  // as configured: tcp:HOST:PORT
    char host[200];
    char port[8];
    bool valid;
    FdLine io;
};

TcpLine* self(void* ctx) { return static_cast<TcpLine*>(ctx); }

// Connect with a bound on the wait: an unreachable server must not hold the
// station for the system's SYN time-out.
int connect_bounded(const addrinfo* ai, int* err) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // Before the connection, so the window is offered with it.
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

int tcp_open(void* ctx) {
    TcpLine* t = self(ctx);
    FdLine* io = &t->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    if (!t->valid) {
        snprintf(io->reason, sizeof io->reason, "%s: not of the form tcp:HOST:PORT", t->spec);
        io->state = 1;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int g = getaddrinfo(t->host, t->port, &hints, &list);
    if (g != 0) {
        snprintf(io->reason, sizeof io->reason, "%s: %s", t->spec, gai_strerror(g));
        io->state = 1;
        return 0;
    }
    int err = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connect_bounded(ai, &err);
    freeaddrinfo(list);
    if (fd < 0) {
        host_line_error(io->reason, sizeof io->reason, t->spec, err);
        io->state = 1;
        return 0;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);  // a dead server shows as lost
    io->fd = fd;
    io->state = 0;
    io->reason[0] = 0;
    return 1;
}

// A raw device server is configured on its own side; there is nothing to set.
void tcp_set_framing(void*, int32_t, int, int, int) {}
void tcp_set_modem(void*, bool, bool) {}

int tcp_write(void* ctx, uint8_t byte) { return fd_line_write(&self(ctx)->io, byte); }

int tcp_output_pending(void* ctx) {
    FdLine* io = &self(ctx)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    return io->out_len;
}

int tcp_read(void* ctx, uint8_t* out) { return fd_line_read(&self(ctx)->io, out); }

// Everything the far end has not acknowledged, ours and the kernel's.
int tcp_queued(void* ctx) {
    FdLine* io = &self(ctx)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    int queued = 0;
    if (ioctl(io->fd, SIOCOUTQ, &queued) != 0) queued = 0;
    return queued + io->out_len;
}

int tcp_fd(void* ctx) { return fd_line_wait_fd(&self(ctx)->io); }
int64_t tcp_next_event_us(void*) { return INT64_MAX; }
int tcp_state(void* ctx) { return self(ctx)->io.state; }
const char* tcp_reason(void* ctx) { return self(ctx)->io.reason; }

void tcp_close(void* ctx) {
    FdLine* io = &self(ctx)->io;
    if (io->fd < 0) return;
    if (io->state == 0) {
        // Unread input would make the close a reset that throws the send
        // queue away: read it off, and give the queue a moment to go out.
        for (int waited = 0;; waited += 10) {
            uint8_t junk[256];
            while (recv(io->fd, junk, sizeof junk, 0) > 0) {
            }
            if (tcp_queued(ctx) == 0 || io->state != 0 || waited >= CLOSE_DRAIN_MS) break;
            poll(nullptr, 0, 10);
        }
    }
    close(io->fd);
    io->fd = -1;
}

// "tcp:HOST:PORT" or "tcp:[V6ADDR]:PORT"; the port 1 to 65535.
bool parse(TcpLine* t) {
    const char* s = t->spec;
    if (strncmp(s, "tcp:", 4) != 0) return false;
    s += 4;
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
    if (hlen >= sizeof t->host) return false;
    memcpy(t->host, s, hlen);
    t->host[hlen] = 0;
    snprintf(t->port, sizeof t->port, "%ld", n);
    return true;
}

}  // namespace

SerialLine* tcp_line_create(const char* spec) {
    TcpLine* t = new TcpLine{};
    snprintf(t->spec, sizeof t->spec, "%s", spec);
    t->valid = parse(t);
    fd_line_init(&t->io, t->spec, true, "send refused", "connection closed by the server");
    SerialLine& l = t->line;
    l.ctx = t;
    l.device = t->spec;
    l.open = tcp_open;
    l.set_framing = tcp_set_framing;
    l.set_modem = tcp_set_modem;
    l.write = tcp_write;
    l.output_pending = tcp_output_pending;
    l.read = tcp_read;
    l.fd = tcp_fd;
    l.next_event_us = tcp_next_event_us;
    l.state = tcp_state;
    l.reason = tcp_reason;
    l.close = tcp_close;
    l.queued = tcp_queued;
    return &t->line;
}

void tcp_line_destroy(SerialLine* line) {
    if (!line) return;
    tcp_close(line->ctx);
    delete self(line->ctx);
}
