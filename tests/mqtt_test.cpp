// The station's status on a real mosquitto broker: the whole station on the
// test host publishing through the real client, read back by a subscriber of
// the test's own. The station's clock is virtual and stands still while a
// step of the test waits for the broker, so nothing here depends on speed.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "mqtt_support.h"
#include "pc/host/mqtt_client.h"
#include "pc/host/test_line.h"
#include "status/status.h"
#include "status/status_mqtt.h"
#include "test_support.h"

namespace {

bool has(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

int count(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

const std::string STATE = "veldar/shop-a/nc1/state";
const std::string STATUS_TOPIC = "veldar/shop-a/status";
const std::string EVENTS = "veldar/shop-a/events";

class MqttTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        if (!have_mosquitto()) GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";
        pc_install_publisher(mqtt_publisher());
        mqtt_status_install();
        program_ = long_program();
        write_file("progs/bracket.nc", program_);
        write_file("paths.ini", ":1:progs\\*.nc\r\n");
        write_file("parts.ini", ":1:BRACKET\r\nprogs\\bracket.nc\r\n");
        nc_ = test_nc_attach(2);
    }
    void TearDown() override {
        status_stop();
        status_install_sink(nullptr);
        pc_install_publisher(nullptr);
        StationDirTest::TearDown();
    }
    void configure(const std::string& address, const std::string& more = "") {
        write_file("veldar.ini", "NC1NAME=MILL\r\nNC1COMM=2\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n"
                                 "STATION=shop-a\r\nMQTT=" + address + "\r\n" + more);
    }
    // The publisher's settings for a broker on this loopback port, as the
    // status would hand them over.
    static PublisherSettings publisher_settings(int port) {
        PublisherSettings s{};
        std::snprintf(s.host, sizeof s.host, "127.0.0.1");
        s.port = port;
        std::snprintf(s.client_id, sizeof s.client_id, "veldar-shop-a");
        std::snprintf(s.status_topic, sizeof s.status_topic, "%s", STATUS_TOPIC.c_str());
        std::snprintf(s.online, sizeof s.online, "online");
        std::snprintf(s.offline, sizeof s.offline, "offline");
        s.version = 311;
        return s;
    }
    // Waits until the publisher has said something holding part.
    static bool publisher_said(const std::string& part) {
        return within(15, [&] {
            int16_t warning = 0;
            char text[256];
            while (pc_publisher()->take_notice(&warning, text, sizeof text))
                if (std::string(text).find(part) != std::string::npos) return true;
            return false;
        });
    }
    // The settings loaded and the status configured, as at the station's start.
    void start_status(const std::string& address, const std::string& more = "") {
        configure(address, more);
        load_settings();
        status_configure();
    }
    void type(const std::vector<int>& keys) {
        for (int k : keys) test_host_type_key(k);
    }
    void send_bracket() { type({KEY_ENTER, KEY_ENTER}); }
    void quit() { type({KEY_PREFIX, KEY_F4}); }
    // A step of the operator's that lets the station log what its publisher said.
    void until_logged(const std::string& text) {
        test_host_script([text] {
            within(15, [&] {
                status_service();
                return log_texts().find(text) != std::string::npos;
            });
        });
    }
    // The NC holds the sending with XOFF after `at` characters; 3 s into the
    // hold, during() runs (the station's clock stands still meanwhile), then
    // XON. begun() runs 100 ms into the hold, the clock standing still too.
    void hold_at(size_t at, std::function<void()> during, std::function<void()> before = nullptr, size_t before_at = 0,
                 std::function<void()> begun = nullptr) {
        test_nc_on_receive(nc_, [=](TestNc* n, uint8_t, size_t index) {
            if (before && index == before_at) before();
            if (index != at) return;
            test_nc_send(n, {19});
            if (begun) test_host_at(test_host_now_ms() + 100, begun);
            test_host_at(test_host_now_ms() + 3000, [n, during] {
                during();
                test_nc_send(n, {17});
            });
        });
    }
    std::string program_;
    TestNc* nc_ = nullptr;
};

TEST(MqttTexts, state_and_event_objects) {
    NcStatus s{};
    s.state = NC_SENDING;
    s.outcome = -1;  // none yet
    std::strcpy(s.name, "MILL \"A\"\x8E");  // a quote, and Ä in code page 437
    s.comm = 2;
    std::strcpy(s.line, "/dev/ttyUSB0");
    std::strcpy(s.part, "BRACKET");
    s.bytes = 2000;
    s.total = 10000;
    s.started_us = 1000000;
    EXPECT_EQ(nc_state_json(s, 3000000),
              "{\"name\":\"MILL \\\"A\\\"Ä\",\"com\":2,\"line\":\"/dev/ttyUSB0\",\"state\":\"sending\","
              "\"part\":\"BRACKET\",\"bytes\":2000,\"total\":10000,\"rate\":1000,\"eta\":8,\"hold\":0,\"outcome\":\"\"}");
    // Held for 4 s so far, the longest hold before was 2 s.
    s.state = NC_HOLDING;
    s.hold_started_us = 5000000;
    s.longest_hold_us = 2000000;
    EXPECT_NE(nc_state_json(s, 9000000).find("\"state\":\"holding\",\"part\":\"BRACKET\",\"bytes\":2000,\"total\":10000,"
                                             "\"rate\":250,\"eta\":32,\"hold\":4,"),
              std::string::npos);
    // At rest: no rate or time left, the longest hold of the last transfer.
    s.state = NC_IDLE;
    s.outcome = AUDIT_LINE_LOST;
    std::string idle = nc_state_json(s, 9000000);
    EXPECT_NE(idle.find("\"rate\":0,\"eta\":0,\"hold\":2,\"outcome\":\"line lost\"}"), std::string::npos) << idle;
    // In the first second of a transfer no rate yet: the first bytes go into the UART at once.
    s.state = NC_SENDING;
    s.hold_started_us = 0;
    s.bytes = 2;
    EXPECT_NE(nc_state_json(s, 1000130).find("\"bytes\":2,\"total\":10000,\"rate\":0,\"eta\":0,"), std::string::npos)
        << nc_state_json(s, 1000130);
    EXPECT_NE(nc_state_json(s, 2000000).find("\"rate\":2,\"eta\":4999,"), std::string::npos) << nc_state_json(s, 2000000);
    // UTF-8 typed on Linux stays as it is; a control character is escaped.
    std::strcpy(s.name, "FR\xC3\x84S\x01");
    EXPECT_EQ(nc_state_json(s, 0).rfind("{\"name\":\"FR\xC3\x84S\\u0001\",", 0), 0u);
}

// A figure of a state's JSON object, -1 when it has none.
int64_t figure(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + key.size() + 3);
}

// Retained states through a transfer: online, sending, holding, and back to
// idle with the outcome; the event; offline after the quit.
TEST_F(MqttTest, retained_states_through_a_transfer) {
    TestBroker broker("allow_anonymous true\nlog_type all\n");
    ASSERT_TRUE(broker.start());
    TestSubscriber live(broker.port());
    ASSERT_TRUE(live.ready());
    configure(broker.address());

    std::string at_rest, sending, holding, off;
    test_host_script([&] {
        live.sees(STATE, {"\"state\":\"idle\""});
        at_rest = live.latest(STATE);
        live.sees("veldar/shop-a/nc2/state", {"\"state\":\"off\""});
        off = live.latest("veldar/shop-a/nc2/state");
    });
    hold_at(
        200,
        [&] {
            live.sees(STATE, {"\"state\":\"holding\""});
            holding = live.latest(STATE);
        },
        [&] {
            live.sees(STATE, {"\"state\":\"sending\""});
            sending = live.latest(STATE);
        },
        100);
    send_bracket();
    std::string finished, status_online;
    test_host_script([&] {
        live.sees(STATE, {"\"outcome\":\"finished\""});
        finished = live.latest(STATE);
        // A dashboard that comes now gets the retained picture.
        TestSubscriber late(broker.port());
        late.sees(STATE, {"\"outcome\":\"finished\""});
        late.sees(STATUS_TOPIC, {"online"});
        status_online = late.latest(STATUS_TOPIC);
        within(10, [&] { return !live.messages(EVENTS).empty(); });
    });
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_EQ(test_host_script_left(), 0u);

    EXPECT_NE(at_rest.find("{\"name\":\"MILL\",\"com\":2,\"line\":\"test:COM2\",\"state\":\"idle\",\"part\":\"\",\"bytes\":0"),
              std::string::npos)
        << at_rest;
    EXPECT_NE(off.find("\"state\":\"off\""), std::string::npos) << off;
    EXPECT_NE(sending.find("\"part\":\"BRACKET\""), std::string::npos) << sending;
    // The characters of the program sent, the 3 s hold; the total is what
    // the NC receives (LF line ends, the closing '%'), so the end reads 100 %.
    std::string sent = sent_for(program_);
    EXPECT_NE(sending.find("\"total\":" + std::to_string(sent.size())), std::string::npos) << sending;
    EXPECT_NE(holding.find("\"state\":\"holding\""), std::string::npos) << holding;
    EXPECT_EQ(figure(finished, "bytes"), figure(finished, "total")) << finished;
    EXPECT_NE(finished.find("\"state\":\"idle\",\"part\":\"BRACKET\",\"bytes\":" + std::to_string(sent.size())),
              std::string::npos)
        << finished;
    EXPECT_NE(finished.find("\"hold\":3,\"outcome\":\"finished\""), std::string::npos) << finished;
    EXPECT_EQ(status_online, "online");

    auto events = live.messages(EVENTS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].retained);
    // The audit record's own JSON, SHA-256 of the file as stored included.
    const std::string& event = events[0].payload;
    EXPECT_EQ(event.rfind("{\"kind\":\"send\",\"start\":\"2026-03-02 10:15:", 0), 0u) << event;
    EXPECT_NE(event.find("\"nc\":1,\"nc_name\":\"MILL\",\"com\":2,\"part\":\"BRACKET\",\"file\":\"progs\\\\bracket.nc\","
                         "\"size\":" + std::to_string(program_.size()) + ",\"sha256\":\""),
              std::string::npos)
        << event;
    EXPECT_NE(event.find("\"bytes\":" + std::to_string(sent.size()) + ",\"xoffs\":1,\"longest_hold_ms\":3"),
              std::string::npos)
        << event;
    EXPECT_NE(event.find("\"outcome\":\"finished\"}"), std::string::npos) << event;
    EXPECT_EQ(test_nc_received_text(nc_), sent);

    // The quit says offline, retained.
    TestSubscriber after(broker.port());
    EXPECT_TRUE(after.sees(STATUS_TOPIC, {"offline"}));
    EXPECT_TRUE(has(logged("STATUS"), "MQTT broker " + broker.address() + " connected"));
    // The station only ever published: nothing the broker carries can reach it.
    std::string broker_log = read_file(broker.dir() + "/mosquitto.log");
    EXPECT_NE(broker_log.find("Received PUBLISH from veldar-shop-a"), std::string::npos) << broker_log;
    EXPECT_NE(broker_log.find("Received SUBSCRIBE from "), std::string::npos) << broker_log;
    EXPECT_EQ(broker_log.find("Received SUBSCRIBE from veldar-shop-a"), std::string::npos) << broker_log;
}

// A transfer in the background, the station back at its menu meanwhile:
// the same states with their figures, the hold's length growing while the
// NC holds, and the outcome at the end.
TEST_F(MqttTest, background_transfer_states_with_their_figures) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber live(broker.port());
    ASSERT_TRUE(live.ready());
    configure(broker.address(), "NC1BACKGROUND=1\r\n");
    std::string holding, held, held_longer;
    hold_at(
        1500,
        [&] {
            live.sees(STATE, {"\"state\":\"holding\""});
            held = live.latest(STATE);
            // The station stands still in the hold; its length goes on growing.
            within(10, [&] { return figure(live.latest(STATE), "hold") > figure(held, "hold"); });
            held_longer = live.latest(STATE);
        },
        nullptr, 0,
        // The figures as the hold begins: the station's clock runs far ahead
        // of the real one, and the rate falls with every second of the hold.
        [&] {
            live.sees(STATE, {"\"state\":\"holding\""});
            holding = live.latest(STATE);
        });
    send_bracket();
    test_host_wait_ms(30000);
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    const std::string sent = sent_for(program_);
    EXPECT_EQ(test_nc_received_text(nc_), sent);

    EXPECT_NE(holding.find("\"state\":\"holding\",\"part\":\"BRACKET\""), std::string::npos) << holding;
    EXPECT_EQ(figure(holding, "total"), int64_t(sent.size())) << holding;
    // 9600 baud 7E1 (960 characters a second), minus the start.
    EXPECT_GE(figure(holding, "bytes"), 1495) << holding;
    // The rate is the average since the start, the hold so far included: at
    // most the line's, and no less than the bytes over the time they took
    // plus the hold (whole seconds, so up to one more).
    const double rate = double(figure(holding, "rate"));
    EXPECT_LE(rate, 960) << holding;
    EXPECT_GE(rate * (figure(holding, "bytes") / 960.0 + double(figure(holding, "hold")) + 1.5), double(figure(holding, "bytes")))
        << holding;
    EXPECT_GT(figure(holding, "eta"), 0) << holding;
    EXPECT_NE(held_longer.find("\"state\":\"holding\""), std::string::npos) << held_longer;
    EXPECT_GT(figure(held_longer, "hold"), figure(held, "hold")) << held << held_longer;
    ASSERT_TRUE(live.sees(STATE, {"\"outcome\":\"finished\""}));
    std::string finished = live.latest(STATE);
    EXPECT_NE(finished.find("\"state\":\"idle\",\"part\":\"BRACKET\""), std::string::npos) << finished;
    EXPECT_EQ(figure(finished, "bytes"), int64_t(sent.size())) << finished;
    EXPECT_EQ(figure(finished, "total"), int64_t(sent.size())) << finished;
    // The longest hold, as the audit record has it.
    within(10, [&] { return !live.messages(EVENTS).empty(); });
    ASSERT_EQ(live.messages(EVENTS).size(), 1u);
    EXPECT_EQ(figure(finished, "hold"), figure(live.messages(EVENTS)[0].payload, "longest_hold_ms") / 1000) << finished;
    EXPECT_GE(figure(finished, "hold"), 2) << finished;
    // Sending came before holding, with the part and its size.
    bool sending_seen = false;
    for (const auto& m : live.messages(STATE)) {
        if (m.payload.find("\"state\":\"holding\"") != std::string::npos) break;
        sending_seen = sending_seen || (m.payload.find("\"state\":\"sending\",\"part\":\"BRACKET\"") != std::string::npos &&
                                        figure(m.payload, "total") == int64_t(sent.size()));
    }
    EXPECT_TRUE(sending_seen);
    EXPECT_NE(live.messages(EVENTS)[0].payload.find("\"kind\":\"send\""), std::string::npos);
    EXPECT_NE(live.messages(EVENTS)[0].payload.find("\"outcome\":\"finished\"}"), std::string::npos);
}

// A background transfer of two programs that waits for the operator's key
// between them, and nobody answers: waiting, then timed out.
TEST_F(MqttTest, background_prompt_waits_then_times_out) {
    write_file("progs/bracket.nc", "%\r\nO1001 (BRACKET)\r\nG1 X1\r\nM30\r\nO1002\r\nG1 X2\r\nM30\r\n%\r\n");
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber live(broker.port());
    ASSERT_TRUE(live.ready());
    configure(broker.address(), "NC1BACKGROUND=1\r\nNC1TRANSFERMODE=1\r\nKEYTIMEOUT=20\r\n");
    std::string waiting;
    test_host_at(5000, [&] {
        live.sees(STATE, {"\"state\":\"waiting\""});
        waiting = live.latest(STATE);
    });
    send_bracket();
    test_host_wait_ms(40000);
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_NE(waiting.find("\"state\":\"waiting\",\"part\":\"BRACKET\""), std::string::npos) << waiting;
    EXPECT_GT(figure(waiting, "bytes"), 0) << waiting;
    EXPECT_TRUE(live.sees(STATE, {"\"state\":\"idle\"", "\"outcome\":\"timed out\""})) << live.latest(STATE);
    EXPECT_TRUE(live.saw(EVENTS, {"\"part\":\"BRACKET\"", "\"outcome\":\"timed out\""}));
}

// The broker goes away mid-transfer and comes back empty while the NC holds:
// the transfer goes on unharmed, and the new broker gets the states again.
TEST_F(MqttTest, broker_stopped_and_restarted_mid_transfer) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    configure(broker.address());
    std::string holding_after_restart;
    test_host_script([&] {
        TestSubscriber s(broker.port());
        s.sees(STATE, {"\"state\":\"idle\""});
    });
    hold_at(
        300,
        [&] {
            ASSERT_TRUE(broker.restart_on_same_port());
            TestSubscriber fresh(broker.port());
            fresh.sees(STATE, {"\"state\":\"holding\""}, 60);
            holding_after_restart = fresh.latest(STATE);
        },
        [&] { broker.stop(); }, 100);
    send_bracket();
    std::string after;
    test_host_script([&] {
        TestSubscriber fresh(broker.port());
        fresh.sees(STATE, {"\"outcome\":\"finished\""});
        after = fresh.latest(STATE);
    });
    quit();
    EXPECT_EQ(run_main_cycle(), 0);

    EXPECT_EQ(test_nc_received_text(nc_), sent_for(program_));
    EXPECT_NE(holding_after_restart.find("\"state\":\"holding\",\"part\":\"BRACKET\""), std::string::npos)
        << holding_after_restart;
    EXPECT_NE(after.find("\"state\":\"idle\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"outcome\":\"finished\""), std::string::npos) << after;
    // The loss is warned once, the return noted.
    EXPECT_EQ(count(logged("WARNING"), "MQTT broker " + broker.address() + " not reachable"), 1) << log_texts();
    EXPECT_GE(count(logged("STATUS"), "MQTT broker " + broker.address() + " connected"), 2) << log_texts();
}

// A login the broker turns down: one clear warning, never the password, and
// the station goes on; the right login gets through. In MQTT 3.1.1 and 5.
TEST_F(MqttTest, login_from_a_file) {
    struct Case {
        const char* password;
        const char* version;
        bool accepted;
        const char* reason;
        std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    } cases[] = {
        {"s3cret-pw", "311", true, ""},
        {"wrong-pw", "311", false, "Connection Refused: not authorised."},
        {"s3cret-pw", "5", true, ""},
        {"wrong-pw", "5", false, "Not authorized"},
        // Readable by others: used, and warned.
        {"s3cret-pw", "311", true, "", std::filesystem::perms::owner_read | std::filesystem::perms::group_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " " + c.version);
        std::filesystem::remove("log.txt");
        TestBroker with_file;
        std::string passwords = with_file.dir() + "/passwords";
        ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " veldar s3cret-pw >/dev/null 2>&1").c_str()), 0);
        with_file.set_extra("allow_anonymous false\npassword_file " + passwords + "\n");
        ASSERT_TRUE(with_file.start());
        write_file("login.txt", std::string("veldar\n") + c.password + "\n");
        std::filesystem::permissions("login.txt", c.mode);
        configure(with_file.address(), std::string("MQTTLOGIN=login.txt\r\nMQTTVERSION=") + c.version + "\r\n");
        until_logged(c.accepted ? "connected" : "refused");
        send_bracket();
        quit();
        EXPECT_EQ(run_main_cycle(), 0);
        EXPECT_EQ(test_nc_received_text(nc_), sent_for(program_));
        test_nc_clear_received(nc_);
        std::string log = read_file("log.txt");
        EXPECT_EQ(log.find(c.password), std::string::npos) << "the password reached the log";
        if (c.accepted) {
            EXPECT_TRUE(has(logged("STATUS"), "MQTT broker " + with_file.address() + " connected")) << log;
            bool private_file = (c.mode & (std::filesystem::perms::group_read | std::filesystem::perms::others_read)) ==
                                std::filesystem::perms::none;
            EXPECT_EQ(logged("WARNING"), private_file ? std::vector<std::string>{}
                                                      : std::vector<std::string>{
                                                            "MQTT login file readable by group or others: login.txt"});
        } else {
            EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"MQTT broker " + with_file.address() +
                                                                  " refused the connection: " + c.reason});
        }
        status_stop();
        reset_station_state();
    }
}

// A broker that stalls: the station goes on at once, the queue keeps the
// newest events and drops the oldest, and says how many it dropped.
TEST_F(MqttTest, a_stalled_broker_keeps_the_newest_events) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port());
    ASSERT_TRUE(sub.ready());
    start_status(broker.address());
    ASSERT_TRUE(sub.sees(STATUS_TOPIC, {"online"}));
    broker.pause();
    const int sent = 250;
    char part[16];
    for (int i = 1; i <= sent; ++i) {
        AuditRecord r{};
        r.nc = 1;
        std::snprintf(r.part, sizeof r.part, "P%04d", i);
        status_transfer_begun(r);
        status_transfer_ended(r);
    }
    broker.resume();
    ASSERT_TRUE(within(15, [&] {
        status_service();
        return has(logged("WARNING"), "events dropped");
    })) << log_texts();
    ASSERT_TRUE(sub.saw(EVENTS, {"\"part\":\"P0250\""}));
    std::string warning = logged("WARNING").back();
    int dropped = std::atoi(warning.substr(warning.find(": ") + 2).c_str());
    EXPECT_EQ(warning, "MQTT broker " + broker.address() + " too slow or away: " + std::to_string(dropped) + " events dropped");
    EXPECT_GT(dropped, 0);
    auto events = sub.messages(EVENTS);
    EXPECT_EQ(int(events.size()), sent - dropped);
    // The newest are all there, in order.
    for (int k = 0; k < 200; ++k) {
        std::snprintf(part, sizeof part, "P%04d", sent - 199 + k);
        EXPECT_NE(events[events.size() - 200 + size_t(k)].payload.find(part), std::string::npos) << part;
    }
}

// The broker's certificates in its folder (ca.pem signed the server's,
// other.pem did not) and a TLS listener beside its plain one; the TLS port.
int start_tls_broker(TestBroker& broker) {
    const std::string d = broker.dir();
    const std::string make_certs =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=shop-ca"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.txt"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.txt && chmod 644 *";
    if (std::system(("(" + make_certs + ") >/dev/null 2>&1").c_str()) != 0) return 0;
    const int tls_port = free_loopback_port();
    broker.set_extra("allow_anonymous true\nlistener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + d +
                     "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d + "/server.key\n");
    if (!broker.start() || !within(10, [&] { return broker.owns(tls_port); })) return 0;
    return tls_port;
}

// TLS with the broker's CA: published; with a CA that did not sign the
// broker's certificate: warned, nothing goes out in the clear.
TEST_F(MqttTest, tls_with_a_ca_file) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    TestBroker broker;
    const std::string d = broker.dir();
    const int tls_port = start_tls_broker(broker);
    ASSERT_NE(tls_port, 0);
    TestSubscriber plain(broker.port());
    ASSERT_TRUE(plain.ready());
    struct Case {
        const char* ca;
        bool published;
    } cases[] = {{"ca.pem", true}, {"other.pem", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca);
        std::filesystem::remove("log.txt");
        plain.forget();
        std::filesystem::copy_file(d + "/" + c.ca, "broker-ca.pem", std::filesystem::copy_options::overwrite_existing);
        configure("127.0.0.1:" + std::to_string(tls_port), "MQTTCAFILE=broker-ca.pem\r\n");
        until_logged(c.published ? "connected" : "not reachable");
        quit();
        EXPECT_EQ(run_main_cycle(), 0);
        if (c.published) {
            EXPECT_TRUE(plain.saw(STATUS_TOPIC, {"online"}));
            EXPECT_TRUE(plain.saw(STATE, {"\"state\":\"idle\""}));
        } else {
            EXPECT_TRUE(has(logged("WARNING"), "MQTT broker 127.0.0.1:" + std::to_string(tls_port) + " not reachable: "))
                << log_texts();
            EXPECT_TRUE(plain.messages(STATE).empty());
        }
        reset_station_state();
    }
}

// A client that could not be set up (its CA file gone) has ended; the same
// settings once the file is mended start a new one, which connects.
TEST_F(MqttTest, a_restart_with_a_mended_ca_file_tries_again) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    TestBroker broker;
    const int tls_port = start_tls_broker(broker);
    ASSERT_NE(tls_port, 0);
    TestSubscriber plain(broker.port());
    ASSERT_TRUE(plain.ready());
    const std::string ca = std::filesystem::absolute("broker-ca.pem").string();
    PublisherSettings s = publisher_settings(tls_port);
    std::snprintf(s.cafile, sizeof s.cafile, "%s", ca.c_str());
    const PcPublisher* publisher = pc_publisher();
    auto said = [&](const std::string& part) { return publisher_said(part); };
    ASSERT_EQ(publisher->start(&s), 1);
    EXPECT_TRUE(said("MQTT TLS not usable with " + ca));
    std::filesystem::copy_file(broker.dir() + "/ca.pem", ca);
    ASSERT_EQ(publisher->start(&s), 1);
    EXPECT_TRUE(said("connected"));
    EXPECT_TRUE(plain.sees(STATUS_TOPIC, {"online"}));
    publisher->stop();
}

// The payload is made outside the client's lock: while a render is under
// way on the client's thread, the station hands over a picture and a
// message without waiting for it.
std::atomic<bool> render_begun{false}, station_went_on{false}, render_waited_out{false};
int slow_render(const void*, int64_t, char* out, int size) {
    render_begun = true;
    render_waited_out = !within(10, [] { return station_went_on.load(); });
    return std::snprintf(out, size_t(size), "{\"slow\":1}");
}
int quick_render(const void*, int64_t, char* out, int size) { return std::snprintf(out, size_t(size), "{}"); }

TEST_F(MqttTest, a_payload_is_made_while_the_station_hands_over_more) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port());
    ASSERT_TRUE(sub.ready());
    PublisherSettings s = publisher_settings(broker.port());
    const PcPublisher* publisher = pc_publisher();
    ASSERT_EQ(publisher->start(&s), 1);
    ASSERT_TRUE(publisher_said("connected"));
    const char picture[8] = {};
    publisher->retain(0, STATE.c_str(), picture, sizeof picture, slow_render, PUBLISH_NOW);
    ASSERT_TRUE(within(15, [] { return render_begun.load(); }));
    publisher->retain(1, "veldar/shop-a/nc2/state", picture, sizeof picture, quick_render, PUBLISH_NOW);
    publisher->queue(EVENTS.c_str(), "{\"kind\":\"send\"}");
    station_went_on = true;
    EXPECT_TRUE(sub.sees(STATE, {"\"slow\":1"}));
    EXPECT_FALSE(render_waited_out) << "the station's hand-over waited for the render";
    EXPECT_TRUE(sub.saw(EVENTS, {"\"kind\":\"send\""}));
    publisher->stop();
}

// A line service on the NC: listening, receiving with the bytes stored so
// far, listening again when the program is in.
TEST_F(MqttTest, receptions_show_as_listening_and_receiving) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber live(broker.port());
    ASSERT_TRUE(live.ready());
    configure(broker.address(), "NC1RECEIVE=1\r\n");
    std::string program = "%\nO2002 (PUNCHED)\n";
    for (int i = 0; i < 200; ++i) program += "G1 X" + std::to_string(i) + ".0 Y1.5 F300\n";
    program += "M30\n%";
    std::string listening, receiving, again;
    test_host_at(500, [&] {
        live.sees(STATE, {"\"state\":\"listening\""});
        listening = live.latest(STATE);
    });
    test_host_at(1000, [&] { test_nc_punch(nc_, std::vector<uint8_t>(program.begin(), program.end()), 0); });
    test_host_at(3500, [&] {
        live.sees(STATE, {"\"state\":\"receiving\""});
        receiving = live.latest(STATE);
    });
    test_host_at(12000, [&] {
        live.sees(STATE, {"\"state\":\"listening\""});
        again = live.latest(STATE);
    });
    test_host_wait_ms(15000);
    quit();
    EXPECT_EQ(run_main_cycle(), 0);
    EXPECT_NE(listening.find("\"state\":\"listening\""), std::string::npos) << listening;
    EXPECT_NE(receiving.find("\"state\":\"receiving\""), std::string::npos) << receiving;
    EXPECT_EQ(receiving.find("\"bytes\":0,"), std::string::npos) << receiving;
    EXPECT_NE(again.find("\"state\":\"listening\",\"part\":\"PUNCHED\""), std::string::npos) << again;
    EXPECT_TRUE(file_exists("received/nc1/o2002.nc"));
    // The reception's audit record is an event too.
    EXPECT_TRUE(live.saw(EVENTS, {"\"kind\":\"receive\"", "\"part\":\"PUNCHED\"", "\"outcome\":\"finished\""}));
}

// Settings that cannot work: a clear warning at the load, nothing published,
// and the transfer as always.
TEST_F(MqttTest, unusable_settings_are_warned) {
    struct Case {
        const char* lines;
        const char* warning;
    } cases[] = {
        {"MQTT=broker.local\r\n", "MQTT setting is not host:port: broker.local"},
        {"MQTT=:1883\r\n", "MQTT setting is not host:port: :1883"},
        {"MQTT=127.0.0.1:99999\r\n", "MQTT setting is not host:port: 127.0.0.1:99999"},
        {"MQTT=127.0.0.1:1883\r\nSTATION=hall/2\r\n", "STATION name not usable in an MQTT topic: hall/2"},
        {"MQTT=127.0.0.1:1883\r\nSTATION=hall+\r\n", "STATION name not usable in an MQTT topic: hall+"},
        {"MQTT=127.0.0.1:1883\r\nMQTTLOGIN=nowhere.txt\r\n", "MQTT login file unreadable: nowhere.txt: No such file or directory"},
        {"MQTT=127.0.0.1:1883\r\nMQTTCAFILE=ca.pem\r\n", "MQTT CA file unreadable: ca.pem: No such file or directory"},
        // A FIFO would hold the start-up in open() for ever.
        {"MQTT=127.0.0.1:1883\r\nMQTTLOGIN=login.fifo\r\n", "MQTT login file unreadable: login.fifo: not a regular file"},
        {"MQTT=127.0.0.1:1883\r\nMQTTCAFILE=ca.fifo\r\n", "MQTT CA file unreadable: ca.fifo: not a regular file"},
    };
    ASSERT_EQ(mkfifo("login.fifo", 0600), 0);
    ASSERT_EQ(mkfifo("ca.fifo", 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::filesystem::remove("log.txt");
        write_file("veldar.ini", std::string("NC1NAME=MILL\r\nNC1COMM=2\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n") + c.lines);
        send_bracket();
        quit();
        EXPECT_EQ(run_main_cycle(), 0);
        EXPECT_EQ(logged("WARNING"), std::vector<std::string>{c.warning});
        EXPECT_EQ(test_nc_received_text(nc_), sent_for(program_));
        test_nc_clear_received(nc_);
        reset_station_state();
    }
}

}  // namespace

namespace {

// A broker that takes the connection and never answers CONNECT: said so in
// so many words, and tried again as one that is away.
TEST_F(MqttTest, a_broker_that_never_answers_connect_is_reported_as_such) {
    LoopbackListener server(8);
    ASSERT_GT(server.port, 0);
    const int listener = server.fd;
    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    mqtt_set_connect_answer_wait_ms(300);
    start_status(address);
    const std::string said = "MQTT broker " + address + ": no answer to CONNECT within 0.3 s";
    EXPECT_TRUE(within(15, [&] {
        status_service();
        return has(logged("WARNING"), said);
    })) << log_texts();
    // Taken, and dropped: the next try is a new connection.
    std::vector<int> taken;  // held open, silent
    EXPECT_TRUE(within(15, [&] {
        pollfd p{listener, POLLIN, 0};
        while (poll(&p, 1, 10) == 1) taken.push_back(accept(listener, nullptr, nullptr));
        return taken.size() >= 2;
    }));
    // The first connection was closed when it was given up, not left open.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        char b[256];
        pollfd first{taken[0], POLLIN, 0};
        if (poll(&first, 1, 10) == 1) closed = recv(taken[0], b, sizeof b, MSG_DONTWAIT) == 0;  // past its CONNECT
    }
    EXPECT_TRUE(closed) << "the connection given up is still open";
    status_service();
    EXPECT_EQ(count(logged("WARNING"), said), 1) << "warned once while it stays so";
    EXPECT_FALSE(has(logged("WARNING"), "not reachable")) << log_texts();
    status_stop();
    mqtt_set_connect_answer_wait_ms(0);
    for (int fd : taken) close(fd);
}

// New settings replace the client without waiting for the broker: the old
// one says offline on its own thread, and the new one's online comes after.
TEST_F(MqttTest, a_client_replaced_without_waiting_says_offline_before_the_new_online) {
    TestBroker broker;
    ASSERT_TRUE(broker.start());
    TestSubscriber sub(broker.port());
    ASSERT_TRUE(sub.ready());
    start_status(broker.address());
    ASSERT_TRUE(sub.sees(STATUS_TOPIC, {"online"}));
    sub.forget();
    start_status(broker.address(), "MQTTVERSION=5\r\n");
    ASSERT_TRUE(within(15, [&] {
        auto m = sub.messages(STATUS_TOPIC);
        return m.size() >= 2;
    }));
    auto m = sub.messages(STATUS_TOPIC);
    EXPECT_EQ(m.front().payload, "offline");
    EXPECT_EQ(m.back().payload, "online");
    EXPECT_TRUE(sub.sees(STATUS_TOPIC, {"online"}));
}

}  // namespace
