// Every station's NCs as the broker last told them: the retained states
// (veldar/STATION/ncN/state), each station's online/offline status, and the
// events that say a transfer ended. Rebuilt from the retained topics at
// each start; nothing here is stored. Each row carries the number of the
// change that last touched it, so a live page sends only what changed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shop/shop_json.h"

struct ShopNcRow {
    std::string station;
    int nc = 0;  // 1 to 4; 0 for a station known only by its status
    ShopJsonObject state;
    bool online = true;
    uint64_t change = 0;
};

enum class ShopMessage { state, status, event, ignored, dropped };

class ShopMachines {
public:
    static constexpr size_t MAX_PAYLOAD = 64 * 1024;  // a state is some hundred bytes
    static constexpr size_t MAX_STATIONS = 2000;

    // One message from veldar/#; why says what was wrong with a dropped one.
    ShopMessage apply(const std::string& topic, const std::string& payload, std::string* why);
    // The rows touched after change since (0: all), in station and NC order.
    std::vector<ShopNcRow> rows(uint64_t since, uint64_t* now);
    // Waits until a change after since, or timeout_ms; the newest change.
    uint64_t wait(uint64_t since, int timeout_ms);
    // Ends every wait (the service stops).
    void wake_all();
    bool stopping();

private:
    struct Station {
        bool online = true;
        bool known_status = false;
        ShopNcRow ncs[4];
        bool has[4] = {};
        uint64_t status_change = 0;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Station> stations_;
    uint64_t change_ = 0;
    bool stopping_ = false;
};

// A station's name as a topic level may hold it: 1 to 64 bytes, no '/',
// '+', '#' or control character.
bool shop_station_name_ok(const std::string& name);
