// A message broker that the station's status goes out to, as the host
// gives it (MQTT on Linux): one const table of operations the host
// installs, as a serial line's. Every operation is called on the station's
// thread, and all but end return at once: a replaced client's goodbye is
// waited for on its successor's thread; end, at the process's end, gives
// the goodbye at most a second. The host's client works on a thread of its
// own and calls into the station only through a render function handed to
// it, which must use nothing but its arguments.
#pragma once

#include <cstdint>

struct PublisherSettings {
    char host[128];
    int32_t port;
    char client_id[80];
    // Retained: online at each connection, offline at the end and as the
    // will for an end the client has no say in.
    char status_topic[96];
    char online[16];
    char offline[16];
    char user[256];       // empty: no login
    char password[256];   // wiped by the caller once start has taken it
    char cafile[256];     // host path of the CA certificate: TLS; empty: none
    int16_t version;      // 5, or 311 for MQTT 3.1.1
};

// Makes the payload of a retained topic from the picture the station
// handed over, age_us after the station took it. Returns the payload's
// length, or -1 when it does not fit in size.
using PublishRender = int (*)(const void* picture, int64_t age_us, char* out, int size);

enum PublishFlags : int16_t {
    PUBLISH_NOW = 1,      // news (not a figure going on): out at once, not paced
    PUBLISH_TICKING = 2,  // the payload changes with time alone: made anew while it stands
};
constexpr int16_t PUBLISH_SLOTS = 8;
constexpr int16_t PUBLISH_PICTURE_SIZE = 512;

struct PcPublisher {
    const char* kind;
    // Publish with these settings; a client already running with the same
    // ones goes on, one that could not be set up is started again. 1 when
    // started or going on.
    int16_t (*start)(const PublisherSettings* settings);
    // Say offline and let go of the broker; nothing when none runs.
    void (*stop)();
    // The newest picture of a retained topic (slot 0 to PUBLISH_SLOTS - 1):
    // only the newest is ever sent, at most twice a second unless
    // PUBLISH_NOW, and every slot again after a reconnection.
    void (*retain)(int16_t slot, const char* topic, const void* picture, int16_t size, PublishRender render,
                   int16_t flags);
    // A message that is not retained, kept in a bounded queue while the
    // broker is slow or away; the queue drops its oldest, counted.
    void (*queue)(const char* topic, const char* payload);
    // What the client has to say (connected, refused, away, dropped): 1
    // when one was taken; *warning is 1 for a problem, 0 for news.
    int16_t (*take_notice)(int16_t* warning, char* text, int16_t size);
    // As stop, at the process's end: the goodbye gets a moment (at most a
    // second) to reach the broker. Stop itself never waits.
    void (*end)();
};

void pc_install_publisher(const PcPublisher* publisher);  // null: none
const PcPublisher* pc_publisher();                         // null when none
