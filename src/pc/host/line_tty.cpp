// A host tty as the far side of an emulated UART. This module owns every
// termios call: the settings found at open are kept and put back at close and
// at process exit. The line runs raw and without the kernel's flow control
// (the station does XON/XOFF itself), settings are applied with TCSANOW, and
// pending input is never flushed.
#include <fcntl.h>
#include <sys/file.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/host/host_clock.h"
#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"

namespace {

struct TtyLine {
    SerialLine line;  // first: the operations get this
    char path[256];
    FdLine io;
    termios found;  // as the device was when we opened it
    bool pty;       // a pty slave: its output queue is the reader's, never counted
    TtyMarks marks;  // how far a PARMRK mark has been read
    TtyLine* next_open;
    int modem;              // last TIOCMGET reading (LINE_* inputs) or -ENOTSUP
    int64_t modem_read_ns;  // when, 0 for not since the open
};

TtyLine* open_lines;  // for the exit handler

TtyLine* self(SerialLine* line) { return reinterpret_cast<TtyLine*>(line); }

void restore_all_at_exit() {
    for (TtyLine* t = open_lines; t; t = t->next_open)
        if (t->io.fd >= 0) tcsetattr(t->io.fd, TCSANOW, &t->found);
}

// A device that is the station's own terminal: /dev/tty, the current
// virtual console while the station runs on one, or the very terminal on its
// standard input or output. The program would go over the screen.
bool own_terminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    if (st.st_rdev == makedev(5, 0)) return true;
    for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        struct stat mine {};
        if (fstat(std_fd, &mine) != 0 || !S_ISCHR(mine.st_mode)) continue;
        if (mine.st_rdev == st.st_rdev) return true;
        if (st.st_rdev == makedev(4, 0) && major(mine.st_rdev) == 4 && minor(mine.st_rdev) < 64) return true;
    }
    return false;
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

// Bytes with a parity or framing error, and breaks, come marked (PARMRK), so
// that the UART can show them in LSR as the chip would.
void make_raw(termios* t) {
    t->c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                            IUCLC | IMAXBEL);
    t->c_iflag |= INPCK | PARMRK;
    t->c_oflag &= ~tcflag_t(OPOST);
    t->c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~tcflag_t(CRTSCTS);
    t->c_cflag |= CLOCAL | CREAD;  // a three-wire cable has no carrier to wait for
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

int tty_open(SerialLine* line) {
    TtyLine* t = self(line);
    FdLine* io = &t->io;
    if (io->fd >= 0) return 1;
    fd_line_clear_queues(io);
    t->modem_read_ns = 0;
    t->marks = TtyMarks{};
    int fd = open(t->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        host_line_error(line, errno);
        return 0;
    }
    const char* refusal = nullptr;
    int err = 0;
    if (!isatty(fd)) refusal = "not a serial device";
    else if (own_terminal(fd)) refusal = "the station's own terminal";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) refusal = "in use by another program";
    else if (tcgetattr(fd, &t->found) != 0) err = errno;
    termios raw = t->found;
    make_raw(&raw);
    if (!refusal && !err && tcsetattr(fd, TCSANOW, &raw) != 0) err = errno;
    if (refusal || err) {
        if (refusal) serial_line_set_state(line, LineState::NOT_OPENED, "%s", refusal);
        else host_line_error(line, err);
        close(fd);
        return 0;
    }
    struct stat st {};
    t->pty = fstat(fd, &st) == 0 && major(st.st_rdev) >= UNIX98_PTY_SLAVE_MAJOR &&
             major(st.st_rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
    fd_line_opened(io, fd);
    static bool exit_handler;
    if (!exit_handler) {
        exit_handler = true;
        atexit(restore_all_at_exit);
    }
    t->next_open = open_lines;
    open_lines = t;
    return 1;
}

int tty_set_framing(SerialLine* line, const LineFraming* f) {
    TtyLine* t = self(line);
    if (t->io.fd < 0) return 0;
    termios s;
    if (tcgetattr(t->io.fd, &s) != 0) return 0;
    make_raw(&s);
    speed_t code = speed_code(f->bps);
    cfsetispeed(&s, code);
    cfsetospeed(&s, code);
    s.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    s.c_cflag |= f->data_bits == 5 ? CS5 : f->data_bits == 6 ? CS6 : f->data_bits == 7 ? CS7 : CS8;
    switch (f->parity) {
    case Parity::NONE: break;
    case Parity::ODD: s.c_cflag |= PARENB | PARODD; break;
    case Parity::EVEN: s.c_cflag |= PARENB; break;
    // Stick parity: the parity bit always 1 (mark) or always 0 (space).
    case Parity::MARK: s.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::SPACE: s.c_cflag |= PARENB | CMSPAR; break;
    }
    if (f->stop_bits == 2) s.c_cflag |= CSTOPB;
    tcsetattr(t->io.fd, TCSANOW, &s);
    return 0;
}

int64_t monotonic_ns() { return host_monotonic_us() * 1000; }

// The UART asks at every poll; a reading a few microseconds old is as good,
// and far less than a character at 115200 (87 us).
constexpr int64_t MODEM_READING_NS = 20000;

// A pty has no modem lines: the calls fail, and the line says it cannot.
int tty_get_modem(SerialLine* line) {
    TtyLine* t = self(line);
    if (t->io.fd < 0 || t->pty) return -ENOTSUP;
    const int64_t now = monotonic_ns();
    if (t->modem_read_ns && now - t->modem_read_ns < MODEM_READING_NS) return t->modem;
    int bits = 0;
    if (ioctl(t->io.fd, TIOCMGET, &bits) != 0) {
        t->modem = -ENOTSUP;
    } else {
        t->modem = (bits & TIOCM_CTS ? LINE_CTS : 0) | (bits & TIOCM_DSR ? LINE_DSR : 0) |
                   (bits & TIOCM_RI ? LINE_RI : 0) | (bits & TIOCM_CD ? LINE_DCD : 0);
    }
    t->modem_read_ns = now;
    return t->modem;
}

int tty_set_modem(SerialLine* line, int outputs) {
    TtyLine* t = self(line);
    if (t->io.fd < 0) return -ENOTSUP;
    int on = (outputs & LINE_DTR ? TIOCM_DTR : 0) | (outputs & LINE_RTS ? TIOCM_RTS : 0);
    int off = (outputs & LINE_DTR ? 0 : TIOCM_DTR) | (outputs & LINE_RTS ? 0 : TIOCM_RTS);
    bool ok = true;
    if (on) ok = ioctl(t->io.fd, TIOCMBIS, &on) == 0;
    if (off) ok = ioctl(t->io.fd, TIOCMBIC, &off) == 0 && ok;
    return ok ? 0 : -ENOTSUP;
}

int tty_write(SerialLine* line, uint8_t byte) { return fd_line_write(&self(line)->io, byte); }

int tty_output_pending(SerialLine* line) {
    FdLine* io = &self(line)->io;
    if (!fd_line_up(io)) return 0;
    fd_line_flush_out(io);
    // A pty reports 0 whatever its reader has yet to take: asking would cost
    // a system call per character for nothing.
    int queued = 0;
    if (!self(line)->pty && ioctl(io->fd, TIOCOUTQ, &queued) != 0) queued = 0;
    return queued + io->out_len;
}

int64_t tty_read_ready(SerialLine* line, int* wake_fd) {
    *wake_fd = fd_line_wait_fd(&self(line)->io);
    return INT64_MAX;
}

int tty_read(SerialLine* line, uint8_t* out) {
    TtyLine* t = self(line);
    if (t->marks.held >= 0) {
        *out = uint8_t(t->marks.held);
        t->marks.held = -1;
        return 1;
    }
    for (uint8_t byte; fd_line_read(&t->io, &byte);)
        if (tty_unmark(&t->marks, byte, out, &line->read_errors)) return 1;
    return 0;
}

void tty_close(SerialLine* line) {
    TtyLine* t = self(line);
    if (t->io.fd < 0) return;
    unlink_open(t);
    tcsetattr(t->io.fd, TCSANOW, &t->found);
    fd_line_close(&t->io);
}

void tty_destroy(SerialLine* line) {
    tty_close(line);
    delete self(line);
}

// The kernel's output queue is the wire's own (output_pending): nothing lies beyond it.
int tty_queued(SerialLine*) { return 0; }

const SerialLineOps TTY_LINE = {
    "tty",        tty_open,      tty_write,     tty_output_pending, tty_read_ready, tty_read, tty_set_framing,
    tty_get_modem, tty_set_modem, tty_close,    tty_destroy,  tty_queued,
};

}  // namespace

void tty_lines_emergency_restore() { restore_all_at_exit(); }

int tty_unmark(TtyMarks* m, uint8_t byte, uint8_t* out, uint8_t* errors) {
    constexpr uint8_t MARK = 0xFF;
    switch (m->phase) {
    case 1:  // after 0xFF: 0xFF again is a data 0xFF, 0x00 begins a mark
        m->phase = byte == 0 ? 2 : 0;
        if (byte == 0) return 0;
        *out = MARK;
        // Nothing else follows a 0xFF under PARMRK; one that came in before
        // the line was set up is passed on as it came.
        if (byte != MARK) m->held = byte;
        return 1;
    case 2:  // after 0xFF 0x00: the byte in error, 0x00 for a break
        m->phase = 0;
        *out = byte;
        *errors = byte == 0 ? LINE_BREAK : LINE_FRAMING_ERROR;
        return 1;
    default:
        if (byte == MARK) {
            m->phase = 1;
            return 0;
        }
        *out = byte;
        return 1;
    }
}

SerialLine* tty_line_create(const char* path) {
    TtyLine* t = new TtyLine{};
    snprintf(t->path, sizeof t->path, "%s", path);
    serial_line_init(&t->line, &TTY_LINE, t->path);
    fd_line_init(&t->io, &t->line, false, "write refused", "hang-up");
    return &t->line;
}
