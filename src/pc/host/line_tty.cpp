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
#include <ctime>

#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"

namespace {

struct TtyLine {
    SerialLine line;
    char path[256];
    FdLine io;
    termios found;  // as the device was when we opened it
    TtyLine* next_open;
    bool no_modem_lines;  // TIOCMGET refused: a pty, or an adapter without them
    int modem;            // last TIOCMGET reading, as MODEM_* bits
    int64_t modem_read_ns;
};

TtyLine* open_lines;  // for the exit handler

TtyLine* self(void* ctx) { return static_cast<TtyLine*>(ctx); }

void restore_all_at_exit() {
    for (TtyLine* t = open_lines; t; t = t->next_open)
        if (t->io.fd >= 0) tcsetattr(t->io.fd, TCSANOW, &t->found);
}

void unlink_open(TtyLine* t) {
    for (TtyLine** p = &open_lines; *p; p = &(*p)->next_open)
        if (*p == t) {
            *p = t->next_open;
            break;
        }
    t->next_open = nullptr;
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
    FdLine* io = &t->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    int fd = open(t->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        host_line_error(io->reason, sizeof io->reason, t->path, errno);
        io->state = 1;
        return 0;
    }
    const char* refusal = nullptr;
    if (!isatty(fd)) {
        refusal = "not a serial device";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        refusal = "in use by another program";
    } else if (tcgetattr(fd, &t->found) != 0) {
        host_line_error(io->reason, sizeof io->reason, t->path, errno);
        close(fd);
        io->state = 1;
        return 0;
    }
    if (refusal) {
        snprintf(io->reason, sizeof io->reason, "%s: %s", t->path, refusal);
        close(fd);
        io->state = 1;
        return 0;
    }
    termios raw = t->found;
    make_raw(&raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        host_line_error(io->reason, sizeof io->reason, t->path, errno);
        close(fd);
        io->state = 1;
        return 0;
    }
    io->fd = fd;
    io->state = 0;
    io->reason[0] = 0;
    t->no_modem_lines = false;
    t->modem = -1;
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
    if (t->io.fd < 0) return;
    termios s;
    if (tcgetattr(t->io.fd, &s) != 0) return;
    make_raw(&s);
    speed_t code = speed_code(bps);
    cfsetispeed(&s, code);
    cfsetospeed(&s, code);
    s.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
    s.c_cflag |= data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
    if (parity == 1) s.c_cflag |= PARENB | PARODD;
    if (parity == 2) s.c_cflag |= PARENB;
    if (stop_bits == 2) s.c_cflag |= CSTOPB;
    tcsetattr(t->io.fd, TCSANOW, &s);
}

void tty_set_modem(void* ctx, bool dtr, bool rts) {
    TtyLine* t = self(ctx);
    if (t->io.fd < 0) return;
    // A pty has no modem lines: the calls fail and that is fine.
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (on) ioctl(t->io.fd, TIOCMBIS, &on);
    if (off) ioctl(t->io.fd, TIOCMBIC, &off);
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The UART asks at every poll; a reading a few microseconds old is as good,
// and far less than a character at 115200 (87 us).
constexpr int64_t MODEM_READING_NS = 20000;

int tty_get_modem(void* ctx) {
    TtyLine* t = self(ctx);
    if (t->io.fd < 0 || t->no_modem_lines) return -1;
    int64_t now = monotonic_ns();
    if (t->modem >= 0 && now - t->modem_read_ns < MODEM_READING_NS) return t->modem;
    int bits = 0;
    if (ioctl(t->io.fd, TIOCMGET, &bits) != 0) {
        if (errno == ENOTTY || errno == EINVAL) t->no_modem_lines = true;
        return -1;
    }
    t->modem = (bits & TIOCM_CTS ? MODEM_CTS : 0) | (bits & TIOCM_DSR ? MODEM_DSR : 0) |
               (bits & TIOCM_RI ? MODEM_RI : 0) | (bits & TIOCM_CD ? MODEM_DCD : 0);
    t->modem_read_ns = now;
    return t->modem;
}

int tty_write(void* ctx, uint8_t byte) { return fd_line_write(&self(ctx)->io, byte); }

int tty_output_pending(void* ctx) {
    FdLine* io = &self(ctx)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    int queued = 0;
    if (ioctl(io->fd, TIOCOUTQ, &queued) != 0) queued = 0;
    return queued + io->out_len;
}

int tty_read(void* ctx, uint8_t* out) { return fd_line_read(&self(ctx)->io, out); }

int tty_fd(void* ctx) { return fd_line_wait_fd(&self(ctx)->io); }

int64_t tty_next_event_us(void*) { return INT64_MAX; }
int tty_state(void* ctx) { return self(ctx)->io.state; }
const char* tty_reason(void* ctx) { return self(ctx)->io.reason; }

void tty_close(void* ctx) {
    TtyLine* t = self(ctx);
    if (t->io.fd < 0) return;
    unlink_open(t);
    tcsetattr(t->io.fd, TCSANOW, &t->found);
    close(t->io.fd);
    t->io.fd = -1;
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
    fd_line_init(&t->io, t->path, false, "write refused", "hang-up");
    SerialLine& l = t->line;
    l.ctx = t;
    l.device = t->path;
    l.open = tty_open;
    l.set_framing = tty_set_framing;
    l.set_modem = tty_set_modem;
    l.get_modem = tty_get_modem;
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
