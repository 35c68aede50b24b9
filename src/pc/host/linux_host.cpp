// The Linux host: real clock, terminal, speaker sinks, editor runs and the
// end of the process, with the terminal and the host lines always put back.
// Its waits are in linux_wait.cpp.
#include "pc/host/linux_host.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pc/host/host_clock.h"
#include "pc/host/host_disk.h"
#include "pc/host/host_lines.h"
#include "pc/host/linux_wait.h"
#include "pc/host/terminal.h"
#include "pc/host/tones.h"
#include "pc/pc.h"
#include "pc/serial_line.h"

namespace {

// Written by the signal handlers, read between the station's steps.
volatile sig_atomic_t end_signal = 0;
// The process is on its way out: no second round of restoring.
volatile sig_atomic_t ending = 0;  // the orderly end has begun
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
    linux_wake_main();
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
    linux_wake_main();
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

void linux_wait_until(int64_t deadline_us) {
    check_end();
    linux_present_paced(true);
    linux_block_until(deadline_us);
    check_end();
}

void linux_idle_poll(int64_t until_us) {
    check_end();
    if (linux_idle_rest(until_us)) check_end();
}

void linux_poll_input() {
    check_end();
    terminal_poll_input();
    check_end();
}

void linux_present(bool force) {
    check_end();
    linux_present_paced(force);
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
    linux_drain_wakes();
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

    linux_waits_open();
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
