// Servers the tests start as processes of their own on a loopback port
// (mosquitto, git daemon, sshd), and the bounded wait that every test of
// them polls with. A server counts as started only once the listening
// socket on its port is its own; it is stopped and reaped at the end, and
// SIGSTOP makes it one that accepts and never answers.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "port_support.h"

// Polls cond every 20 ms until it holds or the bound passes.
inline bool within(double seconds, const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends a child and waits for it: SIGTERM, then SIGKILL after 3 s (a ser2net
// that could not take its port ignores SIGTERM, an NC may be wedged).
inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    int port() const { return port_; }
    // Whether it listens on this port (its own or a further listener).
    bool owns(int port) const { return pid_ > 0 && listens_on(pid_, port); }
    void pause() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

protected:
    // Up to five tries, each on a new free port (on the same one when
    // same_port: a server started again, whose clients keep their address).
    // prepare(port) runs before the fork (a configuration naming the port),
    // run(port) in the child, which it must not leave but by exec or _exit.
    bool launch(const std::function<void(int)>& prepare, const std::function<void(int)>& run, bool same_port = false) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (port_ == 0 || (attempt > 0 && !same_port)) port_ = free_loopback_port();
            if (prepare) prepare(port_);
            pid_ = fork();
            if (pid_ == 0) {
                run(port_);
                _exit(127);
            }
            // Another server may have taken the port before this one bound it.
            if (within(10, [&] { return listens_on(pid_, port_) || exited(); }) && pid_ > 0) return true;
            stop();
        }
        return false;
    }
private:
    bool exited() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }
    int port_ = 0;
    pid_t pid_ = -1;
};
