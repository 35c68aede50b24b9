// ncsim's line: a pty, a serial device or a TCP listener, its termios,
// its modem lines, and how it holds the sender.
#include "ncsim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ncsim {

namespace {

// termios takes speed constants, not plain numbers, hence the table. A rate it does not list gives
// B9600.
speed_t speed_code(long bps) {
    struct {
        long bps;
        speed_t code;
    } table[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600},   {115200, B115200},
                 {300, B300},     {600, B600},     {230400, B230400}, {110, B110}};
    for (auto& t : table)
        if (t.bps == bps) return t.code;
    return B9600;
}

}  // namespace

// Sets fd to raw bytes in the chosen character format. If saved is not null, it gets the settings
// as found before anything changes, so that main can restore a device.
bool apply_termios(int fd, const Options& o, termios* saved) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    if (saved) *saved = t;
    cfmakeraw(&t);
    // XON and XOFF must reach ncsim as ordinary bytes, since it does its own flow control;
    // cfmakeraw does not clear IXOFF and IXANY.
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // The size bits form one field, so they are cleared before a new size is ORed in. With CRTSCTS
    // off, the driver leaves RTS to set_modem_line.
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= o.data_bits == 5 ? CS5 : o.data_bits == 6 ? CS6 : o.data_bits == 7 ? CS7 : CS8;
    if (o.parity == 'E') t.c_cflag |= PARENB;
    if (o.parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (o.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed_code(o.baud));
    cfsetospeed(&t, speed_code(o.baud));
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// A pty takes precedence over a device, and a device over TCP. The first two leave nc.fd open; TCP
// sets only listen_fd, and run accepts the client into nc.fd later.
bool open_line(Nc& nc) {
    const Options& o = nc.o;
    if (o.pty) {
        nc.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (nc.fd < 0 || grantpt(nc.fd) != 0 || unlockpt(nc.fd) != 0) {
            fprintf(stderr, "ncsim: cannot create a pty: %s\n", strerror(errno));
            return false;
        }
        nc.slave_path = ptsname(nc.fd);
        // Holding the slave keeps its settings and spares us hang-ups before
        // the station has opened it.
        nc.slave_hold = open(nc.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (nc.slave_hold < 0 || !apply_termios(nc.slave_hold, o, nullptr)) {
            fprintf(stderr, "ncsim: cannot set up %s: %s\n", nc.slave_path.c_str(), strerror(errno));
            return false;
        }
        if (!o.link.empty()) {
            struct stat sb {};
            // lstat looks at the link itself, so a dangling one is found and replaced too.
            if (lstat(o.link.c_str(), &sb) == 0) {
                if (!S_ISLNK(sb.st_mode)) {
                    fprintf(stderr, "ncsim: %s exists and is not a link; not replacing it\n", o.link.c_str());
                    return false;
                }
                unlink(o.link.c_str());
            }
            if (symlink(nc.slave_path.c_str(), o.link.c_str()) != 0) {
                fprintf(stderr, "ncsim: cannot link %s: %s\n", o.link.c_str(), strerror(errno));
                return false;
            }
        }
        printf("%s\n", nc.slave_path.c_str());
        // Into a pipe stdout is buffered, and a program waiting for the path would not get it
        // without the flush.
        fflush(stdout);
        return true;
    }
    if (!o.device.empty()) {
        nc.fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (nc.fd < 0) {
            fprintf(stderr, "ncsim: %s: %s\n", o.device.c_str(), strerror(errno));
            return false;
        }
        if (!apply_termios(nc.fd, o, &nc.device_saved)) {
            fprintf(stderr, "ncsim: %s: %s\n", o.device.c_str(), strerror(errno));
            return false;
        }
        // main restores the device only when this is set, so it has to follow a successful
        // apply_termios.
        nc.device_saved_valid = true;
        if (o.rts >= 0) set_modem_line(nc, TIOCM_RTS, o.rts == 1);
        if (o.dtr >= 0) set_modem_line(nc, TIOCM_DTR, o.dtr == 1);
        return true;
    }
    nc.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
    setsockopt(nc.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.tcp_port));
    if (inet_pton(AF_INET, o.bind_address.c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "ncsim: %s: not an IPv4 address\n", o.bind_address.c_str());
        return false;
    }
    if (bind(nc.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(nc.listen_fd, 1) != 0) {
        fprintf(stderr, "ncsim: %s:%d: %s\n", o.bind_address.c_str(), o.tcp_port, strerror(errno));
        return false;
    }
    printf("tcp:%s:%d\n", o.bind_address.c_str(), o.tcp_port);
    fflush(stdout);
    return true;
}

void send_byte(Nc& nc, uint8_t b) {
    // The line is non-blocking, so a full output buffer gives EAGAIN and each try waits up to 10
    // ms for room. After 100 tries, about a second, it returns with the byte unsent rather than
    // stall the main loop.
    for (int i = 0; i < 100; ++i) {
        ssize_t n = write(nc.fd, &b, 1);
        if (n == 1) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{nc.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

// A modem output of ncsim's line up or down; a pty has none, said once.
void set_modem_line(Nc& nc, int bit, bool up) {
    static bool told;
    // Both requests touch only the bits given, so changing RTS leaves DTR as it is.
    if (ioctl(nc.fd, up ? TIOCMBIS : TIOCMBIC, &bit) != 0 && !told) {
        told = true;
        fprintf(stderr, "ncsim: the line has no modem lines (%s)\n", strerror(errno));
    }
}

// Holds the sender: XOFF, or the handshake line dropped.
void hold_sender(Nc& nc, bool hold) {
    // Holding is the opposite of raising: hold = true passes up = false and drops the line. Any
    // handshake other than rts or dtr uses the XOFF and XON bytes.
    if (nc.o.handshake == "rts") set_modem_line(nc, TIOCM_RTS, !hold);
    else if (nc.o.handshake == "dtr") set_modem_line(nc, TIOCM_DTR, !hold);
    else send_byte(nc, hold ? XOFF : XON);
}

}  // namespace ncsim
