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
#include "tmux_support.h"

namespace {

namespace fs = std::filesystem;

class MqttE2eTest : public WorkshopInTmuxTest {
protected:
    void SetUp() override {
        if (!have_mosquitto()) GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";
        WorkshopInTmuxTest::SetUp();
    }
    void start_nc() {
        fs::path link = dir_ / "ttyNC2";
        ASSERT_TRUE(start_ncsim(link, dir_ / "received", dir_ / "ncsim.txt")) << "ncsim made no pty";
    }
    void start_station(const std::string& broker) {
        fs::path ini = dir_ / "shop/veldar.ini";
        write_file(ini.string(), read_file(ini.string()) + "MQTT=" + broker + "\nSTATION=hall-2\n");
        std::string inner = "cd " + shell_word((dir_ / "shop").string()) +
                            " && VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM1=none VELDAR_COM3=none VELDAR_COM4=none"
                            " VELDAR_COM2=" + shell_word((dir_ / "ttyNC2").string()) + " sh -c " +
                            shell_word("echo $$ > ../station.pid; exec " + shell_word(VELDAR_BINARY)) + "; sleep 30";
        ASSERT_EQ(tmux_new_session(socket_, "station", 25, inner), 0);
    }
    pid_t station_pid() const { return pid_t(std::atoi(read_file((dir_ / "station.pid").string()).c_str())); }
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
