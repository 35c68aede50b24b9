// Real Git for the vault's tests: a central bare repository in a folder of
// the test's own, served by `git daemon` on a loopback port (stopped with
// SIGSTOP it is a server that accepts and never answers), or by an `sshd`
// of the test's own with a key made for it; a little git in the test's
// own hands to set up and read back what the office and stations did.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mqtt_support.h"
#include "port_support.h"
#include "server_support.h"
#include "test_support.h"
#include "vault/git_run.h"

inline bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// git -C dir args, its standard output; a failure fails the test.
inline std::string git_out(const std::string& dir, std::vector<std::string> args) {
    vault::GitCall c;
    c.dir = dir;
    c.args = args;
    c.env = {{"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "test@shop"},
             {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@shop"}};
    vault::GitResult r = vault::run_git(c);
    std::string all;
    for (auto& a : args) all += " " + a;
    EXPECT_EQ(r.status, 0) << "git -C " << dir << all << ": " << r.err;
    return r.out;
}

// A folder of the test's own, removed at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/veldar-vault-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The shop's library as a newcomer finds it: a bare central repository with
// main and release, both holding progs/bracket.nc; an office clone to work in.
inline void make_central(const std::string& central, const std::string& work,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    git_out("", {"init", "-q", "--bare", "-b", "main", central});
    git_out("", {"init", "-q", "-b", "main", work});
    for (auto& [path, bytes] : files) write_file(work + "/" + path, bytes);
    git_out(work, {"-c", "core.autocrlf=false", "add", "-A"});
    git_out(work, {"commit", "-q", "-m", "the shop's programs"});
    git_out(work, {"remote", "add", "origin", central});
    git_out(work, {"push", "-q", "origin", "main", "main:release"});
}

class GitDaemon : public LoopbackServer {
public:
    explicit GitDaemon(std::string base)
        : base_(std::move(base)), daemon_path_(vault::trimmed(vault::git("", {"--exec-path"}).out) + "/git-daemon") {}
    bool start(bool same_port = false) {
        return launch(nullptr,
                      [&](int on_port) {
                          std::freopen("/dev/null", "w", stdout);
                          std::freopen((base_ + "/daemon.log").c_str(), "a", stderr);
                          const std::string port = "--port=" + std::to_string(on_port);
                          const std::string base = "--base-path=" + base_;
                          // git-daemon itself, so that the process started is the one that
                          // listens; it starts its connections' children by name.
                          const std::string exec_dir = daemon_path_.substr(0, daemon_path_.rfind('/'));
                          setenv("PATH", (exec_dir + ":" + std::getenv("PATH")).c_str(), 1);
                          execl(daemon_path_.c_str(), "git-daemon", "--reuseaddr", "--export-all",
                                "--enable=receive-pack", "--listen=127.0.0.1", "--verbose", port.c_str(), base.c_str(),
                                base_.c_str(), static_cast<char*>(nullptr));
                      },
                      same_port);
    }
    // Again on the same port: the stations' URL stays.
    bool restart() { return start(true); }
    std::string url(const std::string& repo) const { return "git://127.0.0.1:" + std::to_string(port()) + "/" + repo; }

private:
    std::string base_;
    std::string daemon_path_;
};

// An sshd on loopback with a host key and a user key of its own; the
// client's ssh settings go to GIT_SSH_COMMAND, as a shop's would go to
// ~/.ssh/config.
class TestSshd : public LoopbackServer {
public:
    TestSshd() {
        // sshd refuses keys in folders others may write.
        chmod(dir_.path().c_str(), 0700);
    }
    ~TestSshd() { stop(); }  // before its folder goes
    static bool available() { return access("/usr/sbin/sshd", X_OK) == 0 && std::system("ssh -V 2>/dev/null") == 0; }
    bool start() {
        const std::string d = dir_.path();
        // sshd's privilege separation folder, which its service would make.
        mkdir("/run/sshd", 0755);
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " +
                         d + "/user_key && cp " + d + "/user_key.pub " + d + "/authorized_keys")
                            .c_str()) != 0)
            return false;
        if (launch(
                [&](int port) {
                    write_file(d + "/sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) +
                                                       "\nHostKey " + d + "/host_key\nAuthorizedKeysFile " + d +
                                                       "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                                                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                                       "PermitRootLogin prohibit-password\nLogLevel ERROR\n");
                },
                [&](int) {
                    std::freopen((d + "/sshd.log").c_str(), "a", stderr);
                    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(),
                          static_cast<char*>(nullptr));
                }))
            return true;
        ADD_FAILURE() << read_file(d + "/sshd.log");
        return false;
    }
    std::string ssh_command() const {
        return "ssh -i " + dir_.path() + "/user_key -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
               " -o UserKnownHostsFile=" + dir_.path() + "/known_hosts";
    }
    std::string url(const std::string& path) const {
        return "ssh://" + user() + "@127.0.0.1:" + std::to_string(port()) + path;
    }
    static std::string user() {
        const passwd* pw = getpwuid(getuid());
        return pw && pw->pw_name ? pw->pw_name : "root";
    }

private:
    TempDir dir_;
};
