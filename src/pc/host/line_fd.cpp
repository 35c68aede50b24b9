/*
 * Moves bytes between a serial line and its non-blocking descriptor, holding in a queue what the
 * kernel refuses. An opened descriptor joins a list of open lines, through which the result of the
 * host's wait reaches them and spares reads that would find nothing. Failures in either direction
 * mark the line lost but leave the descriptor open, so fd_line_close still has to follow.
 */
#include "pc/host/line_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

ssize_t put(const FdLine* l, const void* data, size_t size) {
    return l->socket ? send(l->fd, data, size, MSG_NOSIGNAL) : write(l->fd, data, size);
}

ssize_t get(const FdLine* l, void* data, size_t size) {
    return l->socket ? recv(l->fd, data, size, 0) : read(l->fd, data, size);
}

FdLine* open_lines;  // with a descriptor, for what the host's waits saw
uint32_t generation;

// Walks the links themselves, so the head needs no special case. A line that is not in the list
// leaves it unchanged, which fd_line_opened relies on.
void unlink_open(FdLine* l) {
    for (FdLine** p = &open_lines; *p; p = &(*p)->next_open)
        if (*p == l) {
            *p = l->next_open;
            break;
        }
    l->next_open = nullptr;
}

// The host's wait has just found nothing to read here: reading now would
// cost a system call for EAGAIN. Every other case reads.
bool known_quiet(FdLine* l) {
    if (l->input_seen || l->quiet_reads_left <= 0) return false;
    --l->quiet_reads_left;
    return true;
}

}  // namespace

void fd_line_init(FdLine* l, SerialLine* line, bool socket, const char* refused, const char* closed) {
    l->line = line;
    l->socket = socket;
    l->refused = refused;
    l->closed = closed;
    l->fd = -1;
    fd_line_clear_queues(l);
}

void fd_line_opened(FdLine* l, int fd) {
    ++generation;
    l->fd = fd;
    l->input_seen = false;
    l->quiet_reads_left = 0;
    // Out of the list first: a line put in twice would link to itself and make fd_lines_polled
    // loop for ever.
    unlink_open(l);
    l->next_open = open_lines;
    open_lines = l;
    serial_line_set_ok(l->line);
}

void fd_line_clear_queues(FdLine* l) { l->in_head = l->in_len = l->out_len = 0; }

void fd_line_close(FdLine* l) {
    if (l->fd < 0) return;
    ++generation;
    unlink_open(l);
    close(l->fd);
    l->fd = -1;
}

void fd_line_set_lost(FdLine* l, int err, const char* what) {
    // The first reason stands; later errors on the same line do not overwrite it.
    if (l->line->state == LineState::LOST) return;
    serial_line_set_state(l->line, LineState::LOST, "line lost (%s)", err ? strerror(err) : what);
}

bool fd_line_flush_out(FdLine* l) {
    while (l->out_len > 0) {
        ssize_t n = put(l, l->out, size_t(l->out_len));
        // A partial write keeps the rest in order: with 10 bytes waiting and 4 taken, the last 6
        // move to the front and are tried again.
        if (n > 0) {
            memmove(l->out, l->out + n, size_t(l->out_len - n));
            l->out_len -= int(n);
            continue;
        }
        // True here means the line still works, not that the queue is empty; callers look at
        // out_len for that.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        fd_line_set_lost(l, n < 0 ? errno : 0, l->refused);
        return false;
    }
    return true;
}

int fd_line_write(FdLine* l, uint8_t byte) {
    if (!fd_line_up(l)) return 0;
    if (!fd_line_flush_out(l)) return 0;
    // A byte may go straight to the kernel when nothing waits ahead of it; otherwise it would
    // overtake queued bytes.
    if (l->out_len == 0) {
        ssize_t n = put(l, &byte, 1);
        if (n == 1) return 1;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fd_line_set_lost(l, errno, nullptr);
            return 0;
        }
    }
    // The kernel's queue is full (a far end that stopped reading): keep the
    // byte, and the transmitter stays busy until it is taken.
    if (l->out_len < int(sizeof l->out)) l->out[l->out_len++] = byte;
    return 1;
}

bool fd_line_queue(FdLine* l, const uint8_t* data, int size) {
    if (!fd_line_up(l) || !fd_line_flush_out(l)) return false;
    // The block is queued whole or not at all. With 500 bytes still waiting, 12 more fit the 512
    // exactly, while 13 lose the line.
    if (l->out_len + size > int(sizeof l->out)) {
        fd_line_set_lost(l, 0, "the server takes no more");
        return false;
    }
    memcpy(l->out + l->out_len, data, size_t(size));
    l->out_len += size;
    return fd_line_flush_out(l);
}

int fd_line_read(FdLine* l, uint8_t* out) {
    if (!fd_line_up(l)) return 0;
    if (l->in_len == 0) {
        if (known_quiet(l)) return 0;
        // One byte at a time, as the UART takes them: what it has not taken
        // stays with the kernel, so the descriptor keeps waking a pause.
        ssize_t n = get(l, l->in, 1);
        if (n > 0) {
            l->in_head = 0;
            l->in_len = int(n);
        } else if (n == 0) {
            fd_line_set_lost(l, 0, l->closed);
            return 0;
        } else {
            if (errno != EAGAIN && errno != EINTR) fd_line_set_lost(l, errno, nullptr);
            l->input_seen = false;
            return 0;
        }
    }
    *out = l->in[l->in_head++];
    --l->in_len;
    return 1;
}

void fd_lines_polled(const struct pollfd* fds, int count) {
    for (FdLine* l = open_lines; l; l = l->next_open)
        for (int i = 0; i < count; ++i) {
            if (fds[i].fd != l->fd) continue;
            // Any event counts, a hang-up or error too, so that the next read goes to the kernel
            // and finds out why.
            l->input_seen = fds[i].revents != 0;
            l->quiet_reads_left = l->input_seen ? 0 : FD_LINE_QUIET_READS;
        }
}

uint32_t fd_lines_generation() { return generation; }

bool fd_line_up(const FdLine* l) { return l->fd >= 0 && l->line->state == LineState::OK; }

// A lost line gives -1 even while its descriptor is open, since a hung-up descriptor would end
// each wait at once.
int fd_line_wait_fd(const FdLine* l) { return l->line->state == LineState::OK ? l->fd : -1; }

void host_line_error(SerialLine* line, int err) {
    if (err == EACCES || err == EPERM)
        serial_line_set_state(line, LineState::NOT_OPENED, "%s (the user needs to be in the dialout group)",
                              strerror(err));
    else
        serial_line_set_state(line, LineState::NOT_OPENED, "%s", strerror(err));
}
