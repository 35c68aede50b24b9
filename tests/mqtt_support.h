// A real mosquitto broker on a loopback port of its own, started and ended by
// the test, and a subscriber (libmosquitto) that keeps every message it
// gets. Waits poll with a bound; no test waits for a fixed time.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_support.h"
#include "server_support.h"
#include "test_support.h"

constexpr const char* MOSQUITTO = "/usr/sbin/mosquitto";

inline bool have_mosquitto() { return access(MOSQUITTO, X_OK) == 0; }

class TestBroker : public LoopbackServer {
public:
    // extra: further lines of mosquitto.conf (a password file, say).
    explicit TestBroker(std::string extra = "allow_anonymous true\n") : extra_(std::move(extra)) {
        char tmpl[] = "/tmp/veldar-broker-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Run as root, mosquitto takes the user mosquitto and must still reach its files.
        chmod(dir_.c_str(), 0711);
    }
    ~TestBroker() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    void set_extra(std::string extra) { extra_ = std::move(extra); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // Starts it (again on the same port after a stop); false when it would not answer.
    bool start(bool same_port = false) {
        return launch(
            [&](int port) {
                write_file(dir_ + "/mosquitto.conf",
                           "listener " + std::to_string(port) + " 127.0.0.1\n" + extra_ + "persistence false\n");
            },
            [&](int) {
                std::freopen((dir_ + "/mosquitto.log").c_str(), "a", stdout);
                std::freopen((dir_ + "/mosquitto.log").c_str(), "a", stderr);
                execl(MOSQUITTO, "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), static_cast<char*>(nullptr));
            },
            same_port);
    }
    bool restart_on_same_port() { return start(true); }

private:
    std::string extra_;
    std::string dir_;
};

struct TestMessage {
    std::string topic;
    std::string payload;
    bool retained;
};

// Subscribes to veldar/# and keeps what arrives; retained() is the latest
// payload of a topic, as a dashboard that joined now would see it.
class TestSubscriber {
public:
    explicit TestSubscriber(int port, const std::string& pattern = "veldar/#") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<TestSubscriber*>(self);
            std::lock_guard<std::mutex> g(s->lock_);
            std::string payload(static_cast<const char*>(m->payload), size_t(m->payloadlen));
            s->messages_.push_back({m->topic, payload, m->retain});
            s->latest_[m->topic] = payload;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<TestSubscriber*>(self);
            std::lock_guard<std::mutex> g(s->lock_);
            s->subscribed_ = true;
        });
        pattern_ = pattern;
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<TestSubscriber*>(self)->pattern_.c_str(), 1);
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~TestSubscriber() {
        // The loop ends by itself once disconnected; cancelling it could cut
        // short a message it was taking in, and lose it for the leak check.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool ready(double seconds = 10) {
        return within(seconds, [&] {
            std::lock_guard<std::mutex> g(lock_);
            return subscribed_;
        });
    }
    std::string latest(const std::string& topic) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = latest_.find(topic);
        return it == latest_.end() ? "" : it->second;
    }
    // Waits until the topic's latest payload holds every one of the texts.
    bool sees(const std::string& topic, const std::vector<std::string>& texts, double seconds = 15) {
        return within(seconds, [&] {
            std::string p = latest(topic);
            for (const auto& t : texts)
                if (p.find(t) == std::string::npos) return false;
            return !p.empty();
        });
    }
    // Waits until any payload the topic had holds every one of the texts.
    bool saw(const std::string& topic, const std::vector<std::string>& texts, double seconds = 15) {
        return within(seconds, [&] {
            for (const auto& m : messages(topic)) {
                bool all = true;
                for (const auto& t : texts) all = all && m.payload.find(t) != std::string::npos;
                if (all) return true;
            }
            return false;
        });
    }
    std::vector<TestMessage> messages(const std::string& topic) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<TestMessage> out;
        for (const auto& m : messages_)
            if (m.topic == topic) out.push_back(m);
        return out;
    }
    void forget() {
        std::lock_guard<std::mutex> g(lock_);
        messages_.clear();
        latest_.clear();
    }

private:
    mosquitto* mosq_;
    std::string pattern_;
    std::mutex lock_;
    bool subscribed_ = false;
    std::vector<TestMessage> messages_;
    std::map<std::string, std::string> latest_;
};
