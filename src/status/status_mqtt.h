// The station's status on the shop's MQTT broker: a retained state per NC
// (veldar/STATION/ncN/state), a retained online/offline status with a last
// will (veldar/STATION/status) and each audit record as an event
// (veldar/STATION/events). This part decides what goes out and reads the
// keys and the login file; the host's publisher carries it to the broker.
#pragma once

#include <cstdint>
#include <string>

struct NcStatus;

// Installs the MQTT sink for the status records. Nothing is opened until a
// load of the settings names a broker (MQTT) and the host has a publisher.
void mqtt_status_install();

// The state published for an NC; now_us is the host clock at which the
// picture stands. (Events are the audit record's own JSON form.)
std::string nc_state_json(const NcStatus& status, int64_t now_us);
