// Runs the git command as a child process: an argv, never a shell, in a
// folder, with extra environment, input on stdin and a time limit. What it
// writes is captured. Used by the office tools and by the station's vault
// worker alike, so that SSH config, credential helpers and every URL kind
// work as the shop's own Git does.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace vault {

struct GitResult {
    int status = -1;         // exit code; -1 could not run, -2 timed out (killed)
    std::string out;
    std::string err;
    bool ok() const { return status == 0; }
    // The first line of err (or out), for a message: never more than a line.
    std::string reason() const;
};

struct GitCall {
    std::string dir;                                       // -C dir
    std::vector<std::string> args;                         // after "git -C dir"
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    std::string input;                                     // on stdin
    int timeout_ms = 0;                                    // 0: none
    const std::atomic<bool>* cancel = nullptr;             // set: the child is killed within 100 ms
};

GitResult run_git(const GitCall& call);
// Short form: git -C dir args..., no input, no limit.
GitResult git(const std::string& dir, std::vector<std::string> args);
// out without its last line end.
std::string trimmed(const std::string& s);
// Lines of s split at '\n' (or at NUL with nul set); the empty last one dropped.
std::vector<std::string> split_lines(const std::string& s, char at = '\n');
// Fields of s split at `at`, empty ones kept: "a\t\tb" gives three.
std::vector<std::string> split_fields(const std::string& s, char at);
// Dates as the office shows them, in the local time of the machine.
constexpr char DATE_FORMAT[] = "--date=format-local:%Y-%m-%d %H:%M:%S";

}  // namespace vault
