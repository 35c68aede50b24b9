// ncsim: a simulated NC at the far end of a serial line. It takes bytes at
// the line rate, keeps them in a receive buffer that it works off at its own
// pace, sends XOFF at a high-water mark and XON at a low-water mark, stores
// every program it receives and reports what it measured. One thread, one
// poll loop; it ends on a signal, on hang-up when asked, after an idle time,
// or after a given number of programs. With --punch it also plays the
// operator who punches a program out at the controller: the file goes to the
// station at the line rate, held by the station's XOFF until its XON. With
// --request it punches a request program and waits for the station's answer.
// As a drip-fed NC it holds the sender in XOFF for a while at given program
// lines (a feed hold), and it can stop reading after M30, as controllers do
// that end a drip-feed there (holding XOFF for good, or dropping the line).
//
// This file holds the main loop and the start; the parts are in ncsim.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ncsim.h"

using namespace ncsim;

namespace {

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }
volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = 1; }

// The main loop. Returns the exit code.
int run(Nc& nc) {
    const Options& o = nc.o;
    int64_t idle_ns = int64_t(o.idle_timeout * 1e9);
    nc.last_activity_ns = mono_ns();
    nc.worked_ns = nc.last_activity_ns;
    uint8_t buf[256];
    sigset_t unblocked;
    sigemptyset(&unblocked);
    int64_t punch_at = nc.punch.empty() || o.punch_on_usr1 ? INT64_MAX : nc.last_activity_ns + int64_t(o.punch_after * 1e9);
    bool awaiting_usr1 = !nc.punch.empty() && o.punch_on_usr1;
    for (;;) {
        if (stop_signal) return 0;
        int64_t now = mono_ns();
        if (awaiting_usr1 && usr1_seen) {
            awaiting_usr1 = false;
            punch_at = now;
        }
        if (now >= punch_at && nc.fd >= 0) {
            punch_at = INT64_MAX;
            nc.punching = true;
            nc.punch_start_ns = nc.punch_next_ns = now;
        }
        int64_t punch_wake = punch_step(nc, now);
        if (o.exit_after_punch && !nc.punch.empty() && !nc.punching && punch_at == INT64_MAX && !awaiting_usr1)
            return 0;
        if (nc.punching) nc.last_activity_ns = now;
        work_off(nc, now);
        if (idle_ns > 0 && now - nc.last_activity_ns >= idle_ns) {
            if (!o.quiet) fprintf(stderr, "ncsim: idle for %.0f s, ending\n", o.idle_timeout);
            return 0;
        }
        if (o.programs && nc.st.programs >= o.programs) return 0;
        if (nc.dropped) {
            // The controller drops the line after M30.
            if (!o.quiet) fprintf(stderr, "ncsim: M30: dropping the line\n");
            close(nc.fd);
            nc.fd = -1;
            if (o.pty && nc.slave_hold >= 0) close(nc.slave_hold);
            nc.slave_hold = -1;
            return 0;
        }
        if (!o.request.empty() && nc.punch_end_ns) {
            if (nc.st.programs > nc.programs_at_punch_end) return report_answer(nc);
            if (now - nc.punch_end_ns > int64_t(o.answer_timeout * 1e9)) {
                fprintf(stderr, "ncsim: no answer within %.0f s of the request\n", o.answer_timeout);
                return 1;
            }
        }

        // Next moment something happens by itself.
        int64_t wake = now + 200000000;
        if (idle_ns > 0 && nc.last_activity_ns + idle_ns < wake) wake = nc.last_activity_ns + idle_ns;
        if (xon_due_ns(nc) < wake) wake = xon_due_ns(nc);
        // Stopped after M30: what still comes stays in the kernel, unread.
        bool line_gated = nc.fd >= 0 && (now < nc.wire_free_ns || nc.stopped);
        if (line_gated && !nc.stopped && nc.wire_free_ns < wake) wake = nc.wire_free_ns;
        if (punch_wake < wake) wake = punch_wake;
        if (punch_at < wake) wake = punch_at;

        pollfd p[1];
        int np = 0;
        // Bytes already in the kernel before this poll came while ncsim was
        // not watching the line (held back by the wire's pace, or busy).
        int waiting_before = 0;
        if (nc.fd >= 0 && !line_gated) {
            p[np++] = {nc.fd, POLLIN, 0};
            if (ioctl(nc.fd, FIONREAD, &waiting_before) != 0) waiting_before = 0;
        } else if (nc.fd >= 0 && nc.stopped) {
            p[np++] = {nc.fd, 0, 0};  // only a hang-up
        } else if (nc.fd < 0 && nc.listen_fd >= 0) p[np++] = {nc.listen_fd, POLLIN, 0};
        int64_t wait = wake > now ? wake - now : 0;
        timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
        int r = ppoll(p, nfds_t(np), &ts, &unblocked);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "ncsim: poll: %s\n", strerror(errno));
            return 1;
        }
        if (r <= 0) continue;

        if (nc.fd < 0) {  // a TCP client connects
            nc.fd = accept4(nc.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            nc.last_activity_ns = mono_ns();
            continue;
        }
        now = mono_ns();
        bool hangup = p[0].revents & (POLLHUP | POLLERR);
        size_t want = 1;
        if (now - nc.wire_free_ns > nc.ct_ns && waiting_before > 1) {
            // Late, and what waits came while ncsim was not looking: it came
            // back to back, the last of it by now, and never sooner than the
            // wire allows. Taking it as just arrived would put ncsim behind
            // the sender for good, and bytes sent before a later XOFF would
            // count as coming after it.
            int64_t first = now - int64_t(waiting_before - 1) * nc.ct_ns;
            if (first > nc.wire_free_ns) nc.wire_free_ns = first;
            want = size_t(1 + (now - nc.wire_free_ns) / nc.ct_ns);
            if (want > sizeof buf) want = sizeof buf;
        } else if (now - nc.wire_free_ns > nc.ct_ns) {
            nc.wire_free_ns = now;  // the wire was idle: this byte has just arrived
        } else {
            // Late by some characters: the wire has delivered them meanwhile.
            want = size_t(1 + (now - nc.wire_free_ns) / nc.ct_ns);
            if (want > sizeof buf) want = sizeof buf;
        }
        ssize_t n = (p[0].revents & POLLIN) ? read(nc.fd, buf, want) : -1;
        if (n > 0) {
            if (!nc.seen_data && o.pty && o.exit_on_hangup && nc.slave_hold >= 0) {
                // Somebody has the slave now: let its close be the last one.
                close(nc.slave_hold);
                nc.slave_hold = -1;
            }
            nc.seen_data = true;
            for (ssize_t i = 0; i < n; ++i) {
                if (punch_flow(nc, buf[i])) {
                    nc.wire_free_ns += nc.ct_ns;
                    continue;
                }
                nc.in_hand = n - i - 1;
                take_byte(nc, buf[i], nc.wire_free_ns);
                nc.wire_free_ns += nc.ct_ns;
            }
            nc.last_activity_ns = now;
            continue;
        }
        if (n == 0 || hangup || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (o.tcp_port) {
                close(nc.fd);
                nc.fd = -1;
                if (o.exit_on_hangup) return 0;
                continue;
            }
            if (o.exit_on_hangup && nc.seen_data) return 0;
            if (o.pty && nc.slave_hold < 0) {
                // Nobody holds the slave: take it again until the station comes back.
                nc.slave_hold = open(nc.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            }
            if (!o.pty) {
                fprintf(stderr, "ncsim: %s: line lost\n", o.device.c_str());
                return 1;
            }
            timespec pause{0, 20000000};
            nanosleep(&pause, nullptr);  // a hung-up pty reads as ready: do not spin
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Nc nc;
    nc.o = parse_options(argc, argv);
    if (nc.o.parent_death) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) return 0;  // the parent has already gone
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction usr1 {};
    usr1.sa_handler = on_usr1;
    sigaction(SIGUSR1, &usr1, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);  // delivered only inside ppoll

    int half_bits = 2 * (1 + nc.o.data_bits + (nc.o.parity != 'N' ? 1 : 0)) +
                    (nc.o.stop_bits == 1 ? 2 : nc.o.data_bits == 5 ? 3 : 4);
    nc.ct_ns = int64_t(half_bits) * 1000000000 / (2 * nc.o.baud);

    if (!nc.o.out.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(nc.o.out, ec);
        if (ec) {
            fprintf(stderr, "ncsim: cannot create %s: %s\n", nc.o.out.c_str(), ec.message().c_str());
            return 1;
        }
    }
    if (!nc.o.punch.empty() && !load_punch(nc)) return 1;
    if (!nc.o.request.empty()) load_request(nc);
    int code = open_line(nc) ? run(nc) : 1;
    if (nc.xoff_sent) record_overshoot(nc);  // an XOFF never answered by XON
    if (nc.st.bytes || code == 0 || !nc.punch.empty()) {
        write_program(nc, true);
        report(nc);
    }
    if (nc.device_saved_valid) tcsetattr(nc.fd, TCSANOW, &nc.device_saved);
    if (!nc.o.link.empty()) {
        struct stat sb {};
        char target[512];
        ssize_t len = readlink(nc.o.link.c_str(), target, sizeof target - 1);
        if (len > 0 && lstat(nc.o.link.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
            target[len] = 0;
            if (nc.slave_path == target) unlink(nc.o.link.c_str());
        }
    }
    return code;
}
