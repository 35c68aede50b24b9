// Loopback ports for servers the tests start (mosquitto, ser2net). A port
// found free can be taken by anyone before the server binds it, tests of
// other suites on the same machine included, so a server counts as started
// only once the listening socket on its port is its own. And listeners of
// the test's own, standing in for servers: one that takes connections, one
// that has hung.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// A loopback port nobody holds right now.
inline int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Whether process pid listens on 127.0.0.1:port (or on any address at that
// port): the listening socket's inode from /proc/net/tcp, found among the
// process's open files.
inline bool listens_on(pid_t pid, int port) {
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    char loopback[16], any[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", unsigned(port));
    std::snprintf(any, sizeof any, "00000000:%04X", unsigned(port));
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && (local == loopback || local == any)) inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        char target[64];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (inodes.count(target)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// A socket listening on a free loopback port (its number in *port), or -1.
// receive_buffer: the accepted connections' SO_RCVBUF, 0 for the system's.
inline int listen_on_loopback(int backlog, int* port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A loopback listener standing in for a server; port 0 when none could be had.
struct LoopbackListener {
    int fd = -1;
    int port = 0;
    explicit LoopbackListener(int backlog = 1, int receive_buffer = 0) {
        fd = listen_on_loopback(backlog, &port, receive_buffer);
    }
    ~LoopbackListener() {
        if (fd >= 0) close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
};

// A device server that has hung: a listener with a backlog of one, filled
// by a connection nobody accepts, so that every further SYN is dropped and a
// connection to it stays under way. port 0 when it could not be made.
struct FullBacklogListener {
    LoopbackListener listening{0};
    int filler = -1;
    int port = 0;
    FullBacklogListener() {
        if (listening.fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(listening.port));
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{filler, POLLOUT, 0};
        if (poll(&p, 1, 2000) == 1) port = listening.port;
    }
    ~FullBacklogListener() {
        if (filler >= 0) close(filler);
    }
};
