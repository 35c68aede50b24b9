// The git child process of the shop service.
#include "shop/shop_git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Runs git in a given folder, collecting its standard output in out and its error output for the
// reason. The child is spawned with both outputs on pipes, these are read together until both
// close or the time is up, and the child is then reaped; only exit code 0 counts as success. The
// call blocks its thread meanwhile and keeps nothing between calls.
extern char** environ;

bool shop_git(const std::string& dir, const std::vector<std::string>& args, std::string* out, std::string* why,
              int timeout_ms) {
    std::vector<std::string> argv = {"git", "-C", dir.empty() ? "." : dir};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into argv's strings, so argv must not change until the spawn is done.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other children; a stray write end there would hold
    // back the end of file. The copies made by dup2 below lose the flag, so git keeps its 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> env_text;
    // An inherited setting is left out, as with two entries of one name it is open which one
    // counts.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GIT_TERMINAL_PROMPT=", 20) != 0) env_text.push_back(*e);
    env_text.push_back("GIT_TERMINAL_PROMPT=0");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "git", &actions, nullptr, cargv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read would never report the end and each call would run
    // into the time limit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        *why = std::string("git could not run: ") + strerror(rc);
        return false;
    }
    std::string err;
    out->clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    // Both are watched at once: if only one were read, git could fill the other pipe and block.
    pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // Worked out anew each round, so output that trickles in cannot stretch the limit.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (poll(p, 2, left) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (p[k].fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n > 0) (k == 0 ? *out : err).append(buf, size_t(n));
            else if (n == 0 || errno != EINTR) {
                close(p[k].fd);
                // poll skips a negative descriptor, so the other pipe can go on alone.
                p[k].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& f : p)
        if (f.fd >= 0) close(f.fd);
    // Must come before waitpid, which would otherwise wait for a git that is still running.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        *why = "git timed out";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string first = err.substr(0, err.find('\n'));
        *why = first.empty() ? "git failed" : first;
        return false;
    }
    return true;
}
