// The Linux host: real clock, terminal, speaker sinks, editor runs and the
// end of the process, with the terminal and the host lines always put back.
#include "pc/host/linux_host.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/host_clock.h"
#include "pc/host/host_disk.h"
#include "pc/host/host_lines.h"
#include "pc/host/line_fd.h"
#include "pc/host/terminal.h"
#include "pc/host/tones.h"
#include "pc/pc.h"
#include "pc/serial_line.h"

namespace {

// Written by the signal handlers, read between the station's steps.
volatile sig_atomic_t end_signal = 0;
// The process is on its way out: no second round of restoring.
volatile sig_atomic_t ending = 0;  // the orderly end has begun
int wake_pipe[2] = {-1, -1};
// The editor's process group while it runs, else 0: ended with the station.
volatile sig_atomic_t editor_group = 0;
volatile sig_atomic_t editor_tty = -1;  // the terminal the editor was given

// What a handler can put back at once: no editor left behind, the terminal
// back in the station's hands and settings, the tty lines as found.
void emergency_restore(int editor_signal) {
    if (editor_group > 0) {
        kill(-pid_t(editor_group), editor_signal);
        if (editor_tty >= 0) {
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(editor_tty, getpgrp());
        }
    }
    terminal_emergency_restore();
    tty_lines_emergency_restore();
}

// After SIGTERM or SIGHUP the station gets this long to reach a host call
// and end in order; then the terminal is put back from the handler.
constexpr unsigned END_GRACE_SECONDS = 3;
// What the editor started gets this long after SIGTERM (well inside the
// grace above).
constexpr int EDITOR_GROUP_GRACE_MS = 1000;

void wake_main() {
    if (wake_pipe[1] >= 0) {
        char b = 1;
        ssize_t w = write(wake_pipe[1], &b, 1);
        (void)w;
    }
}

void on_end_signal(int sig) {
    // Closing a terminal can bring several hang-ups; once the orderly end
    // runs, let it finish putting the terminal and the lines back (the
    // alarm still ends a restore that hangs).
    if (ending) return;
    if (end_signal) {
        // A second request, or a station that never came back: end now.
        emergency_restore(SIGKILL);
        _exit(128 + end_signal);
    }
    end_signal = sig;
    alarm(END_GRACE_SECONDS);
    wake_main();
}

void on_alarm(int) {
    if (!end_signal) return;
    emergency_restore(SIGKILL);
    _exit(128 + end_signal);
}

// A fault (or abort) cannot wait for the station's next step: put back what
// can be put back from here, then die of the signal itself.
void on_fault_signal(int sig) {
    if (!ending) emergency_restore(SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_resize(int) {
    terminal_note_resize();
    wake_main();
}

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

void drain_wake_pipe() {
    char buf[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

void restore_everything() {
    tones_close();
    terminal_close();
    uart_close_all_lines();
}

[[noreturn]] void end_by_signal(int sig) {
    ending = 1;
    alarm(END_GRACE_SECONDS);
    // The transfers it ends are logged and audited first.
    pc_run_end_hook(sig);
    restore_everything();
    // Die of the signal itself, so whoever started the station sees why.
    std::fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Every call from the station passes here, so a termination request or a
// lost terminal ends the process between two steps of the station.
inline void check_end() {
    if (ending) return;
    if (end_signal) end_by_signal(end_signal);
    if (terminal_input_lost()) end_by_signal(SIGHUP);
}

// ---------------------------------------------------------------- clock

int64_t linux_now_us() {
    check_end();
    return host_monotonic_us();
}

int64_t linux_calendar_us() {
    check_end();
    return host_calendar_us();
}

void linux_local_time(int64_t us, struct tm* out) {
    time_t t = time_t(us / 1000000);
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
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

// Blocks until deadline_us or until something that may end the wait turns
// up: a key, line data, a resize, a termination request.
void block_until(int64_t deadline_us) {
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
        drain_wake_pipe();
        // Keys typed during a pause go into the keyboard buffer as the
        // keyboard interrupt would put them, so the fd does not stay readable.
        terminal_poll_input();
    }
    check_end();
}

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

void present(bool force) {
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

void linux_wait_until(int64_t deadline_us) {
    check_end();
    present(true);
    block_until(deadline_us);
}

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

void linux_idle_poll(int64_t until_us) {
    check_end();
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
            present(false);
            block_until(until);
        } else {
            sched_yield();
        }
        last_idle_us = host_monotonic_us();
        return;
    }
    // A short run of polls is a program looking once before it pauses (the
    // menus' idle passes): nothing to give back. A run that goes on gives
    // the processor up, and past IDLE_RUN_BEFORE_WAIT_US waits a little.
    if (now - idle_run_start_us < IDLE_RUN_BEFORE_WAIT_US || until - now < 2 * IDLE_WAIT_US) {
        if (now - idle_run_start_us >= IDLE_GAP_US) sched_yield();
        return;
    }
    present(false);
    block_until(now + IDLE_WAIT_US < until ? now + IDLE_WAIT_US : until);
    last_idle_us = host_monotonic_us();
}

void linux_poll_input() {
    check_end();
    terminal_poll_input();
    check_end();
}

void linux_present(bool force) {
    check_end();
    present(force);
}

void linux_tone(int freq) { tones_set(freq); }

// ---------------------------------------------------------------- editor

bool blank_text(const char* s) {
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t') return false;
    return true;
}

int linux_run_editor(const char* editor, const char* file) {
    check_end();
    // An empty editor line would make the shell run the file itself.
    if (!editor || !file || !*file || blank_text(editor)) return -1;
    std::string command = std::string(editor) + " \"$1\"";
    // A name starting with - or + would reach the editor as an option or a
    // command; ./ keeps it a file name.
    std::string arg = file;
    if (arg[0] == '-' || arg[0] == '+') arg = "./" + arg;

    tones_set(0);
    // The editor gets a process group of its own, and the terminal with it,
    // so that a station that ends can end the editor and all it started.
    const int tty_fd = terminal_input_fd();
    const bool job_control = tty_fd >= 0 && tcgetpgrp(tty_fd) == getpgrp();
    terminal_suspend();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (job_control) {
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(tty_fd, getpid());
        }
        signal(SIGTTOU, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command.c_str(), "veldar-edit", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid > 0) {
        setpgid(pid, pid);  // either side may come first
        editor_tty = job_control ? tty_fd : -1;
        editor_group = pid;
        if (job_control) {
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(tty_fd, pid);
            signal(SIGTTOU, SIG_DFL);
        }
        bool forwarded = false;
        for (;;) {
            // Asked to end while the editor runs: the editor and whatever it
            // started end first.
            if (end_signal && !forwarded) {
                kill(-pid, SIGTERM);
                forwarded = true;
            }
            pid_t r = waitpid(pid, &status, WUNTRACED);
            if (r == pid && WIFSTOPPED(status)) {
                // Stopped from the keyboard: nobody else would go on with it.
                kill(-pid, SIGCONT);
                continue;
            }
            if (r == pid) break;
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
        if (forwarded) {
            // The shell that ran the editor can be gone while the editor
            // itself goes on (one that ignores SIGTERM): what is left of the
            // group gets a moment, then is ended.
            for (int waited = 0; kill(-pid, 0) == 0 && waited < EDITOR_GROUP_GRACE_MS; waited += 20)
                poll(nullptr, 0, 20);
            kill(-pid, SIGKILL);
        }
        editor_group = 0;
        if (job_control) {
            // Back in the foreground; from the background that takes SIGTTOU ignored.
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(tty_fd, getpgrp());
            signal(SIGTTOU, SIG_DFL);
        }
    }
    drain_wake_pipe();
    terminal_resume();
    check_end();
    if (pid < 0 || status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- process end

[[noreturn]] void linux_exit(int code, const char* fatal_text) {
    if (ending) _exit(code);
    ending = 1;
    restore_everything();
    if (fatal_text && *fatal_text) std::fprintf(stderr, "VELDAR: FATAL: %s\n", fatal_text);
    std::fflush(nullptr);
    std::exit(code);
}

const PcHost LINUX_HOST = {
    "linux",          linux_now_us,     linux_calendar_us, linux_local_time, linux_wait_until,
    linux_idle_poll,  linux_poll_input, linux_present,     linux_tone,       linux_run_editor,
    linux_exit,       &HOST_DISK,
};

void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait for the editor must see the request
    sigaction(sig, &sa, nullptr);
}

// One station per working directory: two would share temp.tmp and
// parts.ini. The lock is held until the process ends, however it ends.
void lock_working_directory() {
    constexpr char LOCK_FILE[] = "veldar.lck";
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(LOCK_FILE, flags, 0644);
    if (fd < 0 && errno == ELOOP && unlink(LOCK_FILE) == 0) fd = open(LOCK_FILE, flags | O_EXCL, 0644);
    // A folder the station may not write to has nothing for two to share.
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    // The other station's files, its log included, are left as they are:
    // the reason goes to whoever started this one.
    if (held) linux_exit(1, "Another station runs in this directory (veldar.lck)");
}

[[noreturn]] void refuse_start(const char* what, const std::string& why) {
    tones_close();
    std::fprintf(stderr, "VELDAR: %s: %s\n", what, why.c_str());
    std::exit(2);
}

}  // namespace

const PcHost* linux_host() { return &LINUX_HOST; }

void linux_host_install() {
    std::setlocale(LC_ALL, "");
    // Deadline waits of a character time need the timer to be exact.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    lock_working_directory();

    std::string why;
    const char* sound = std::getenv("VELDAR_SOUND");
    if (!tones_open(sound, &why)) refuse_start((std::string("VELDAR_SOUND=") + (sound ? sound : "")).c_str(), why);

    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    open_clock_set_fd();
    // A lost TCP line must come back as an error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    set_handler(SIGTERM, on_end_signal);
    set_handler(SIGHUP, on_end_signal);
    set_handler(SIGINT, on_end_signal);
    set_handler(SIGQUIT, on_end_signal);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS}) set_handler(sig, on_fault_signal);
    set_handler(SIGALRM, on_alarm);
    // Installed before ncurses starts, so ncurses leaves SIGWINCH to us.
    set_handler(SIGWINCH, on_resize);

    const char* reason = nullptr;
    if (!terminal_open(&reason)) refuse_start("cannot use the terminal", reason ? reason : "");
    pc_install_host(&LINUX_HOST);
    pc_power_on();
    // Every wait here wakes for keys, line data and signals.
    pc_allow_rest(true);
    terminal_present(true);
}
