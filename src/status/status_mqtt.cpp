// The MQTT sink of the status records: the settings and the login file
// read into the publisher's settings, each NC's record handed over as a
// picture that the publisher's thread makes into JSON when it goes out, the
// audit records as events, and what the publisher says logged.
#include "status/status_mqtt.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "audit/audit_record.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "pc/cp437.h"
#include "pc/pc.h"
#include "pc/publisher.h"
#include "status/status.h"

namespace {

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

constexpr int64_t RATE_AFTER_US = 1000000;  // a rate and a time left only from a second on

bool in_transfer(int16_t state) { return state == NC_SENDING || state == NC_HOLDING || state == NC_WAITING; }

// ---------------------------------------------------------------- pictures

// What the publisher keeps of an NC: its record, and when it stood so.
struct StatePicture {
    NcStatus status;
    int64_t taken_us;
};
static_assert(sizeof(StatePicture) <= PUBLISH_PICTURE_SIZE);

// On the publisher's thread: the picture and nothing else.
int render_state(const void* picture, int64_t age_us, char* out, int size) {
    const StatePicture* p = static_cast<const StatePicture*>(picture);
    std::string json = nc_state_json(p->status, p->taken_us + age_us);
    if (int(json.size()) >= size) return -1;
    std::memcpy(out, json.data(), json.size());
    return int(json.size());
}

char state_topics[4][96];
char events_topic[96];
int16_t last_state[4];
int16_t last_outcome[4];
bool handed[4];

// ---------------------------------------------------------------- settings

// Warnings of the last load, for status_service to log.
std::deque<std::string> pending_notices;

void config_notice(const std::string& text) { pending_notices.push_back(text); }

bool topic_name_ok(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s == '/' || *s == '+' || *s == '#' || uint8_t(*s) < 0x20) return false;
    return true;
}

// One line of text as fgets takes it: at most size - 1 bytes, up to and
// with its LF. False when nothing is left.
bool take_line(const char* text, int length, int* at, char* out, size_t size) {
    if (*at >= length) return false;
    size_t n = 0;
    while (n + 1 < size && *at < length) {
        const char c = text[(*at)++];
        out[n++] = c;
        if (c == '\n') break;
    }
    out[n] = 0;
    return true;
}

// The user name on the first line, the password on the second.
bool read_login(const char* file, PublisherSettings* out) {
    const int f = pc_open_existing(file);
    if (f < 0) {
        config_notice(std::string("MQTT login file unreadable: ") + file + ": " + pc_disk_error(f));
        return false;
    }
    // A broker password anyone on the machine can read is no password.
    PcFileInfo info{};
    if (pc_handle_info(f, &info) == 0 && info.others_may_read)
        config_notice(std::string("MQTT login file readable by group or others: ") + file);
    char* fields[2] = {out->user, out->password};
    const size_t sizes[2] = {sizeof out->user, sizeof out->password};
    // Read into a buffer of our own, wiped after: no copy of the password is
    // left behind. The two lines can take no more than this.
    char text[sizeof out->user + sizeof out->password];
    const int length = pc_read_at(f, 0, text, int(sizes[0] - 1 + sizes[1] - 1));
    pc_close(f);
    int at = 0;
    for (int i = 0; i < 2; ++i) {
        if (!take_line(text, length, &at, fields[i], sizes[i])) {
            fields[i][0] = 0;
            break;
        }
        fields[i][std::strcspn(fields[i], "\r\n")] = 0;
    }
    explicit_bzero(text, sizeof text);
    if (!out->user[0]) {
        config_notice(std::string("MQTT login file holds no user name: ") + file);
        return false;
    }
    return true;
}

// The publisher's settings as the keys ask for them; false when there is
// nothing to run.
bool wanted_settings(PublisherSettings* s) {
    if (!settings.mqtt[0]) return false;
    const char* where = settings.mqtt;
    const char* colon = std::strrchr(where, ':');
    char* end = nullptr;
    long port = colon ? std::strtol(colon + 1, &end, 10) : 0;
    if (!colon || colon == where || !end || end == colon + 1 || *end || port < 1 || port > 65535 ||
        size_t(colon - where) >= sizeof s->host) {
        config_notice(std::string("MQTT setting is not host:port: ") + where);
        return false;
    }
    std::snprintf(s->host, sizeof s->host, "%.*s", int(colon - where), where);
    s->port = int32_t(port);
    char station[65] = {};  // a host name is at most 64 characters
    std::snprintf(station, sizeof station, "%s", settings.station);
    if (!station[0] && (gethostname(station, sizeof station - 1) != 0 || !station[0]))
        std::snprintf(station, sizeof station, "veldar");
    if (!topic_name_ok(station)) {
        config_notice(std::string("STATION name not usable in an MQTT topic: ") + station);
        return false;
    }
    std::snprintf(s->client_id, sizeof s->client_id, "veldar-%s", station);
    std::snprintf(s->status_topic, sizeof s->status_topic, "veldar/%s/status", station);
    std::snprintf(s->online, sizeof s->online, "online");
    std::snprintf(s->offline, sizeof s->offline, "offline");
    for (int nc = 0; nc < 4; ++nc)
        std::snprintf(state_topics[nc], sizeof state_topics[nc], "veldar/%s/nc%d/state", station, nc + 1);
    std::snprintf(events_topic, sizeof events_topic, "veldar/%s/events", station);
    if (settings.mqttlogin[0] && !read_login(settings.mqttlogin, s)) return false;
    if (settings.mqttcafile[0]) {
        pc_host_path(settings.mqttcafile, s->cafile, sizeof s->cafile);
        // Looked at as the login file is: the TLS library would wait on a FIFO.
        const int ca = pc_open_existing(s->cafile);
        if (ca < 0) {
            config_notice(std::string("MQTT CA file unreadable: ") + settings.mqttcafile + ": " + pc_disk_error(ca));
            return false;
        }
        pc_close(ca);
    }
    s->version = settings.mqttversion == 5 ? 5 : 311;
    return true;
}

// ---------------------------------------------------------------- sink

int16_t sink_configure() {
    const PcPublisher* publisher = pc_publisher();
    PublisherSettings s{};
    bool wanted = wanted_settings(&s);
    int16_t started = 0;
    if (publisher) {
        if (wanted) started = publisher->start(&s);
        else publisher->stop();
    }
    explicit_bzero(&s, sizeof s);
    for (bool& h : handed) h = false;
    return started;
}

void sink_state(int16_t nc, const NcStatus* status) {
    const PcPublisher* publisher = pc_publisher();
    if (!publisher || nc < 0 || nc > 3) return;
    // The host's clock itself: a read of the PC's would serve interrupts here.
    StatePicture picture{*status, pc_clock_us()};
    int16_t flags = 0;
    if (!handed[nc] || last_state[nc] != status->state || last_outcome[nc] != status->outcome) flags |= PUBLISH_NOW;
    // A hold goes on while the station waits in it: its length grows on the publisher's side.
    if (status->state == NC_HOLDING) flags |= PUBLISH_TICKING;
    handed[nc] = true;
    last_state[nc] = status->state;
    last_outcome[nc] = status->outcome;
    publisher->retain(nc, state_topics[nc], &picture, int16_t(sizeof picture), render_state, flags);
}

void sink_event(const AuditRecord* record) {
    const PcPublisher* publisher = pc_publisher();
    if (!publisher) return;
    char json[2048];
    if (format_audit_json(*record, json, sizeof json) < 0) return;
    publisher->queue(events_topic, json);
}

int16_t sink_take_notice(int16_t* level, char* text, int16_t size) {
    if (!pending_notices.empty()) {
        *level = WARNING;
        std::snprintf(text, size_t(size), "%s", pending_notices.front().c_str());
        pending_notices.pop_front();
        return 1;
    }
    const PcPublisher* publisher = pc_publisher();
    int16_t warning = 0;
    if (!publisher || !publisher->take_notice(&warning, text, size)) return 0;
    *level = warning ? WARNING : STATUS;
    return 1;
}

// At shut-down only.
void sink_stop() {
    const PcPublisher* publisher = pc_publisher();
    if (!publisher) return;
    if (publisher->end) publisher->end();
    else publisher->stop();
}

const StatusSink mqtt_sink = {sink_configure, sink_state, sink_event, sink_take_notice, sink_stop};

}  // namespace

void mqtt_status_install() { status_install_sink(&mqtt_sink); }

std::string nc_state_json(const NcStatus& s, int64_t now_us) {
    bool busy = in_transfer(s.state);
    int64_t elapsed_us = busy && s.started_us ? now_us - s.started_us : 0;
    // The first bytes go into the UART at once: a rate from them alone would be many times the line's.
    int64_t rate = elapsed_us >= RATE_AFTER_US ? int64_t(s.bytes) * 1000000 / elapsed_us : 0;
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
