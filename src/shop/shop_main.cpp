// veldar-shop: the shop page. `veldar-shop shop.ini` serves it;
// `veldar-shop adduser USERS NAME ROLE` adds or changes a user, the
// password read from standard input.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "shop/shop_broker.h"
#include "shop/shop_log.h"
#include "shop/shop_service.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: veldar-shop shop.ini\n       veldar-shop adduser USERS NAME viewer|programmer  (password on standard input)\n");
    return 2;
}

// The password from standard input: one line; typed at a terminal, not echoed.
std::string read_password() {
    bool tty = isatty(0);
    termios saved{};
    if (tty) {
        tcgetattr(0, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
        std::fprintf(stderr, "Password: ");
    }
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tty) {
        tcsetattr(0, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return password;
}

int add_user(int argc, char** argv) {
    if (argc != 5) return usage();
    std::string password = read_password();
    std::string why;
    bool ok = shop_add_user(argv[2], argv[3], argv[4], password, &why);
    explicit_bzero(password.data(), password.size());
    if (!ok) {
        std::fprintf(stderr, "veldar-shop: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s is a %s in %s\n", argv[3], argv[4], argv[2]);
    return 0;
}

int serve(const char* ini) {
    ShopContext ctx;
    std::string why;
    if (!load_shop_config(ini, &ctx.config, &why)) {
        std::fprintf(stderr, "veldar-shop: %s: %s\n", ini, why.c_str());
        return 1;
    }
    for (const std::string& w : ctx.config.warnings) shop_log("%s: %s", ini, w.c_str());
    struct stat st {};
    if (stat(ctx.config.users.c_str(), &st) != 0) {
        std::fprintf(stderr, "veldar-shop: USERS file %s missing; make it with veldar-shop adduser\n", ctx.config.users.c_str());
        return 1;
    }
    // The hashes are made to be slow to guess, not to be shown.
    if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH))
        shop_log("USERS file %s readable or writable by group or others", ctx.config.users.c_str());
    ctx.now_s = [] { return int64_t(time(nullptr)); };
    ctx.users = std::make_unique<ShopUsers>(ctx.config.users);
    ctx.vault = std::make_unique<ShopVault>(ctx.config);
    std::unique_ptr<httplib::Server> server = shop_make_server(ctx, &why);
    if (!server) {
        std::fprintf(stderr, "veldar-shop: %s\n", why.c_str());
        return 1;
    }
    if (!server->bind_to_port(ctx.config.host, ctx.config.port)) {
        std::fprintf(stderr, "veldar-shop: cannot listen on %s: %s\n", ctx.config.listen.c_str(), std::strerror(errno));
        return 1;
    }
    ShopBroker broker(ctx.config, &ctx.machines, [&ctx] { ctx.vault->poke(); });
    if (!broker.start(&why)) {
        std::fprintf(stderr, "veldar-shop: %s\n", why.c_str());
        return 1;
    }
    ctx.vault->start();

    // SIGTERM (systemd) and SIGINT end it in order; a thread waits for them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        shop_log("stopping on signal %d", sig);
        ctx.machines.wake_all();
        server->stop();
    });
    shop_log("veldar-shop listening on %s://%s", ctx.config.plain_http() ? "http" : "https", ctx.config.listen.c_str());
    server->listen_after_bind();
    // The server stopped by itself: let the stopper go too.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    broker.stop();
    ctx.vault->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "adduser") == 0) return add_user(argc, argv);
    if (argc != 2) return usage();
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before any thread starts, so that only the stopper takes them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return serve(argv[1]);
}
