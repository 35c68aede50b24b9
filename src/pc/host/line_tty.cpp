// A host tty as the far side of an emulated UART. This module owns every
// termios call: the settings found at open are kept and put back at close and
// at process exit. The line runs raw and without the kernel's flow control
// (the station does XON/XOFF itself), settings are applied with TCSANOW, and
// pending input is never flushed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/host/host_lines.h"

namespace {

struct TtyLine {
    SerialLine line;
    char path[256];
    int fd;
    int state;  // 0 fine, 1 not opened, 2 lost
    char reason[384];
    termios found;  // as the device was when we opened it
    uint8_t in[256];
    int in_head, in_len;
    uint8_t out[16];  // what the kernel would not take yet
    int out_len;
    TtyLine* next_open;
};

TtyLine* open_lines;  // for the exit handler

TtyLine* self(void* ctx) { return static_cast<TtyLine*>(ctx); }

void restore_all_at_exit() {
    for (TtyLine* t = open_lines; t; t = t->next_open)
        if (t->fd >= 0) tcsetattr(t->fd, TCSANOW, &t->found);
}

void unlink_open(TtyLine* t) {
    for (TtyLine** p = &open_lines; *p; p = &(*p)->next_open)
        if (*p == t) {
            *p = t->next_open;
            break;
        }
    t->next_open = nullptr;
}

void set_lost(TtyLine* t, int err, const char* what) {
    if (t->state == 2) return;
    t->state = 2;
    if (err)
        snprintf(t->reason, sizeof t->reason, "%s: line lost (%s)", t->path, strerror(err));
    else
        snprintf(t->reason, sizeof t->reason, "%s: line lost (%s)", t->path, what);
}

struct Speed {
    int32_t bps;
    speed_t code;
};
constexpr Speed SPEEDS[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// Divisors the UART allows give rates between the standard ones: take the nearest.
speed_t speed_code(int32_t bps) {
    const Speed* best = &SPEEDS[0];
    for (const Speed& s : SPEEDS)
        if (std::labs(long(s.bps) - bps) < std::labs(long(best->bps) - bps)) best = &s;
    return best->code;
}

void make_raw(termios* t) {
    t->c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                            IXANY | INPCK | IUCLC | IMAXBEL);
    t->c_oflag &= ~tcflag_t(OPOST);
    t->c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~tcflag_t(CRTSCTS);
    t->c_cflag |= CLOCAL | CREAD;  // a three-wire cable has no carrier to wait for
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

int tty_open(void* ctx) {
    TtyLine* t = self(ctx);
    if (t->fd >= 0) return 1;
    t->in_head = t->in_len = t->out_len = 0;
    int fd = open(t->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        host_line_error(t->reason, sizeof t->reason, t->path, errno);
        t->state = 1;
        return 0;
    }
    const char* refusal = nullptr;
    if (!isatty(fd)) {
        refusal = "not a serial device";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        refusal = "in use by another program";
    } else if (tcgetattr(fd, &t->found) != 0) {
        host_line_error(t->reason, sizeof t->reason, t->path, errno);
        close(fd);
        t->state = 1;
        return 0;
    }
    if (refusal) {
        snprintf(t->reason, sizeof t->reason, "%s: %s", t->path, refusal);
        close(fd);
        t->state = 1;
        return 0;
    }
    termios raw = t->found;
    make_raw(&raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        host_line_error(t->reason, sizeof t->reason, t->path, errno);
        close(fd);
        t->state = 1;
        return 0;
    }
    t->fd = fd;
    t->state = 0;
    t->reason[0] = 0;
    static bool exit_handler;
    if (!exit_handler) {
        exit_handler = true;
        atexit(restore_all_at_exit);
    }
    t->next_open = open_lines;
    open_lines = t;
    return 1;
}

void tty_set_framing(void* ctx, int32_t bps, int data_bits, int parity, int stop_bits) {
    TtyLine* t = self(ctx);
    if (t->fd < 0) return;
    termios s;
    if (tcgetattr(t->fd, &s) != 0) return;
    make_raw(&s);
    speed_t code = speed_code(bps);
    cfsetispeed(&s, code);
    cfsetospeed(&s, code);
    s.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
    s.c_cflag |= data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
    if (parity == 1) s.c_cflag |= PARENB | PARODD;
    if (parity == 2) s.c_cflag |= PARENB;
    if (stop_bits == 2) s.c_cflag |= CSTOPB;
    tcsetattr(t->fd, TCSANOW, &s);
}

void tty_set_modem(void* ctx, bool dtr, bool rts) {
    TtyLine* t = self(ctx);
    if (t->fd < 0) return;
    // A pty has no modem lines: the calls fail and that is fine.
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (on) ioctl(t->fd, TIOCMBIS, &on);
    if (off) ioctl(t->fd, TIOCMBIC, &off);
}

// Hand the kernel what it refused before. False when the line is gone.
bool flush_out(TtyLine* t) {
    while (t->out_len > 0) {
        ssize_t n = write(t->fd, t->out, size_t(t->out_len));
        if (n > 0) {
            memmove(t->out, t->out + n, size_t(t->out_len - n));
            t->out_len -= int(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        set_lost(t, n < 0 ? errno : 0, "write refused");
        return false;
    }
    return true;
}

int tty_write(void* ctx, uint8_t byte) {
    TtyLine* t = self(ctx);
    if (t->fd < 0 || t->state != 0) return 0;
    if (!flush_out(t)) return 0;
    if (t->out_len == 0) {
        ssize_t n = write(t->fd, &byte, 1);
        if (n == 1) return 1;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            set_lost(t, errno, nullptr);
            return 0;
        }
    }
    // The kernel's queue is full (a far end that stopped reading): keep the
    // byte, and the transmitter stays busy until it is taken.
    if (t->out_len < int(sizeof t->out)) t->out[t->out_len++] = byte;
    return 1;
}

int tty_output_pending(void* ctx) {
    TtyLine* t = self(ctx);
    if (t->fd < 0 || t->state != 0) return 0;
    flush_out(t);
    int queued = 0;
    if (ioctl(t->fd, TIOCOUTQ, &queued) != 0) queued = 0;
    return queued + t->out_len;
}

int tty_read(void* ctx, uint8_t* out) {
    TtyLine* t = self(ctx);
    if (t->fd < 0 || t->state != 0) return 0;
    if (t->in_len == 0) {
        // One byte at a time, as the UART takes them: what it has not taken
        // stays with the kernel, so the descriptor keeps waking a pause.
        ssize_t n = read(t->fd, t->in, 1);
        if (n > 0) {
            t->in_head = 0;
            t->in_len = int(n);
        } else if (n == 0) {
            set_lost(t, 0, "hang-up");
            return 0;
        } else {
            if (errno != EAGAIN && errno != EINTR) set_lost(t, errno, nullptr);
            return 0;
        }
    }
    *out = t->in[t->in_head++];
    --t->in_len;
    return 1;
}

int tty_fd(void* ctx) {
    TtyLine* t = self(ctx);
    return t->state == 0 ? t->fd : -1;
}

int64_t tty_next_event_us(void*) { return INT64_MAX; }
int tty_state(void* ctx) { return self(ctx)->state; }
const char* tty_reason(void* ctx) { return self(ctx)->reason; }

void tty_close(void* ctx) {
    TtyLine* t = self(ctx);
    if (t->fd < 0) return;
    unlink_open(t);
    tcsetattr(t->fd, TCSANOW, &t->found);
    close(t->fd);
    t->fd = -1;
}

}  // namespace

void host_line_error(char* out, int size, const char* device, int err) {
    if (err == EACCES || err == EPERM)
        snprintf(out, size_t(size), "%s: %s (the user needs to be in the dialout group)", device, strerror(err));
    else
        snprintf(out, size_t(size), "%s: %s", device, strerror(err));
}

SerialLine* tty_line_create(const char* path) {
    TtyLine* t = new TtyLine{};
    snprintf(t->path, sizeof t->path, "%s", path);
    t->fd = -1;
    t->state = 1;
    snprintf(t->reason, sizeof t->reason, "%s: not opened", t->path);
    SerialLine& l = t->line;
    l.ctx = t;
    l.device = t->path;
    l.open = tty_open;
    l.set_framing = tty_set_framing;
    l.set_modem = tty_set_modem;
    l.write = tty_write;
    l.output_pending = tty_output_pending;
    l.read = tty_read;
    l.fd = tty_fd;
    l.next_event_us = tty_next_event_us;
    l.state = tty_state;
    l.reason = tty_reason;
    l.close = tty_close;
    return &t->line;
}

void tty_line_destroy(SerialLine* line) {
    if (!line) return;
    tty_close(line->ctx);
    delete self(line->ctx);
}
