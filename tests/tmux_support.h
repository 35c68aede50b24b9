// What the end-to-end tests run the built programs in: a tmux server of
// the test's own (its socket in the test's folder, no configuration read),
// and ncsim as the NC on a pty. Every wait is bounded; the test ends the
// server and its NCs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server_support.h"
#include "test_support.h"

// s as one word of a shell command line.
inline std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// tmux -S socket args: its exit status.
inline int tmux(const std::string& socket, const std::string& args) {
    return std::system(("tmux -S " + shell_word(socket) + " " + args).c_str());
}
// A session of an 80-column terminal running the shell command line inner
// in its first window (named window, unless empty).
inline int tmux_new_session(const std::string& socket, const std::string& session, int rows, const std::string& inner,
                            const std::string& window = "") {
    return tmux(socket, "-f /dev/null new-session -d -s " + session + " -x 80 -y " + std::to_string(rows) +
                            (window.empty() ? "" : " -n " + window) + " " + shell_word(inner));
}
// What the pane of target shows, row by row.
inline std::string tmux_screen(const std::string& socket, const std::string& target) {
    return command_output("tmux -S " + shell_word(socket) + " capture-pane -p -t " + target);
}
inline int tmux_keys(const std::string& socket, const std::string& target, const std::string& keys) {
    return tmux(socket, "send-keys -t " + target + " " + keys);
}
inline void tmux_kill_server(const std::string& socket) { tmux(socket, "kill-server >/dev/null 2>&1"); }

// ncsim on a pty linked at link, at 9600 7E1, its programs written to out,
// what it prints to log (its errors too with errors_to_log), the options
// after the common ones. *pid is set for the end whatever happens; true once
// the link stands (within 5 s).
inline bool start_ncsim_on_pty(pid_t* pid, const std::string& link, const std::string& out, const std::string& log,
                               const std::vector<std::string>& options = {}, bool errors_to_log = false) {
    std::vector<std::string> args = {"ncsim", "--pty", "--link", link, "--baud", "9600", "--framing", "7E1",
                                     "--out", out, "--idle-timeout", "120", "--parent-death"};
    args.insert(args.end(), options.begin(), options.end());
    *pid = fork();
    if (*pid < 0) return false;
    if (*pid == 0) {
        std::freopen(log.c_str(), "w", stdout);
        if (errors_to_log) std::freopen(log.c_str(), "a", stderr);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(NCSIM_BINARY, argv.data());
        _exit(127);
    }
    return within(5, [&] { return std::filesystem::exists(link); });
}

// A copy of the example workshop in a folder of the test's own (shop/, and
// received/ for the NCs' programs), a tmux server whose socket is in it, and
// the NCs started; all ended and removed after the test.
class WorkshopInTmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/veldar-e2e-XXXXXX";
        char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        std::filesystem::copy(std::filesystem::path(VELDAR_SOURCE_DIR) / "examples/shop", dir_ / "shop",
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(dir_ / "received");
        // A server of our own, its socket in the test folder, so nothing is left behind.
        socket_ = (dir_ / "tmux.sock").string();
    }
    void TearDown() override {
        if (!socket_.empty()) tmux_kill_server(socket_);
        for (pid_t pid : ncs_) stop_child(pid);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // The station's window (session "station"): what it shows, whether it
    // comes to show text within the bound, keys typed into it.
    std::string screen() const { return tmux_screen(socket_, "station"); }
    bool shows(const std::string& text, double seconds = 10.0) const {
        return within(seconds, [&] { return screen().find(text) != std::string::npos; });
    }
    void keys(const std::string& k) const { ASSERT_EQ(tmux_keys(socket_, "station", k), 0); }
    // ncsim on a pty linked at link (see start_ncsim_on_pty), kept to be ended.
    bool start_ncsim(const std::string& link, const std::string& out, const std::string& log,
                     const std::vector<std::string>& options = {}, bool errors_to_log = false) {
        pid_t pid = -1;
        const bool linked = start_ncsim_on_pty(&pid, link, out, log, options, errors_to_log);
        if (pid > 0) ncs_.push_back(pid);
        return linked;
    }

    std::filesystem::path dir_;
    std::string socket_;
    std::vector<pid_t> ncs_;
};
