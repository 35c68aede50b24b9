// The built station in tmux on a copy of the example workshop, publishing to
// a real mosquitto of the test's own, a simulated NC on a pty: the retained
// state after a transfer, and the last will when the station is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mqtt_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Wraps a string in single quotes for the shell. A quote inside closes the word, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. The result can be quoted again, as
// start_station does for commands within commands.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// TearDown also runs after a skip in SetUp, so an empty socket_ or dir_ and an nc_ of -1 mark what
// was never made.
class MqttE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        if (!have_mosquitto()) GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/veldar-mqtt-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::copy(fs::path(VELDAR_SOURCE_DIR) / "examples/shop", dir_ / "shop", fs::copy_options::recursive);
        fs::create_directories(dir_ / "received");
        socket_ = (dir_ / "tmux.sock").string();
    }
    void TearDown() override {
        if (!socket_.empty()) std::system(("tmux -S " + shell_word(socket_) + " kill-server >/dev/null 2>&1").c_str());
        // The test matters: kill with -1 would signal every process the user may signal.
        if (nc_ > 0) {
            kill(nc_, SIGTERM);
            int status = 0;
            waitpid(nc_, &status, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void start_nc() {
        fs::path link = dir_ / "ttyNC2";
        nc_ = fork();
        ASSERT_GE(nc_, 0);
        if (nc_ == 0) {
            std::freopen((dir_ / "ncsim.txt").c_str(), "w", stdout);
            execl(NCSIM_BINARY, "ncsim", "--pty", "--link", link.c_str(), "--baud", "9600", "--framing", "7E1",
                  "--out", (dir_ / "received").c_str(), "--idle-timeout", "120", "--parent-death",
                  static_cast<char*>(nullptr));
            // _exit leaves out the exit handlers and stdio buffers copied from the test process.
            _exit(127);
        }
        // The link is the sign that the pty is there; start_station hands its path over as COM2,
        // so start_nc comes first.
        ASSERT_TRUE(within(5, [&] { return fs::exists(link); })) << "ncsim made no pty";
    }
    void start_station(const std::string& broker) {
        fs::path ini = dir_ / "shop/veldar.ini";
        write_file(ini.string(), read_file(ini.string()) + "MQTT=" + broker + "\nSTATION=hall-2\n");
        // The inner sh writes its own process number and then execs the station, which keeps that
        // number, so station.pid names the station itself. The sleep holds the pane open after the
        // station ends, so its last screen can still be captured.
        std::string inner = "cd " + shell_word((dir_ / "shop").string()) +
                            " && VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM1=none VELDAR_COM3=none VELDAR_COM4=none"
                            " VELDAR_COM2=" + shell_word((dir_ / "ttyNC2").string()) + " sh -c " +
                            shell_word("echo $$ > ../station.pid; exec " + shell_word(VELDAR_BINARY)) + "; sleep 30";
        // A socket of its own and an empty configuration keep this server apart from the user's
        // tmux sessions.
        ASSERT_EQ(std::system(("tmux -S " + shell_word(socket_) + " -f /dev/null new-session -d -s station -x 80 -y 25 " +
                               shell_word(inner)).c_str()),
                  0);
    }
    std::string screen() const { return command_output("tmux -S " + shell_word(socket_) + " capture-pane -p -t station"); }
    bool shows(const std::string& text, double seconds = 10) const {
        return within(seconds, [&] { return screen().find(text) != std::string::npos; });
    }
    // k goes to the shell unquoted so that "Down Enter" splits into two keys. A failed ASSERT here
    // leaves only this function, not the test.
    void keys(const std::string& k) const {
        ASSERT_EQ(std::system(("tmux -S " + shell_word(socket_) + " send-keys -t station " + k).c_str()), 0);
    }
    pid_t station_pid() const { return pid_t(std::atoi(read_file((dir_ / "station.pid").string()).c_str())); }

    fs::path dir_;
    std::string socket_;
    pid_t nc_ = -1;
};

TEST_F(MqttE2eTest, transfer_state_then_the_last_will_when_killed) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port());
    ASSERT_TRUE(sub.ready());
    start_nc();
    start_station(broker.address());
    ASSERT_TRUE(shows("Transfer to which NC")) << screen();
    EXPECT_TRUE(sub.sees("veldar/hall-2/status", {"online"}));
    EXPECT_TRUE(sub.sees("veldar/hall-2/nc2/state", {"\"name\":\"MILL-B\"", "\"state\":\"idle\""}));
    keys("Down Enter");
    ASSERT_TRUE(shows("Part Number:")) << screen();
    // Subscribing came before the station started, so the short sending state is kept for saw()
    // even once a later one replaces it.
    keys("b r Down Enter");
    // Seen at work, then at rest with the outcome.
    EXPECT_TRUE(sub.saw("veldar/hall-2/nc2/state", {"\"state\":\"sending\"", "\"part\":\"BRACKET\""}, 20));
    // Idle alone would also match the state from before the transfer; the outcome tells them
    // apart.
    EXPECT_TRUE(sub.sees("veldar/hall-2/nc2/state", {"\"state\":\"idle\"", "\"outcome\":\"finished\""}, 30))
        << sub.latest("veldar/hall-2/nc2/state");
    ASSERT_TRUE(within(10, [&] { return !sub.messages("veldar/hall-2/events").empty(); }));
    EXPECT_NE(sub.messages("veldar/hall-2/events")[0].payload.find("\"part\":\"BRACKET\""), std::string::npos);
    ASSERT_TRUE(shows("Transfer to which NC", 20)) << screen();

    // Killed outright: the broker says offline for it, retained.
    pid_t pid = station_pid();
    // A pid of 0 would make kill signal the test's own process group.
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the offline message can only be the will the broker holds.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(sub.sees("veldar/hall-2/status", {"offline"}));
    // A subscriber that joins after the kill gets only what the broker retained.
    TestSubscriber late(broker.port());
    EXPECT_TRUE(late.sees("veldar/hall-2/status", {"offline"}));
    EXPECT_TRUE(late.sees("veldar/hall-2/nc2/state", {"\"outcome\":\"finished\""}));
}

}  // namespace
