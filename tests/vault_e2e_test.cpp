// The demo's shop for real: the built stations in tmux on the vault that
// tools/demo_vault.sh lays out (a central bare repository, two stations'
// clones, an office clone), MILL-A a simulated NC on a pty that punches an
// edited program. The punch reaches the office's pending list; accepted and
// released with veldar-vault, it reaches both stations' catalogues.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tmux_support.h"
#include "vault/git_commit.h"
#include "vault_support.h"

namespace {

namespace fs = std::filesystem;

class VaultE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
        if (!have_git()) GTEST_SKIP() << "git is not installed";
        socket_ = dir_ / "tmux.sock";
        const std::string build = fs::path(VELDAR_BINARY).parent_path().string();
        ASSERT_EQ(std::system(("DEMO_VAULTSYNC=1 " + shell_word(std::string(VELDAR_SOURCE_DIR) + "/tools/demo_vault.sh") +
                               " " + shell_word(build) + " " + shell_word(dir_.path()) + " --prepare >/dev/null")
                                  .c_str()),
                  0);
        vault_ = dir_ / "vault";
        for (const char* st : {"mill-a", "mill-b"}) {
            const std::string ini = vault_ + "/" + st + "/veldar.ini";
            write_file(ini, read_file(ini) + "RESTARTDELAY=1\nERRLEVEL=0\n");
        }
    }
    void TearDown() override {
        tmux_kill_server(socket_);
        stop_child(nc_);
        if (HasFailure())
            for (const char* st : {"mill-a", "mill-b"})
                std::fprintf(stderr, "%s log.txt:\n%s", st, read_file(vault_ + "/" + st + "/log.txt").c_str());
    }
    void start_nc(const std::string& punch) {
        const std::string link = dir_ / "ttyNC1";
        ASSERT_TRUE(start_ncsim_on_pty(&nc_, link, dir_.path(), dir_ / "ncsim.txt", {"--punch", punch, "--punch-after", "2"}))
            << "ncsim made no pty";
    }
    void start_station(const std::string& name, const std::string& com1) {
        const std::string inner = "cd " + shell_word(vault_ + "/" + name) +
                                  " && VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM2=none VELDAR_COM3=none VELDAR_COM4=none"
                                  " VELDAR_COM1=" + shell_word(com1) + " " + shell_word(VELDAR_BINARY) + "; sleep 30";
        if (started_)
            ASSERT_EQ(tmux(socket_, "new-window -d -t vault: -n " + name + " " + shell_word(inner)), 0);
        else
            ASSERT_EQ(tmux_new_session(socket_, "vault", 25, inner, name), 0);
        started_ = true;
    }
    std::string screen(const std::string& name) const {
        return tmux_screen(socket_, "vault:" + name);
    }
    void keys(const std::string& window, const std::string& k) const {
        ASSERT_EQ(tmux_keys(socket_, "vault:" + window, k), 0);
    }
    std::string office(const std::string& args) const {
        return command_output(std::string(VELDAR_VAULT_BINARY) + " -C " + shell_word(vault_ + "/office") +
                              " --author 'Ann Office <ann@shop>' " + args + " 2>&1");
    }

    TempDir dir_;
    std::string socket_, vault_;
    pid_t nc_ = -1;
    bool started_ = false;
};

TEST_F(VaultE2eTest, a_punch_from_mill_a_is_accepted_released_and_served_by_both_stations) {
    const std::string punched = std::string(VELDAR_SOURCE_DIR) + "/examples/shop/machine/o1011.nc";
    start_nc(punched);
    start_station("mill-a", dir_ / "ttyNC1");
    start_station("mill-b", "none");
    ASSERT_TRUE(within(20, [&] { return screen("mill-b").find("Transfer to which NC") != std::string::npos; }))
        << screen("mill-b");

    // The punch reaches the central repository on mill-a's import branch.
    const std::string central = vault_ + "/central.git";
    ASSERT_TRUE(within(60, [&] { return vault::resolve_commit(central, "refs/heads/received/mill-a") != ""; }))
        << screen("mill-a");
    const std::string pending = office("pending");
    ASSERT_NE(pending.find("  mill-a  nc1  MILL-A  "), std::string::npos) << pending;
    EXPECT_NE(pending.find("  O1011  -  new"), std::string::npos) << pending;
    const std::string id = pending.substr(0, 12);
    EXPECT_NE(office("accept " + id + " --as progs/mill/cover-edited.nc -m 'proven at MILL-A'").find("accepted"),
              std::string::npos);
    EXPECT_EQ(office("pending"), "");
    EXPECT_NE(office("release progs/mill/cover-edited.nc -m 'for both mills'").find("released"), std::string::npos);

    // Both stations take the release and list the part.
    for (const char* st : {"mill-a", "mill-b"}) {
        const std::string file = vault_ + "/" + st + "/vault/progs/mill/cover-edited.nc";
        EXPECT_TRUE(within(60, [&] { return file_exists(file) && read_file(file) == read_file(punched); })) << st;
        EXPECT_TRUE(within(30, [&] { return read_file(vault_ + "/" + st + "/parts.ini").find("COVER-PLATE-EDITED") != std::string::npos; }))
            << st;
    }
    // MILL-A gets the new program; its station's audit branch tells the office.
    ASSERT_TRUE(within(30, [&] { return screen("mill-a").find("Transfer to which NC") != std::string::npos; }))
        << screen("mill-a");
    keys("mill-a", "Enter");
    ASSERT_TRUE(within(10, [&] { return screen("mill-a").find("Part Number:") != std::string::npos; })) << screen("mill-a");
    keys("mill-a", "c o v e r - p l a t e - e Down Enter");
    ASSERT_TRUE(within(60, [&] { return screen("mill-a").find("Press any key") != std::string::npos; })) << screen("mill-a");
    keys("mill-a", "Enter");
    const std::string release = vault::resolve_commit(central, "release");
    ASSERT_TRUE(within(30, [&] {
        std::string audit;
        vault::read_blob(central, "audit/mill-a:audit.txt", &audit);
        // The send, not the reception of the same program before it.
        for (const std::string& line : vault::split_lines(audit))
            if (line.rfind("send\t", 0) == 0 && line.find("\tCOVER-PLATE-EDITED\t") != std::string::npos) return true;
        return false;
    }));
    const std::string history = office("history progs/mill/cover-edited.nc");
    EXPECT_NE(history.find("release  "), std::string::npos) << history;
    EXPECT_NE(history.find("for both mills"), std::string::npos) << history;
    std::string audit;
    vault::read_blob(central, "audit/mill-a:audit.txt", &audit);
    EXPECT_NE(history.find("  mill-a  nc1 MILL-A  revision " + release.substr(0, 12) + "  finished"), std::string::npos)
        << history << audit;
}

// make demo as a newcomer runs it, from a terminal: both stations on the
// demo's vault (MILL-A's four NCs played by ncsim), the office, and the
// shop page on the same vault and broker; all of it gone when it ends.
TEST(DemoE2e, make_demo_runs_both_stations_on_the_vault_and_the_shop_page_beside_them) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    if (!have_git()) GTEST_SKIP() << "git is not installed";
    if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    TempDir dir;
    const std::string build = fs::path(VELDAR_BINARY).parent_path().string();
    const std::string outer = dir / "outer.sock", demo = dir / "demo", vault = demo + "/vault";
    const std::string run = "DEMO_VAULTSYNC=1 " + shell_word(std::string(VELDAR_SOURCE_DIR) + "/tools/demo.sh") + " " +
                            shell_word(build) + " " + shell_word(demo) + "; sleep 60";
    ASSERT_EQ(tmux(outer, "-f /dev/null new-session -d -x 200 -y 60 " + shell_word(run)), 0);
    struct Cleanup {
        std::string outer, inner;
        ~Cleanup() {
            tmux_kill_server(inner);
            tmux_kill_server(outer);
        }
    } cleanup{outer, demo + "/tmux.sock"};
    const auto pane = [&] { return command_output("tmux -S " + shell_word(outer) + " capture-pane -p"); };
    const auto log_of = [&](const char* st) { return read_file(vault + "/" + st + "/log.txt"); };

    ASSERT_TRUE(within(60, [&] { return file_exists(demo + "/shop-page/login.txt"); })) << pane();
    ASSERT_TRUE(within(60, [&] {
        return log_of("mill-a").find("Vault: serving release of vault") != std::string::npos &&
               log_of("mill-b").find("Vault: serving release of vault") != std::string::npos;
    })) << pane();
    // The newcomer is told where the page is and how to log in.
    const std::string login = read_file(demo + "/shop-page/login.txt");
    EXPECT_TRUE(within(10, [&] { return pane().find("The shop page: " + login.substr(0, login.find('\n'))) != std::string::npos; })) << pane();
    EXPECT_NE(login.find("user demo  password "), std::string::npos) << login;
    // The page reads the demo's own vault, and both stations publish to its broker.
    EXPECT_NE(read_file(demo + "/shop-page/shop.ini").find("VAULTREMOTE=" + vault + "/central.git\n"), std::string::npos);
    for (const char* st : {"mill-a", "mill-b"})
        EXPECT_NE(read_file(vault + "/" + st + "/veldar.ini").find("MQTT=127.0.0.1:"), std::string::npos) << st;
    // MILL-A's punch reaches the central repository, where the office and the page see it.
    const std::string central = vault + "/central.git";
    ASSERT_TRUE(within(60, [&] { return vault::resolve_commit(central, "refs/heads/received/mill-a") != ""; }))
        << log_of("mill-a");
    const std::string pending = command_output(std::string(VELDAR_VAULT_BINARY) + " -C " + shell_word(vault + "/office") + " pending 2>&1");
    EXPECT_NE(pending.find("  mill-a  nc1  MILL-A  "), std::string::npos) << pending;
    EXPECT_TRUE(within(60, [&] { return read_file(demo + "/shop-page/shop.log").find("vault cloned from " + central) != std::string::npos; }))
        << read_file(demo + "/shop-page/shop.log");

    // The stations end: the demo stops what it started and says so.
    tmux_kill_server(demo + "/tmux.sock");
    ASSERT_TRUE(within(30, [&] { return pane().find("demo: the station ended") != std::string::npos; })) << pane();
    EXPECT_NE(pane().find("demo: the vault, the stations' clones and the office stay in " + vault), std::string::npos);
    const std::string port = login.substr(login.find("127.0.0.1:") + 10, login.find('/', login.find("127.0.0.1:")) - login.find("127.0.0.1:") - 10);
    EXPECT_TRUE(within(10, [&] {
        return command_output("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo open' 2>/dev/null").find("open") == std::string::npos;
    })) << "the shop page still listens on " << port;
}

}  // namespace
