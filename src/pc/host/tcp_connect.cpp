// A TCP connection made without waiting: the name looked up in the
// background (getaddrinfo_a), each address connected non-blocking, and the
// station told when to look again. A server that never answers the SYN (a
// hung device server, a listener whose backlog is full, a host that drops
// packets) is given up after CONNECT_TIMEOUT_US on the clock, the station
// serving its other lines meanwhile.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"
#include "pc/pc.h"

namespace {

constexpr int64_t CONNECT_TIMEOUT_US = 5000000;
// A small send buffer: what the socket queues still reaches the NC after it
// sent XOFF. The kernel doubles it and counts each small segment's overhead,
// so this holds about ten of the station's one-byte writes unsent.
constexpr int SEND_BUFFER_BYTES = 4096;

int64_t now_us() { return pc_host()->now_us(); }

// Look-ups that could not be cancelled: freed once they are done.
struct Orphan {
    gaicb* request;
    Orphan* next;
};
Orphan* orphans;

// The request owns copies of the names: one left to finish may outlive its line.
gaicb* new_request(const char* host, const char* port) {
    auto* hints = new addrinfo{};
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
    hints->ai_flags = AI_NUMERICSERV;
    auto* r = new gaicb{};
    r->ar_name = strdup(host);
    r->ar_service = strdup(port);
    r->ar_request = hints;
    return r;
}

void free_request(gaicb* r) {
    if (r->ar_result) freeaddrinfo(r->ar_result);
    free(const_cast<char*>(r->ar_name));
    free(const_cast<char*>(r->ar_service));
    delete r->ar_request;
    delete r;
}

void reap_orphans() {
    for (Orphan** p = &orphans; *p;) {
        if (gai_error((*p)->request) == EAI_INPROGRESS) {
            p = &(*p)->next;
            continue;
        }
        Orphan* done = *p;
        *p = done->next;
        free_request(done->request);
        delete done;
    }
}

void drop_lookup(TcpConnector* c) {
    const bool resolving = c->resolving;
    c->resolving = false;
    if (!c->lookup) return;
    if (resolving && gai_cancel(c->lookup) == EAI_NOTCANCELED) orphans = new Orphan{c->lookup, orphans};
    else free_request(c->lookup);
    c->lookup = nullptr;
    c->next = nullptr;
}

void close_socket(TcpConnector* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

// Starts connecting to the next address: true while one is under way or
// made; false when none is left (c->err says why the last one failed).
bool connect_next(TcpConnector* c) {
    while (c->next) {
        const addrinfo* ai = c->next;
        c->next = ai->ai_next;
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            c->err = errno;
            continue;
        }
        int size = SEND_BUFFER_BYTES;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            c->err = errno;
            close(fd);
            continue;
        }
        c->fd = fd;
        c->deadline_us = now_us() + CONNECT_TIMEOUT_US;
        return true;
    }
    return false;
}

int fail(SerialLine* line, TcpConnector* c) {
    tcp_connect_cancel(c);
    host_line_error(line, c->err ? c->err : ECONNREFUSED);
    return 0;
}

}  // namespace

int tcp_connect_step(SerialLine* line, TcpConnector* c, const char* host, const char* port, int* fd_out) {
    reap_orphans();
    if (!c->lookup && c->fd < 0) {
        // A new attempt: the name first. An address needs no look-up; a
        // name is looked up in the background.
        c->lookup = new_request(host, port);
        c->err = 0;
        c->deadline_us = now_us() + CONNECT_TIMEOUT_US;
        addrinfo numeric = *c->lookup->ar_request;
        numeric.ai_flags |= AI_NUMERICHOST;
        if (getaddrinfo(host, port, &numeric, &c->lookup->ar_result) == 0) {
            c->next = c->lookup->ar_result;
            if (!connect_next(c)) return fail(line, c);
        } else {
            c->lookup->ar_result = nullptr;
            gaicb* list[1] = {c->lookup};
            int g = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
            if (g != 0) {
                free_request(c->lookup);
                c->lookup = nullptr;
                serial_line_set_state(line, LineState::NOT_OPENED, "%s", gai_strerror(g));
                return 0;
            }
            c->resolving = true;
        }
    }
    if (c->resolving) {
        // The look-up's thread fills the request in: only gai_error says it is done.
        int g = gai_error(c->lookup);
        if (g == EAI_INPROGRESS) {
            if (now_us() < c->deadline_us) {
                serial_line_set_state(line, LineState::PENDING, "looking up %s", host);
                return LINE_OPEN_PENDING;
            }
            tcp_connect_cancel(c);
            serial_line_set_state(line, LineState::NOT_OPENED, "no answer to the name look-up within %d s",
                                  int(CONNECT_TIMEOUT_US / 1000000));
            return 0;
        }
        if (g != 0) {
            tcp_connect_cancel(c);
            serial_line_set_state(line, LineState::NOT_OPENED, "%s", gai_strerror(g));
            return 0;
        }
        c->resolving = false;
        c->next = c->lookup->ar_result;
        if (!connect_next(c)) return fail(line, c);
    }
    while (c->fd >= 0) {
        pollfd p{c->fd, POLLOUT, 0};
        int r = poll(&p, 1, 0);
        if (r == 0) {
            if (now_us() < c->deadline_us) {
                serial_line_set_state(line, LineState::PENDING, "connecting");
                return LINE_OPEN_PENDING;
            }
            c->err = ETIMEDOUT;
        } else {
            int so = 0;
            socklen_t len = sizeof so;
            if (r > 0 && getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) {
                int fd = c->fd;
                c->fd = -1;
                drop_lookup(c);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);  // a dead server shows as lost
                *fd_out = fd;
                return 1;
            }
            c->err = r < 0 ? errno : so ? so : EIO;
        }
        close_socket(c);
        if (!connect_next(c)) return fail(line, c);
    }
    return fail(line, c);
}

int tcp_connect_wake_fd(const TcpConnector* c) { return c->fd >= 0 ? c->fd | PC_WAKE_WRITABLE : -1; }

int64_t tcp_connect_due_us(const TcpConnector* c) {
    // A look-up ends on no descriptor of ours: looked at every few ms.
    if (c->resolving) {
        const int64_t soon = now_us() + 10000;
        return soon < c->deadline_us ? soon : c->deadline_us;
    }
    return c->fd >= 0 ? c->deadline_us : INT64_MAX;
}

void tcp_connect_cancel(TcpConnector* c) {
    close_socket(c);
    drop_lookup(c);
}
