// The station's status on the shop's MQTT broker (libmosquitto): a retained
// state per NC, a retained online/offline status with a last will, and an
// event per finished transfer, under veldar/STATION/. The client runs in a
// thread of its own; the station only hands it pictures, under a short lock,
// and never waits for the broker. Nothing is subscribed: what the broker
// sends never reaches the station.
#pragma once

#include <cstdint>
#include <string>

struct NcStatus;

// Installs the publisher as the station's status sink. Nothing is opened
// until a load of the settings names a broker (MQTT).
void mqtt_status_install();

// The state published for an NC, for the publisher and its tests. now_us
// is the host clock at which the picture stands. (Events are the audit
// record's own JSON form.)
std::string nc_state_json(const NcStatus& status, int64_t now_us);
// Messages that the bounded queue dropped since the start.
int64_t mqtt_dropped_messages();
