// The git child: pipes for its three standard streams, polled together so
// that a large output never blocks its writer, and a kill at the time limit.
#include "vault/git_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vault {

namespace {

// Monotonic time, so that setting the system clock neither shortens nor stretches a time limit.
long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Takes the first line that is neither empty nor a hint, from err or, when err is empty, from out.
// If no such line exists, the wording comes from status. The cut at 200 counts bytes, not
// characters.
std::string GitResult::reason() const {
    const std::string& from = err.empty() ? out : err;
    std::string line;
    for (const std::string& l : split_lines(from)) {
        // "hint:" lines explain, the reason comes before or after them.
        if (!l.empty() && l.rfind("hint:", 0) != 0) {
            line = l;
            break;
        }
    }
    if (line.empty()) line = status == -2 ? "timed out" : status == -1 ? "git could not be run" : "failed";
    if (line.size() > 200) line.resize(200);
    return line;
}

// Strips every '\n' and '\r' at the end, not just one, and leaves spaces alone: "abc\r\n\n" gives
// "abc".
std::string trimmed(const std::string& s) {
    size_t n = s.size();
    while (n && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    return s.substr(0, n);
}

// The separator ends a line rather than standing between two: "a\n\nb\n" gives "a", "" and "b",
// and an empty string gives no lines.
std::vector<std::string> split_lines(const std::string& s, char at) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < s.size()) {
        size_t to = s.find(at, from);
        if (to == std::string::npos) to = s.size();
        lines.push_back(s.substr(from, to - from));
        from = to + 1;
    }
    return lines;
}

// Here the separator stands between fields, so there is always one more field than separators:
// "a\t" gives "a" and "", and an empty string gives one empty field.
std::vector<std::string> split_fields(const std::string& s, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t to = s.find(at, from);
        parts.push_back(s.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

GitResult run_git(const GitCall& call) {
    GitResult r;
    std::vector<std::string> argv_s{"git"};
    if (!call.dir.empty()) {
        argv_s.push_back("-C");
        argv_s.push_back(call.dir);
    }
    argv_s.insert(argv_s.end(), call.args.begin(), call.args.end());
    // These pointers lead into the strings of argv_s, so that vector must not grow or change from
    // here until the spawn. The same holds for envp and env_s below.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment: ours, with the call's names replaced.
    std::vector<std::string> env_s;
    // An inherited entry is dropped only when the whole name matches: for GIT_DIR, "GIT_DIR=x"
    // goes but "GIT_DIRX=x" stays, because '=' must follow the name. Reading that character is
    // within bounds, as the entry has just matched up to it.
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (auto& [k, v] : call.env)
            if (std::strncmp(*e, k.c_str(), k.size()) == 0 && (*e)[k.size()] == '=') replaced = true;
        if (!replaced) env_s.push_back(*e);
    }
    for (auto& [k, v] : call.env) env_s.push_back(k + "=" + v);
    // Never a prompt on a terminal the station owns: no password is typed here.
    env_s.push_back("GIT_TERMINAL_PROMPT=0");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these ends out of other children started meanwhile by other threads; a
    // stray copy of a write end would hold back end of file. The copies dup2 makes on 0, 1 and 2
    // lack the flag, so the git child keeps those. A failure here returns with status still -1.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return r;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: no controlling terminal, so that ssh can never
    // ask about a host key or a password on the station's screen, and its
    // own process group, so that a time-out ends ssh and helpers with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Blocked and ignored signals pass on to a child. An empty mask and default handling give git
    // a normal start, whatever this process has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "git", &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here as well: while this process held out[1] or err[1] open,
    // reading would never reach end of file and the loop below would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        r.err = std::string("git could not be run: ") + std::strerror(rc);
        return r;
    }
    // With a blocking pipe, a large input could stop this process in write() while the child waits
    // for someone to drain its full output, and neither would go on.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // Closing at once gives a child that reads stdin an immediate end of file. From here on, -1
    // marks an end as closed, and the poll set leaves it out.
    if (call.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const long long deadline = call.timeout_ms > 0 ? monotonic_ms() + call.timeout_ms : 0;
    bool timed_out = false;
    int open_fds = 2;
    while (open_fds > 0 || in[1] >= 0) {
        pollfd p[3];
        int n = 0;
        if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) p[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
        // Without cancel or a deadline, poll waits until a pipe is ready. With cancel it wakes at
        // least every 100 ms to look at the flag, and a nearer deadline shortens that: 40 ms left
        // gives a wait of 40, 5000 ms left gives 100.
        int wait = call.cancel ? 100 : -1;
        if (call.cancel && call.cancel->load()) {
            timed_out = true;
            break;
        }
        if (deadline) {
            long long left = deadline - monotonic_ms();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            if (wait < 0 || left < wait) wait = int(left);
        }
        int got = poll(p, nfds_t(n), wait);
        // A signal only interrupts the wait; the next turn works out the time left afresh, so
        // interruptions don't extend the limit.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == in[1]) {
                // A pipe may take only part of the input, so written remembers where to go on. An
                // error other than EAGAIN counts the rest as done, which closes the pipe and lets
                // the loop end; the exit code then decides the result.
                ssize_t w = write(in[1], call.input.data() + written, call.input.size() - written);
                if (w > 0) written += size_t(w);
                if (w < 0 && errno != EAGAIN) written = call.input.size();
                if (written >= call.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            // poll has reported this end, so the read returns at once with data or, after the
            // child has closed its side, with 0. That 0 closes our end and counts it off in
            // open_fds.
            ssize_t got_n = read(p[i].fd, buf, sizeof buf);
            if (got_n > 0) {
                (p[i].fd == out[0] ? r.out : r.err).append(buf, size_t(got_n));
            } else if (got_n == 0 || errno != EAGAIN) {
                if (p[i].fd == out[0]) close(out[0]), out[0] = -1;
                else close(err[0]), err[0] = -1;
                --open_fds;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    // The negative pid addresses the whole process group, which the child leads because of
    // POSIX_SPAWN_SETSID. The kill has to come before waitpid: once the child is reaped, its
    // number may belong to another process.
    if (timed_out) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A cancel ends here too and also gives -2. Output read before the kill stays in out and err,
    // so "timed out" is filled in only when err is empty.
    if (timed_out) {
        r.status = -2;
        if (r.err.empty()) r.err = "timed out";
    } else {
        // A child ended by a signal has no exit code and gets -1, the same status as a git that
        // could not be started.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

GitResult git(const std::string& dir, std::vector<std::string> args) {
    GitCall c;
    c.dir = dir;
    c.args = std::move(args);
    return run_git(c);
}

}  // namespace vault
