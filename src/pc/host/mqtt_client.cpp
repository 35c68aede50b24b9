// The MQTT client behind the host's publisher. The station's thread only
// copies pictures into the slots and messages into a bounded queue under
// one short lock; a thread of our own owns the libmosquitto client,
// connects and reconnects with back-off, makes the payloads and publishes.
// A broker that is slow or away costs the station nothing: a retained topic
// is kept as its latest picture (it only ever needs its newest value), and
// the queue drops its oldest entry, counted, when full.
#include "pc/host/mqtt_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pc/host/host_clock.h"

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr size_t MESSAGE_QUEUE = 200;    // messages kept while the broker is away
constexpr int IN_FLIGHT = 16;            // handed to the client, not yet acknowledged
constexpr int64_t PROGRESS_US = 500000;  // a retained topic goes out at most twice a second
constexpr int IDLE_WAIT_MS = 1000;       // a look at the connection (keepalive) when nothing else wakes it
constexpr int BACKOFF_FIRST_S = 1;
constexpr int BACKOFF_LAST_S = 30;
constexpr size_t NOTICES = 32;
// A broker that takes the connection and never answers CONNECT is given
// this long, then dropped and tried again as one that is away. Set on the
// station's thread; each client takes its own copy when it starts.
int connect_answer_wait_ms = 10000;
// A client that replaces another waits this long for the other's goodbye,
// so that its offline never lands after the new online.
constexpr int HANDOVER_WAIT_S = 3;
// At the process's end the goodbye gets this long.
constexpr int END_WAIT_MS = 1000;
constexpr int GOODBYE_MS = 800;

// The client's pacing and a picture's age are intervals: a step of the
// calendar clock must not move them.
int64_t real_now_us() { return host_monotonic_us(); }

struct Config {
    std::string host;
    int port = 0;
    std::string client_id;
    std::string status_topic;
    std::string online;
    std::string offline;
    std::string user;
    std::string password;
    std::string cafile;
    int version = MQTT_PROTOCOL_V311;

    bool operator==(const Config&) const = default;
    std::string where() const { return host + ":" + std::to_string(port); }
};

Config config_from(const PublisherSettings& s) {
    Config c;
    c.host = s.host;
    c.port = s.port;
    c.client_id = s.client_id;
    c.status_topic = s.status_topic;
    c.online = s.online;
    c.offline = s.offline;
    c.user = s.user;
    c.password = s.password;
    c.cafile = s.cafile;
    c.version = s.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    return c;
}

void wipe(std::string& secret) { explicit_bzero(secret.data(), secret.size()); }

struct Slot {
    std::string topic;
    unsigned char picture[PUBLISH_PICTURE_SIZE];
    int16_t size = 0;
    PublishRender render = nullptr;
    int64_t taken_real_us = 0;
    bool known = false;
    bool ticking = false;
    bool changed = false;  // news that must not wait for the pacing
    bool dirty = false;
    int64_t sent_real_us = 0;
};

struct Notice {
    bool warning;
    std::string text;
};

struct Client {
    // The client thread's own copies, given before the thread starts; the
    // station's thread keeps its own (running_config below).
    Config config;
    int connack_wait_ms = 10000;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false;
    Slot slots[PUBLISH_SLOTS];
    std::deque<std::pair<std::string, std::string>> messages;  // topic, payload
    int64_t dropped = 0;  // messages the full queue let go, not yet warned
    std::deque<Notice> notices;
    // Wakes the client thread when there is something to send.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    ~Client() {
        if (wake_fd >= 0) close(wake_fd);
    }
    void poke() {
        uint64_t one = 1;
        ssize_t w = write(wake_fd, &one, sizeof one);
        (void)w;
    }

    // The client this one replaces: its goodbye goes first.
    std::shared_ptr<Client> previous;

    // Owned by the client thread alone.
    mosquitto* mosq = nullptr;
    bool connected = false;
    bool refused = false;  // the broker turned this attempt down, and said so
    bool connect_answered = false;  // a CONNACK came in the last read, not yet acted on
    int connect_answer = 0;
    int in_flight = 0;
    int backoff_s = BACKOFF_FIRST_S;
    std::string last_problem;  // warned once until the next connection
    bool warned = false;

    void notice_locked(bool warning, const std::string& text) {
        if (notices.size() < NOTICES) notices.push_back({warning, text});
    }
    void notice(bool warning, const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        notice_locked(warning, text);
    }
    // A problem is warned once, until a connection succeeds again.
    void problem(const std::string& text) {
        if (text == last_problem) return;
        last_problem = text;
        warned = true;
        notice(true, text);
    }
    bool wait_s(int seconds) {
        std::unique_lock<std::mutex> g(lock);
        return wake.wait_for(g, std::chrono::seconds(seconds), [&] { return stopping; });
    }
    void back_off() {
        wait_s(backoff_s);
        backoff_s = backoff_s * 2 > BACKOFF_LAST_S ? BACKOFF_LAST_S : backoff_s * 2;
    }

    // The broker's answer is acted on once the read that brought it is
    // over: publishing from inside the callback would take libmosquitto's
    // locks in the opposite order to a publish outside it.
    static void on_connect(mosquitto*, void* self, int rc) {
        Client* c = static_cast<Client*>(self);
        c->connect_answered = true;
        c->connect_answer = rc;
    }
    static void on_disconnect(mosquitto*, void* self, int) { static_cast<Client*>(self)->connected = false; }
    static void on_publish(mosquitto*, void* self, int) {
        Client* c = static_cast<Client*>(self);
        if (c->in_flight > 0) --c->in_flight;
    }

    void connected_with(int rc) {
        if (rc != 0) {
            refused = true;
            const char* reason = config.version == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
            problem("MQTT broker " + config.where() + " refused the connection: " + reason);
            return;
        }
        connected = true;
        in_flight = 0;
        backoff_s = BACKOFF_FIRST_S;
        if (warned || last_problem.empty()) notice(false, "MQTT broker " + config.where() + " connected");
        last_problem.clear();
        warned = false;
        publish(config.status_topic, config.online, true);
        // A broker that restarted has lost the retained topics: all of them again.
        std::lock_guard<std::mutex> g(lock);
        for (Slot& s : slots)
            if (s.known) s.dirty = s.changed = true;
    }

    void publish(const std::string& topic, const std::string& payload, bool retain) {
        int mid = 0;
        if (mosquitto_publish(mosq, &mid, topic.c_str(), int(payload.size()), payload.data(), 1, retain) ==
            MOSQ_ERR_SUCCESS)
            ++in_flight;
    }

    // Whatever is due and fits in flight.
    void drain() {
        int64_t now = real_now_us();
        for (int n = 0; n < PUBLISH_SLOTS && in_flight < IN_FLIGHT; ++n) {
            // The picture is copied under the lock and made into its payload
            // outside it: the station's thread waits for the copy alone.
            std::string topic;
            unsigned char picture[PUBLISH_PICTURE_SIZE];
            PublishRender render = nullptr;
            int64_t age_us = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                Slot& s = slots[n];
                bool due = s.changed || now - s.sent_real_us >= PROGRESS_US;
                if (!(s.dirty || (s.known && s.ticking)) || !due) continue;
                std::memcpy(picture, s.picture, size_t(s.size));
                render = s.render;
                age_us = now - s.taken_real_us;
                s.dirty = s.changed = false;
                s.sent_real_us = now;
                topic = s.topic;
            }
            char payload[2048];
            int length = render(picture, age_us, payload, int(sizeof payload));
            if (length >= 0) publish(topic, std::string(payload, size_t(length)), true);
        }
        while (in_flight < IN_FLIGHT) {
            std::pair<std::string, std::string> m;
            {
                std::lock_guard<std::mutex> g(lock);
                if (messages.empty()) break;
                m = std::move(messages.front());
                messages.pop_front();
            }
            publish(m.first, m.second, false);
        }
        std::lock_guard<std::mutex> g(lock);
        if (dropped && messages.empty()) {
            notice_locked(true, "MQTT broker " + config.where() + " too slow or away: " + std::to_string(dropped) +
                                    " events dropped");
            dropped = 0;
        }
    }

    // How long the client may sleep before a retained topic falls due.
    int wait_ms() {
        // Nothing more may go out until the broker acknowledges, which wakes the socket.
        if (in_flight >= IN_FLIGHT) return IDLE_WAIT_MS;
        std::lock_guard<std::mutex> g(lock);
        if (!messages.empty()) return 0;
        int64_t now = real_now_us();
        int64_t wait_us = int64_t(IDLE_WAIT_MS) * 1000;
        for (const Slot& s : slots)
            if (s.dirty || (s.known && s.ticking))
                wait_us = std::min(wait_us, s.changed ? 0 : std::max<int64_t>(0, s.sent_real_us + PROGRESS_US - now));
        return int((wait_us + 999) / 1000);
    }

    // One pass of the connection: wait for the socket, the wake-up or the
    // time, then read, write and keep the connection alive.
    int step(int timeout_ms) {
        int sock = mosquitto_socket(mosq);
        if (sock < 0) return MOSQ_ERR_NO_CONN;
        pollfd p[2] = {{sock, short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, timeout_ms) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
        if (p[1].revents & POLLIN) {
            uint64_t count;
            ssize_t r = read(wake_fd, &count, sizeof count);
            (void)r;
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq, 1);
        if (connect_answered) {
            connect_answered = false;
            connected_with(connect_answer);
        }
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq)) rc = mosquitto_loop_write(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        return rc;
    }

    void problem_from(int rc) {
        std::string reason = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
        problem("MQTT broker " + config.where() + " not reachable: " + reason);
    }

    bool set_up() {
        mosq = mosquitto_new(config.client_id.c_str(), true, this);
        if (!mosq) {
            problem(std::string("MQTT client could not be made: ") + strerror(errno));
            return false;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, config.version);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_disconnect_callback_set(mosq, on_disconnect);
        mosquitto_publish_callback_set(mosq, on_publish);
        mosquitto_will_set(mosq, config.status_topic.c_str(), int(config.offline.size()), config.offline.data(), 1, true);
        if (!config.user.empty())
            mosquitto_username_pw_set(mosq, config.user.c_str(), config.password.empty() ? nullptr : config.password.c_str());
        if (!config.cafile.empty()) {
            int rc = mosquitto_tls_set(mosq, config.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                problem("MQTT TLS not usable with " + config.cafile + ": " + mosquitto_strerror(rc));
                return false;
            }
        }
        return true;
    }

    // The replaced client ends first (it was asked to), for at most a few
    // seconds; this thread waits for it, never the station's.
    void wait_for_previous() {
        if (!previous) return;
        {
            std::unique_lock<std::mutex> g(previous->lock);
            previous->wake.wait_for(g, std::chrono::seconds(HANDOVER_WAIT_S), [&] { return previous->finished; });
        }
        previous.reset();
    }

    void run() {
        wait_for_previous();
        if (!stop_asked() && set_up()) {
            bool socket_open = false;
            bool first = true;
            int64_t connect_began_us = 0;
            while (!stop_asked()) {
                if (!socket_open) {
                    int rc = first ? mosquitto_connect_async(mosq, config.host.c_str(), config.port, KEEPALIVE_S)
                                   : mosquitto_reconnect_async(mosq);
                    first = false;
                    refused = false;
                    if (rc != MOSQ_ERR_SUCCESS) {
                        problem_from(rc);
                        back_off();
                        continue;
                    }
                    socket_open = true;
                    connect_began_us = real_now_us();
                }
                if (!connected && !refused && real_now_us() - connect_began_us >= int64_t(connack_wait_ms) * 1000) {
                    // The connection was taken and CONNECT never answered.
                    char seconds[32];
                    std::snprintf(seconds, sizeof seconds, "%g", connack_wait_ms / 1000.0);
                    problem("MQTT broker " + config.where() + ": no answer to CONNECT within " + seconds + " s");
                    mosquitto_disconnect(mosq);
                    socket_open = false;
                    back_off();
                    continue;
                }
                const int left_ms = int(connack_wait_ms - (real_now_us() - connect_began_us) / 1000);
                int rc = step(connected ? wait_ms() : std::max(1, std::min(IDLE_WAIT_MS, left_ms)));
                if (rc != MOSQ_ERR_SUCCESS) {
                    bool was_connected = connected;
                    connected = false;
                    in_flight = 0;
                    socket_open = false;
                    // A refusal was warned with the broker's own reason.
                    if (!refused || was_connected) problem_from(rc);
                    back_off();
                    continue;
                }
                if (connected) drain();
            }
            say_goodbye();
        }
        // libmosquitto keeps its own copy of the password: it goes with the client.
        if (mosq) mosquitto_destroy(mosq);
        wipe(config.password);
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        wake.notify_all();
    }

    // An orderly end says offline itself; the will covers every other end.
    void say_goodbye() {
        if (!connected) return;
        drain();
        publish(config.status_topic, config.offline, true);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(GOODBYE_MS);
        while (in_flight > 0 && std::chrono::steady_clock::now() < end)
            if (step(50) != MOSQ_ERR_SUCCESS) break;
        mosquitto_disconnect(mosq);
        step(50);
    }

    bool stop_asked() {
        std::lock_guard<std::mutex> g(lock);
        return stopping;
    }
};

std::shared_ptr<Client> running;
// What running was started with, for the station's thread to compare a new
// load's settings with; the client thread reads only its own copy.
Config running_config;

// Asks the client to end; it says its goodbye on its own thread. The last
// one asked is kept, so that a client that replaces it goes after it.
std::shared_ptr<Client> ending;

void stop_client() {
    if (!running) return;
    std::shared_ptr<Client> c = running;
    running.reset();
    wipe(running_config.password);
    running_config = Config{};
    std::lock_guard<std::mutex> g(c->lock);
    c->stopping = true;
    c->wake.notify_all();
    c->poke();
    ending = c;
}

// The process ends: the goodbye gets at most END_WAIT_MS; one that hangs in
// a connection attempt is left behind.
void end_client() {
    stop_client();
    if (!ending) return;
    std::shared_ptr<Client> c = std::move(ending);
    std::unique_lock<std::mutex> g(c->lock);
    c->wake.wait_for(g, std::chrono::milliseconds(END_WAIT_MS), [&] { return c->finished; });
}

// A client whose thread has ended (it could not be set up) is never taken
// for one that goes on: the same settings start a new one, which tries again.
bool thread_ended(Client& c) {
    std::lock_guard<std::mutex> g(c.lock);
    return c.finished;
}

int16_t mqtt_start(const PublisherSettings* settings) {
    Config config = config_from(*settings);
    if (running && running_config == config && !thread_ended(*running)) {
        wipe(config.password);
        return 1;
    }
    stop_client();
    static bool library_ready = false;
    if (!library_ready) {
        mosquitto_lib_init();
        library_ready = true;
    }
    auto c = std::make_shared<Client>();
    c->config = config;
    c->connack_wait_ms = connect_answer_wait_ms;
    c->previous = std::move(ending);
    running_config = config;
    wipe(config.password);
    running = c;
    std::thread([c] { c->run(); }).detach();
    return 1;
}

void mqtt_retain(int16_t slot, const char* topic, const void* picture, int16_t size, PublishRender render,
                 int16_t flags) {
    if (!running || slot < 0 || slot >= PUBLISH_SLOTS || size < 0 || size > PUBLISH_PICTURE_SIZE || !render) return;
    std::lock_guard<std::mutex> g(running->lock);
    Slot& s = running->slots[slot];
    bool news = !s.dirty;
    if (!s.known || (flags & PUBLISH_NOW)) news = s.changed = true;
    if (s.topic != topic) s.topic = topic;
    std::memcpy(s.picture, picture, size_t(size));
    s.size = size;
    s.render = render;
    s.taken_real_us = real_now_us();
    s.ticking = (flags & PUBLISH_TICKING) != 0;
    s.known = s.dirty = true;
    // Once per picture sent, not per call: the client's own timer paces the rest.
    if (news) running->poke();
}

void mqtt_queue(const char* topic, const char* payload) {
    if (!running) return;
    std::lock_guard<std::mutex> g(running->lock);
    if (running->messages.size() >= MESSAGE_QUEUE) {
        running->messages.pop_front();
        ++running->dropped;
    }
    running->messages.emplace_back(topic, payload);
    running->poke();
}

int16_t mqtt_take_notice(int16_t* warning, char* text, int16_t size) {
    if (!running) return 0;
    Notice n;
    {
        std::lock_guard<std::mutex> g(running->lock);
        if (running->notices.empty()) return 0;
        n = running->notices.front();
        running->notices.pop_front();
    }
    *warning = n.warning ? 1 : 0;
    std::snprintf(text, size_t(size), "%s", n.text.c_str());
    return 1;
}

const PcPublisher mqtt = {"mqtt", mqtt_start, stop_client, mqtt_retain, mqtt_queue, mqtt_take_notice, end_client};

}  // namespace

void mqtt_set_connect_answer_wait_ms(int ms) { connect_answer_wait_ms = ms > 0 ? ms : 10000; }

const PcPublisher* mqtt_publisher() { return &mqtt; }
