// ser2net, the serial device server that the tests and the benchmarks put
// in front of a pty: started on a free loopback port in telnet/RFC 2217 (or
// raw) mode, counted as up once the listening socket is its own, and
// stopped, killed if it ignores SIGTERM.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "port_support.h"
#include "server_support.h"

constexpr const char* SER2NET = "/usr/sbin/ser2net";

// ser2net in telnet/RFC 2217 mode in front of a pty, on a free loopback port.
struct Ser2net {
    pid_t pid = -1;
    int port = 0;
    int held = -1;  // the port kept bound while the server is down
    std::string pidfile, logfile;
    // On a free port, or on this one (a server started again).
    // chardelay: ser2net's own pacing of what it writes to the device.
    bool start(const std::string& device, const char* accepter = "telnet(rfc2217),tcp", int on_port = 0,
               bool chardelay = false) {
        if (pidfile.empty()) {
            pidfile = temp_file("/tmp/veldar-ser2net-XXXXXX");
            logfile = temp_file("/tmp/veldar-ser2net-log-XXXXXX");
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = on_port ? on_port : free_loopback_port();
            std::string yaml = "connection: &c#  accepter: " + std::string(accepter) + ",127.0.0.1," +
                               std::to_string(port) + "#  connector: serialdev," + device +
                               ",9600n81,local#  options:#    chardelay: " +
                               (chardelay ? "true" : "false") + "#";
            if (held >= 0) close(held);
            held = -1;
            pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                int log = open(logfile.c_str(), O_WRONLY | O_TRUNC);
                dup2(null, 0);
                dup2(log, 1);
                dup2(log, 2);
                // -d: its messages on stderr, a port it could not take among them.
                execl(SER2NET, SER2NET, "-d", "-u", "-P", pidfile.c_str(), "-Y", yaml.c_str(), nullptr);
                _exit(127);
            }
            // Someone else may have taken the port meanwhile: up once the
            // listening socket is its own.
            for (int i = 0; i < 1000; ++i) {
                if (listens_on(pid, port)) return true;
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                if (log_text().find("Unable to startup network port") != std::string::npos) break;
                usleep(10000);
            }
            stop();
        }
        return false;
    }
    void stop() {
        stop_child(pid);
        pid = -1;
    }
    // Down, its port kept from anyone else until it starts again; a
    // connection to it is refused meanwhile, as to a server that is off.
    void stop_keeping_port() {
        stop();
        held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Ser2net() {
        stop();
        if (held >= 0) close(held);
        if (!pidfile.empty()) unlink(pidfile.c_str());
        if (!logfile.empty()) unlink(logfile.c_str());
    }
    std::string log_text() const {
        std::ifstream in(logfile);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string temp_file(std::string name) {
        int fd = mkstemp(name.data());
        if (fd >= 0) close(fd);
        return name;
    }
};
