// The Linux host's waits: one wait on the terminal, the lines' wake
// descriptors, the wake pipe of the signal handlers and a step of the
// calendar clock, kept in an epoll set; the picture drawn where it costs no
// line time; idle polls that give the processor back.
#include "pc/host/linux_wait.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "pc/host/host_clock.h"
#include "pc/host/line_fd.h"
#include "pc/host/terminal.h"
#include "pc/pc.h"

namespace {

int wake_pipe[2] = {-1, -1};  // written by the signal handlers

// Readable when the time of day is set (NTP, a manual `date`): a wait
// that rests until the clock's next second ends, so the frame's clock
// follows the step as it did when the menus came round every few ms.
int clock_set_fd = -1;

void arm_clock_set_fd() {
    itimerspec far{};
    far.it_value.tv_sec = INT32_MAX;  // never reached: only the cancel counts
    if (timerfd_settime(clock_set_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) != 0) {
        close(clock_set_fd);
        clock_set_fd = -1;
    }
}

void open_clock_set_fd() {
    clock_set_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (clock_set_fd >= 0) arm_clock_set_fd();
}

// A step read off (the read fails with ECANCELED) and the watch set again.
void note_clock_set() {
    uint64_t expirations;
    ssize_t r = read(clock_set_fd, &expirations, sizeof expirations);
    (void)r;
    arm_clock_set_fd();
}

// What a wait watches lives in an epoll set, kept from one wait to the
// next: a sending line waits once a character, and handing the kernel the
// same descriptors each time (ppoll) cost more than the wait itself. The set
// follows the descriptors asked for; when a line opens or closes one it is
// made anew, as a closed number may come back naming another file.
constexpr int MAX_WAIT_FDS = 16;
struct WaitSet {
    int epoll_fd = -1;
    bool unavailable = false;  // a kernel without epoll_pwait2: ppoll it is
    uint32_t lines_generation = 0;
    int fds[MAX_WAIT_FDS];
    short events[MAX_WAIT_FDS];  // POLLIN, or POLLOUT for a connection under way
    int count = 0;
};
WaitSet wait_set;

void wait_set_forget() {
    if (wait_set.epoll_fd >= 0) close(wait_set.epoll_fd);
    wait_set.epoll_fd = -1;
    wait_set.count = 0;
}

bool wait_set_has(int fd, short events) {
    for (int i = 0; i < wait_set.count; ++i)
        if (wait_set.fds[i] == fd && wait_set.events[i] == events) return true;
    return false;
}

// Brings the set to these descriptors; false when there is no set to use.
bool wait_set_follow(const pollfd* fds, int n) {
    if (wait_set.unavailable) return false;
    if (wait_set.epoll_fd >= 0 && wait_set.lines_generation != fd_lines_generation()) wait_set_forget();
    if (wait_set.epoll_fd < 0) {
        wait_set.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (wait_set.epoll_fd < 0) {
            wait_set.unavailable = true;
            return false;
        }
        wait_set.lines_generation = fd_lines_generation();
    }
    int kept = 0;
    for (int i = 0; i < wait_set.count; ++i) {
        bool wanted = false;
        for (int j = 0; j < n && !wanted; ++j)
            wanted = fds[j].fd == wait_set.fds[i] && fds[j].events == wait_set.events[i];
        if (wanted) {
            wait_set.events[kept] = wait_set.events[i];
            wait_set.fds[kept++] = wait_set.fds[i];
        } else {
            epoll_ctl(wait_set.epoll_fd, EPOLL_CTL_DEL, wait_set.fds[i], nullptr);
        }
    }
    wait_set.count = kept;
    for (int j = 0; j < n; ++j) {
        if (wait_set_has(fds[j].fd, fds[j].events)) continue;
        epoll_event ev{};
        ev.events = fds[j].events == POLLOUT ? EPOLLOUT : EPOLLIN;
        ev.data.fd = fds[j].fd;
        if (epoll_ctl(wait_set.epoll_fd, EPOLL_CTL_ADD, fds[j].fd, &ev) != 0 && errno != EEXIST) {
            // Not a descriptor epoll takes: this wait, and the next until
            // the set changes, go by ppoll.
            wait_set_forget();
            return false;
        }
        wait_set.events[wait_set.count] = fds[j].events;
        wait_set.fds[wait_set.count++] = fds[j].fd;
    }
    return true;
}

// Waits as ppoll would, on the kept set when there is one. The result and
// the revents are ppoll's.
int wait_for(pollfd* fds, int n, const timespec* ts) {
    if (wait_set_follow(fds, n)) {
        epoll_event events[MAX_WAIT_FDS];
        int r = epoll_pwait2(wait_set.epoll_fd, events, MAX_WAIT_FDS, ts, nullptr);
        if (r >= 0 || errno != ENOSYS) {
            for (int i = 0; i < r; ++i)
                for (int j = 0; j < n; ++j)
                    if (fds[j].fd == events[i].data.fd) fds[j].revents = short(events[i].events);
            return r;
        }
        wait_set_forget();
        wait_set.unavailable = true;
    }
    return ppoll(fds, nfds_t(n), ts, nullptr);
}

}  // namespace

void linux_waits_open() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    open_clock_set_fd();
}

void linux_wake_main() {
    if (wake_pipe[1] >= 0) {
        char b = 1;
        ssize_t w = write(wake_pipe[1], &b, 1);
        (void)w;
    }
}

void linux_drain_wakes() {
    char buf[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Blocks until deadline_us or until something that may end the wait turns
// up: a key, line data, a resize, a termination request.
void linux_block_until(int64_t deadline_us) {
    pollfd fds[MAX_WAIT_FDS];
    int n = 0;
    int input_fd = terminal_input_fd();
    if (input_fd >= 0) fds[n++] = {input_fd, POLLIN, 0};
    if (wake_pipe[0] >= 0) fds[n++] = {wake_pipe[0], POLLIN, 0};
    const int clock_slot = clock_set_fd >= 0 ? n : -1;
    if (clock_set_fd >= 0) fds[n++] = {clock_set_fd, POLLIN, 0};
    int dev[MAX_WAIT_FDS];
    int ndev = pc_collect_wake_fds(dev, MAX_WAIT_FDS - n);
    for (int i = 0; i < ndev && n < MAX_WAIT_FDS; ++i) {
        const int fd = dev[i] & ~PC_WAKE_WRITABLE;
        const short events = dev[i] & PC_WAKE_WRITABLE ? POLLOUT : POLLIN;
        bool listed = dev[i] < 0;
        for (int j = 0; j < n && !listed; ++j) listed = fds[j].fd == fd;
        if (!listed) fds[n++] = {fd, events, 0};
    }

    int64_t until = deadline_us;
    int64_t dev_event = pc_next_device_event_us();
    if (dev_event < until) until = dev_event;
    int64_t esc = terminal_input_deadline_us();
    if (esc < until) until = esc;
    int64_t span = until - host_monotonic_us();
    if (span < 0) span = 0;
    // Long waits are cut into slices; the callers loop until their deadline.
    if (span > 1000000) span = 1000000;
    timespec ts{time_t(span / 1000000), long(span % 1000000) * 1000};
    int r = wait_for(fds, n, &ts);
    if (r >= 0) fd_lines_polled(fds, n);
    if (r > 0) {
        if (clock_slot >= 0 && fds[clock_slot].revents) note_clock_set();
        linux_drain_wakes();
        // Keys typed during a pause go into the keyboard buffer as the
        // keyboard interrupt would put them, so the fd does not stay readable.
        terminal_poll_input();
    }
}

namespace {

// Drawing the picture costs a few hundred microseconds of terminal output,
// more than the two characters the UART holds at 57600 and 115200. While a
// line's next character is always due sooner than PRESENT_ROOM_US the
// picture waits for a moment with room, PRESENT_LONGEST_US at most, so that
// it costs no line time; a quiet line, or one at 38400 or slower, leaves
// room within a few looks.
constexpr int64_t PRESENT_ROOM_US = 200;
constexpr int64_t PRESENT_LONGEST_US = 250000;
constexpr int64_t PRESENT_LOOK_US = 1000;  // between looks for room
int64_t no_room_until_us = 0;

}  // namespace

void linux_present_paced(bool force) {
    const int64_t age = terminal_picture_age_us();
    if (!force && age < TERMINAL_FRAME_US) return;
    if (age < PRESENT_LONGEST_US) {
        const int64_t now = host_monotonic_us();
        if (now < no_room_until_us) return;
        if (pc_next_device_event_us() - now < PRESENT_ROOM_US) {
            no_room_until_us = now + PRESENT_LOOK_US;
            return;
        }
    }
    terminal_present(force);
}

namespace {

// Polls that found nothing. A program busy-waiting for a key or for the
// clock would keep a processor core at full load for minutes; once such
// polls have come back to back for a while, wait a little on the same things
// a pause waits for. A wait whose end is near (a character time on a line,
// or any device event) stays busy, so line pacing is never stretched.
int64_t last_idle_us = 0;
int64_t idle_run_start_us = 0;
constexpr int64_t IDLE_GAP_US = 2000;       // polls further apart start a new run
constexpr int64_t IDLE_RUN_BEFORE_WAIT_US = 20000;
constexpr int64_t IDLE_WAIT_US = 1000;
constexpr int64_t IDLE_MIN_SLEEP_US = 30;  // shorter waits spin: a sleep costs about this much

}  // namespace

bool linux_idle_rest(int64_t until_us) {
    int64_t now = host_monotonic_us();
    if (now - last_idle_us > IDLE_GAP_US) idle_run_start_us = now;
    last_idle_us = now;
    int64_t until = until_us;
    int64_t dev_event = pc_next_device_event_us();
    if (dev_event < until) until = dev_event;
    if (until_us != INT64_MAX) {
        // The poller knows when its condition changes (a character leaving
        // the UART): sleep until then, waking early for line input. The
        // holding register gives the program a whole character time to
        // hand over the next byte, so a late wake-up costs no line time.
        if (until - now > IDLE_MIN_SLEEP_US) {
            linux_present_paced(false);
            linux_block_until(until);
            last_idle_us = host_monotonic_us();
            return true;
        }
        sched_yield();
        last_idle_us = host_monotonic_us();
        return false;
    }
    // A short run of polls is a program looking once before it pauses (the
    // menus' idle passes): nothing to give back. A run that goes on gives
    // the processor up, and past IDLE_RUN_BEFORE_WAIT_US waits a little.
    if (now - idle_run_start_us < IDLE_RUN_BEFORE_WAIT_US || until - now < 2 * IDLE_WAIT_US) {
        if (now - idle_run_start_us >= IDLE_GAP_US) sched_yield();
        return false;
    }
    linux_present_paced(false);
    linux_block_until(now + IDLE_WAIT_US < until ? now + IDLE_WAIT_US : until);
    last_idle_us = host_monotonic_us();
    return true;
}
