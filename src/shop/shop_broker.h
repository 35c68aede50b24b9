// The service's subscription on the shop's broker: veldar/# with the keys
// a station uses (MQTT, MQTTLOGIN, MQTTCAFILE, MQTTVERSION), on a thread of
// libmosquitto's own that reconnects by itself. Each message goes to the
// Machines table; one that is garbage or too large costs a log line; an
// event calls on_event (the vault is fetched: a station has pushed).
#pragma once

#include <functional>
#include <string>

#include "shop/shop_config.h"
#include "shop/shop_machines.h"

class ShopBroker {
public:
    ShopBroker(const ShopConfig& config, ShopMachines* machines, std::function<void()> on_event);
    ~ShopBroker();
    // false with a reason when the keys cannot work (the login file, say).
    bool start(std::string* why);
    void stop();
    // For the page's notice: whether the broker is connected now.
    bool connected() const;

    struct Impl;

private:
    Impl* impl_;
};
