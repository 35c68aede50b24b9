// The MQTT publisher behind the station's status sink. The station's thread
// only copies pictures into the slots and events into a bounded queue under
// one short lock; a thread of our own owns the libmosquitto client, connects
// and reconnects with back-off, and publishes. A broker that is slow or away
// costs the station nothing: the per-NC states are kept as the latest
// picture (a retained state only ever needs its newest value), and the
// events queue drops its oldest entry, counted, when full.
#include "pc/host/mqtt_status.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audit/audit_record.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "pc/cp437.h"
#include "pc/host/host_clock.h"
#include "pc/pc.h"
#include "status/status.h"

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr size_t EVENT_QUEUE = 200;  // events kept while the broker is away
constexpr int IN_FLIGHT = 16;        // messages handed to the client, not yet acknowledged
constexpr int64_t PROGRESS_US = 500000;  // a state's figures go out at most twice a second
constexpr int IDLE_WAIT_MS = 1000;  // a look at the connection (keepalive) when nothing else wakes it
constexpr int BACKOFF_FIRST_S = 1;
constexpr int BACKOFF_LAST_S = 30;

// The client's pacing and the growth of a hold are intervals: a step of the
// calendar clock must not move them.
int64_t real_now_us() { return host_monotonic_us(); }

// ---------------------------------------------------------------- texts

bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        int follow = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (follow < 0 || (follow == 1 && c < 0xC2)) return false;
        if (i + size_t(follow) >= s.size() + (follow ? 0 : 1)) return false;
        for (int k = 1; k <= follow; ++k)
            if ((uint8_t(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
        i += size_t(follow) + 1;
    }
    return true;
}

// A station text as a JSON string: kept when it is UTF-8 already (typed on
// Linux), else read as the PC's code page 437.
void append_json_text(std::string& out, const char* text) {
    std::string s = text ? text : "";
    std::string utf8;
    if (valid_utf8(s)) utf8 = s;
    else
        for (char c : s) cp437_append_utf8(utf8, uint8_t(c));
    out += '"';
    for (char c : utf8) {
        uint8_t b = uint8_t(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_field(std::string& out, const char* key, const char* text) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    append_json_text(out, text);
}

void append_field(std::string& out, const char* key, int64_t number) {
    if (out.size() > 1) out += ',';
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%s\":%lld", key, (long long)number);
    out += buf;
}

bool in_transfer(int16_t state) { return state == NC_SENDING || state == NC_HOLDING || state == NC_WAITING; }

// ---------------------------------------------------------------- client

struct Config {
    std::string host;
    int port = 0;
    std::string station;
    std::string user;
    std::string password;
    std::string cafile;
    int version = MQTT_PROTOCOL_V311;

    bool operator==(const Config&) const = default;
    std::string topic(const char* rest) const { return "veldar/" + station + "/" + rest; }
    std::string where() const { return host + ":" + std::to_string(port); }
};

struct Slot {
    NcStatus picture{};
    int64_t picture_us = 0;  // host clock of the picture
    int64_t taken_real_us = 0;
    bool known = false;
    bool changed = false;  // state or outcome differ from what went out
    bool dirty = false;
    int64_t sent_real_us = 0;
};

struct Notice {
    int16_t level;
    std::string text;
};

struct Client {
    Config config;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false;
    Slot slots[4];
    std::deque<std::string> events;
    int64_t dropped = 0;  // events the full queue let go, not yet warned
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

    // Owned by the client thread alone.
    mosquitto* mosq = nullptr;
    bool connected = false;
    bool refused = false;  // the broker turned this attempt down, and said so
    int in_flight = 0;
    int backoff_s = BACKOFF_FIRST_S;
    std::string last_problem;  // warned once until the next connection
    bool warned = false;

    void notice(int16_t level, const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        if (notices.size() < 32) notices.push_back({level, text});
    }
    // A problem is warned once, until a connection succeeds again.
    void problem(const std::string& text) {
        if (text == last_problem) return;
        last_problem = text;
        warned = true;
        notice(WARNING, text);
    }
    bool wait_s(int seconds) {
        std::unique_lock<std::mutex> g(lock);
        return wake.wait_for(g, std::chrono::seconds(seconds), [&] { return stopping; });
    }
    void back_off() {
        wait_s(backoff_s);
        backoff_s = backoff_s * 2 > BACKOFF_LAST_S ? BACKOFF_LAST_S : backoff_s * 2;
    }

    static void on_connect(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connected_with(rc); }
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
        if (warned || last_problem.empty()) notice(STATUS, "MQTT broker " + config.where() + " connected");
        last_problem.clear();
        warned = false;
        publish(config.topic("status"), "online", true);
        // A broker that restarted has lost the retained states: all of them again.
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
        for (int nc = 0; nc < 4 && in_flight < IN_FLIGHT; ++nc) {
            std::string payload;
            {
                std::lock_guard<std::mutex> g(lock);
                Slot& s = slots[nc];
                bool ticking = s.known && s.picture.state == NC_HOLDING;
                bool due = s.changed || now - s.sent_real_us >= PROGRESS_US;
                if (!(s.dirty || ticking) || !due) continue;
                // A hold goes on while the station waits in it: its length grows here.
                payload = nc_state_json(s.picture, s.picture_us + (now - s.taken_real_us));
                s.dirty = s.changed = false;
                s.sent_real_us = now;
            }
            publish(config.topic(("nc" + std::to_string(nc + 1) + "/state").c_str()), payload, true);
        }
        while (in_flight < IN_FLIGHT) {
            std::string payload;
            {
                std::lock_guard<std::mutex> g(lock);
                if (events.empty()) break;
                payload = std::move(events.front());
                events.pop_front();
            }
            publish(config.topic("events"), payload, false);
        }
        std::lock_guard<std::mutex> g(lock);
        if (dropped && events.empty()) {
            if (notices.size() < 32)
                notices.push_back({WARNING, "MQTT broker " + config.where() + " too slow or away: " + std::to_string(dropped) +
                                                " events dropped"});
            dropped = 0;
        }
    }

    // How long the client may sleep before a state falls due.
    int wait_ms() {
        // Nothing more may go out until the broker acknowledges, which wakes the socket.
        if (in_flight >= IN_FLIGHT) return IDLE_WAIT_MS;
        std::lock_guard<std::mutex> g(lock);
        if (!events.empty()) return 0;
        int64_t now = real_now_us();
        int64_t wait_us = int64_t(IDLE_WAIT_MS) * 1000;
        for (const Slot& s : slots)
            if (s.dirty || (s.known && s.picture.state == NC_HOLDING))
                wait_us = std::min(wait_us, std::max<int64_t>(0, s.sent_real_us + PROGRESS_US - now));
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
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq)) rc = mosquitto_loop_write(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        return rc;
    }

    void problem_from(int rc) {
        std::string reason = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
        problem("MQTT broker " + config.where() + " not reachable: " + reason);
    }

    bool set_up() {
        std::string id = "veldar-" + config.station;
        mosq = mosquitto_new(id.c_str(), true, this);
        if (!mosq) {
            problem(std::string("MQTT client could not be made: ") + strerror(errno));
            return false;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, config.version);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_disconnect_callback_set(mosq, on_disconnect);
        mosquitto_publish_callback_set(mosq, on_publish);
        std::string will = config.topic("status");
        mosquitto_will_set(mosq, will.c_str(), 7, "offline", 1, true);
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

    void run() {
        if (set_up()) {
            bool socket_open = false;
            bool first = true;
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
                }
                int rc = step(connected ? wait_ms() : IDLE_WAIT_MS);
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
            mosquitto_destroy(mosq);
        }
        // The password goes with the client.
        explicit_bzero(config.password.data(), config.password.size());
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        wake.notify_all();
    }

    // An orderly end says offline itself; the will covers every other end.
    void say_goodbye() {
        if (!connected) return;
        drain();
        publish(config.topic("status"), "offline", true);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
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
int64_t dropped_total = 0;
std::mutex dropped_lock;

// Asks the client to end and waits a little for its goodbye; one that hangs
// in a connection attempt is left to finish on its own.
void stop_client() {
    if (!running) return;
    std::shared_ptr<Client> c = running;
    running.reset();
    std::unique_lock<std::mutex> g(c->lock);
    c->stopping = true;
    c->wake.notify_all();
    c->poke();
    c->wake.wait_for(g, std::chrono::seconds(3), [&] { return c->finished; });
}

// The notices that configure found before a client ran.
std::deque<Notice> pending_notices;

void config_notice(const std::string& text) { pending_notices.push_back({WARNING, text}); }

bool topic_name_ok(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c == '/' || c == '+' || c == '#' || uint8_t(c) < 0x20) return false;
    return true;
}

bool read_login(const char* file, Config* config) {
    char path[256];
    pc_host_path(file, path, sizeof path);
    FILE* f = std::fopen(path, "r");
    if (!f) {
        config_notice(std::string("MQTT login file unreadable: ") + file + ": " + strerror(errno));
        return false;
    }
    char line[256];
    std::string lines[2];
    for (std::string& l : lines) {
        if (!std::fgets(line, sizeof line, f)) break;
        l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    explicit_bzero(line, sizeof line);
    std::fclose(f);
    if (lines[0].empty()) {
        config_notice(std::string("MQTT login file holds no user name: ") + file);
        return false;
    }
    config->user = lines[0];
    config->password = lines[1];
    explicit_bzero(lines[1].data(), lines[1].size());
    return true;
}

// The configuration the settings ask for; false when there is none to run.
bool wanted_config(Config* config) {
    if (!settings.mqtt[0]) return false;
    std::string where = settings.mqtt;
    size_t colon = where.rfind(':');
    char* end = nullptr;
    long port = colon == std::string::npos ? 0 : std::strtol(where.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon == 0 || !end || *end || port < 1 || port > 65535) {
        config_notice("MQTT setting is not host:port: " + where);
        return false;
    }
    config->host = where.substr(0, colon);
    config->port = int(port);
    config->station = settings.station;
    if (config->station.empty()) {
        char host[256] = {};
        config->station = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "veldar";
    }
    if (!topic_name_ok(config->station)) {
        config_notice("STATION name not usable in an MQTT topic: " + config->station);
        return false;
    }
    if (settings.mqttlogin[0] && !read_login(settings.mqttlogin, config)) return false;
    if (settings.mqttcafile[0]) {
        char path[256];
        pc_host_path(settings.mqttcafile, path, sizeof path);
        if (access(path, R_OK) != 0) {
            config_notice(std::string("MQTT CA file unreadable: ") + settings.mqttcafile + ": " + strerror(errno));
            return false;
        }
        config->cafile = path;
    }
    config->version = settings.mqttversion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    return true;
}

// ---------------------------------------------------------------- sink

int16_t sink_configure() {
    Config config;
    bool wanted = wanted_config(&config);
    if (running && wanted && running->config == config) {
        explicit_bzero(config.password.data(), config.password.size());
        return 1;
    }
    stop_client();
    if (!wanted) return 0;
    static bool library_ready = false;
    if (!library_ready) {
        mosquitto_lib_init();
        library_ready = true;
    }
    auto c = std::make_shared<Client>();
    c->config = config;
    explicit_bzero(config.password.data(), config.password.size());
    running = c;
    std::thread([c] { c->run(); }).detach();
    return 1;
}

void sink_state(int16_t nc, const NcStatus* status) {
    if (!running || nc < 0 || nc > 3) return;
    int64_t now = pc_host()->now_us();
    std::lock_guard<std::mutex> g(running->lock);
    Slot& s = running->slots[nc];
    bool news = !s.dirty;
    if (!s.known || s.picture.state != status->state || s.picture.outcome != status->outcome) news = s.changed = true;
    s.picture = *status;
    s.picture_us = now;
    s.taken_real_us = real_now_us();
    s.known = s.dirty = true;
    // Once per picture sent, not per byte: the client's own timer paces the rest.
    if (news) running->poke();
}

void sink_event(const AuditRecord* record) {
    if (!running) return;
    char json[2048];
    if (format_audit_json(*record, json, sizeof json) < 0) return;
    std::string payload = json;
    std::lock_guard<std::mutex> g(running->lock);
    if (running->events.size() >= EVENT_QUEUE) {
        running->events.pop_front();
        ++running->dropped;
        std::lock_guard<std::mutex> d(dropped_lock);
        ++dropped_total;
    }
    running->events.push_back(std::move(payload));
    running->poke();
}

int16_t sink_take_notice(int16_t* level, char* text, int16_t size) {
    Notice n;
    if (!pending_notices.empty()) {
        n = pending_notices.front();
        pending_notices.pop_front();
    } else {
        if (!running) return 0;
        std::lock_guard<std::mutex> g(running->lock);
        if (running->notices.empty()) return 0;
        n = running->notices.front();
        running->notices.pop_front();
    }
    *level = n.level;
    std::snprintf(text, size_t(size), "%s", n.text.c_str());
    return 1;
}

void sink_stop() { stop_client(); }

const StatusSink mqtt_sink = {sink_configure, sink_state, sink_event, sink_take_notice, sink_stop};

}  // namespace

void mqtt_status_install() { status_install_sink(&mqtt_sink); }

int64_t mqtt_dropped_messages() {
    std::lock_guard<std::mutex> d(dropped_lock);
    return dropped_total;
}

std::string nc_state_json(const NcStatus& s, int64_t now_us) {
    bool busy = in_transfer(s.state);
    int64_t elapsed_us = busy && s.started_us ? now_us - s.started_us : 0;
    int64_t rate = elapsed_us > 0 ? int64_t(s.bytes) * 1000000 / elapsed_us : 0;
    int64_t left = s.total > s.bytes ? s.total - s.bytes : 0;
    int64_t eta = busy && rate > 0 ? (left + rate - 1) / rate : 0;
    int64_t hold_us = s.longest_hold_us;
    if (s.state == NC_HOLDING && s.hold_started_us && now_us - s.hold_started_us > 0) hold_us = now_us - s.hold_started_us;
    std::string out = "{";
    append_field(out, "name", s.name);
    append_field(out, "com", s.comm);
    append_field(out, "line", s.line);
    append_field(out, "state", nc_state_name(s.state));
    append_field(out, "part", s.part);
    append_field(out, "bytes", s.bytes);
    append_field(out, "total", s.total);
    append_field(out, "rate", rate);
    append_field(out, "eta", eta);
    append_field(out, "hold", hold_us / 1000000);
    append_field(out, "outcome", audit_outcome_name(s.outcome));
    return out + "}";
}
