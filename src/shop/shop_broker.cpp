// The broker subscriber of the shop page.
#include "shop/shop_broker.h"

#include <mosquitto.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "shop/shop_log.h"

namespace {

// Connects one mosquitto client to the configured broker and hands each message of acceptable size
// under veldar/# to ShopMachines. start() checks the settings, makes the client, sets its
// callbacks and starts the library's network thread last; from then on the callbacks run on that
// thread with Impl as their user pointer. connected is atomic because connected() may be asked
// from another thread. stop() ends the thread before the client is destroyed, and the destructor
// calls it before Impl is deleted.
constexpr int KEEPALIVE_S = 30;
constexpr int LOGGED_PER_MINUTE = 20;  // dropped messages logged one by one, then counted

}  // namespace

// Handed to mosquitto_new as the user pointer, so it must stay at one address until the client is
// destroyed. machines is borrowed and not deleted here.
struct ShopBroker::Impl {
    ShopConfig config;
    ShopMachines* machines;
    std::function<void()> on_event;
    mosquitto* mosq = nullptr;
    std::atomic<bool> connected{false};
    // Set when a loss has been logged and cleared by the next successful connect, so an outage
    // with many retries costs one line.
    std::atomic<bool> warned_away{false};
    std::string host;
    int port = 0;
    // A flood of garbage must not become a flood of log lines.
    std::mutex drop_lock;
    // The steady clock's minute that logged and unlogged belong to; all three are touched only
    // under drop_lock.
    int64_t minute = 0;
    int logged = 0;
    long long unlogged = 0;

    // Of 50 drops within one minute, 20 get a line of their own and 30 are only counted. That sum
    // is written by the first drop of a later minute.
    void dropped(const std::string& topic, const std::string& why) {
        int64_t now = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> g(drop_lock);
        if (now != minute) {
            if (unlogged) shop_log("MQTT: %lld more messages dropped in the last minute", unlogged);
            minute = now;
            logged = 0;
            unlogged = 0;
        }
        if (logged++ < LOGGED_PER_MINUTE)
            shop_log("MQTT message on %s dropped: %s", shop_log_text(topic).c_str(), why.c_str());
        else
            ++unlogged;
    }

    static void on_connect(mosquitto* m, void* self, int rc) {
        Impl* i = static_cast<Impl*>(self);
        if (rc != 0) {
            shop_log("MQTT broker %s:%d refused the connection: %s", i->host.c_str(), i->port, mosquitto_connack_string(rc));
            return;
        }
        i->connected = true;
        i->warned_away = false;
        shop_log("MQTT broker %s:%d connected", i->host.c_str(), i->port);
        // Subscribed here and not in start(): the client asks for a clean session, so the broker
        // forgets the subscription with each lost connection and it must be made again.
        mosquitto_subscribe(m, nullptr, "veldar/#", 1);
    }
    static void on_disconnect(mosquitto*, void* self, int rc) {
        Impl* i = static_cast<Impl*>(self);
        i->connected = false;
        // rc is 0 after a disconnect asked for by stop(), which is no loss. exchange returns the
        // old value, so only the first loss of an outage is logged.
        if (rc != 0 && !i->warned_away.exchange(true))
            shop_log("MQTT broker %s:%d lost; trying again", i->host.c_str(), i->port);
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg) {
        Impl* i = static_cast<Impl*>(self);
        std::string topic = msg->topic ? msg->topic : "";
        // The length is checked before anything is copied; a payload of exactly MAX_PAYLOAD bytes
        // still passes.
        if (msg->payloadlen < 0 || size_t(msg->payloadlen) > ShopMachines::MAX_PAYLOAD) {
            i->dropped(topic, std::to_string(msg->payloadlen) + " bytes, more than " +
                                  std::to_string(ShopMachines::MAX_PAYLOAD));
            return;
        }
        std::string payload(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
        std::string why;
        ShopMessage kind = i->machines->apply(topic, payload, &why);
        // on_event runs on the network thread, so a slow one holds up the messages behind it.
        if (kind == ShopMessage::dropped) i->dropped(topic, why);
        else if (kind == ShopMessage::event && i->on_event) i->on_event();
    }
};

ShopBroker::ShopBroker(const ShopConfig& config, ShopMachines* machines, std::function<void()> on_event)
    : impl_(new Impl) {
    impl_->config = config;
    impl_->machines = machines;
    impl_->on_event = std::move(on_event);
}

ShopBroker::~ShopBroker() {
    stop();
    delete impl_;
}

bool ShopBroker::connected() const { return impl_->connected; }

// true means that the client thread runs or that no broker is set, not that a connection stands.
// After a failure past mosquitto_new the client stays in mosq, for stop() to release.
bool ShopBroker::start(std::string* why) {
    const ShopConfig& c = impl_->config;
    if (c.mqtt.empty()) return true;  // the page without machines
    size_t colon = c.mqtt.rfind(':');
    // "broker:1883" gives host "broker" and port 1883; without a colon the port stays 0 and is
    // refused below.
    int port = colon == std::string::npos ? 0 : std::atoi(c.mqtt.c_str() + colon + 1);
    if (colon == std::string::npos || colon == 0 || port < 1 || port > 65535) {
        *why = "MQTT setting is not host:port: " + c.mqtt;
        return false;
    }
    // Written before the thread starts, so the callbacks can read host and port without a lock.
    impl_->host = c.mqtt.substr(0, colon);
    impl_->port = port;
    std::string user, password;
    if (!c.mqttlogin.empty()) {
        std::ifstream f(c.mqttlogin);
        if (!f || !std::getline(f, user) || user.empty()) {
            *why = "MQTT login file unreadable or without a user name: " + c.mqttlogin;
            return false;
        }
        std::getline(f, password);
        struct stat st {};
        // A broker password anyone on the machine can read is no password.
        if (stat(c.mqttlogin.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
            shop_log("MQTT login file readable by group or others: %s", c.mqttlogin.c_str());
        // getline takes off only the \n; in a file with CRLF line ends the \r would be sent as
        // part of the name and password.
        if (!user.empty() && user.back() == '\r') user.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    mosquitto_lib_init();
    char host[65] = {};
    gethostname(host, sizeof host - 1);
    // A broker drops the older of two clients with the same id, so host name and process id keep
    // several services apart.
    std::string id = std::string("veldar-shop-") + host + "-" + std::to_string(getpid());
    mosquitto* m = mosquitto_new(id.c_str(), true, impl_);
    if (!m) {
        *why = "MQTT client could not be made";
        return false;
    }
    impl_->mosq = m;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, c.mqttversion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, Impl::on_connect);
    mosquitto_disconnect_callback_set(m, Impl::on_disconnect);
    mosquitto_message_callback_set(m, Impl::on_message);
    mosquitto_reconnect_delay_set(m, 1, 30, true);
    // A login file with no second line sends the user name without a password.
    if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), password.empty() ? nullptr : password.c_str());
    explicit_bzero(password.data(), password.size());
    if (!c.mqttcafile.empty()) {
        int rc = mosquitto_tls_set(m, c.mqttcafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = "MQTT TLS not usable with " + c.mqttcafile + ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    // Asynchronous: a broker that is away now is found later by the loop.
    int rc = mosquitto_connect_async(m, impl_->host.c_str(), port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) shop_log("MQTT broker %s not reachable: %s; trying again", c.mqtt.c_str(), mosquitto_strerror(rc));
    rc = mosquitto_loop_start(m);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = std::string("MQTT client thread could not start: ") + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

// Joining the thread before mosquitto_destroy keeps it from using a freed client. The null pointer
// makes a second call, such as the destructor's, do nothing.
void ShopBroker::stop() {
    if (!impl_->mosq) return;
    mosquitto_disconnect(impl_->mosq);
    mosquitto_loop_stop(impl_->mosq, true);
    mosquitto_destroy(impl_->mosq);
    impl_->mosq = nullptr;
}
