// The host's publisher on an MQTT broker (libmosquitto): MQTT 3.1.1 or 5,
// a login, TLS with a CA file, a retained online/offline status with a
// last will, and reconnection with back-off. The client runs on a thread of
// its own; the station only hands it pictures and messages under a short
// lock and never waits for the broker. Nothing is subscribed: what the
// broker sends never reaches the station.
#pragma once

#include "pc/publisher.h"

const PcPublisher* mqtt_publisher();
// How long a broker that took the connection may leave CONNECT unanswered
// (10 s; for tests).
void mqtt_set_connect_answer_wait_ms(int ms);
