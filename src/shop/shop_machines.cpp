// The Machines table from the broker's messages.
#include "shop/shop_machines.h"

#include <chrono>

// Turns broker messages into a table of stations and their NCs and lets readers wait for what
// changed. apply checks a message without the lock, then files it under lock_ with the next number
// of change_; rows and wait compare those numbers with the one a reader last saw. A reader
// therefore loops: wait for a number above its own, take the rows since its own, keep the number
// that rows hands back. wake_all ends the waits for good, because stopping_ is not cleared again.
bool shop_station_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

ShopMessage ShopMachines::apply(const std::string& topic, const std::string& payload, std::string* why) {
    if (payload.size() > MAX_PAYLOAD) {
        *why = std::to_string(payload.size()) + " bytes, more than " + std::to_string(MAX_PAYLOAD);
        return ShopMessage::dropped;
    }
    // veldar/STATION/status, veldar/STATION/events, veldar/STATION/ncN/state
    if (topic.rfind("veldar/", 0) != 0) return ShopMessage::ignored;
    // From veldar/S1/nc2/state this leaves S1/nc2/state; the first slash then parts station S1
    // from leaf nc2/state.
    std::string rest = topic.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return ShopMessage::ignored;
    std::string station = rest.substr(0, slash);
    std::string leaf = rest.substr(slash + 1);
    if (!shop_station_name_ok(station)) {
        *why = "station name not usable";
        return ShopMessage::dropped;
    }
    int nc = 0;
    // Nine characters are nc, one digit and /state, so nc2/state gives 2, while nc5/state and
    // nc12/state are ignored.
    if (leaf.size() == 9 && leaf.rfind("nc", 0) == 0 && leaf.compare(3, 6, "/state") == 0 && leaf[2] >= '1' &&
        leaf[2] <= '4')
        nc = leaf[2] - '0';
    else if (leaf != "status" && leaf != "events")
        return ShopMessage::ignored;

    ShopJsonObject fields;
    if (leaf == "status") {
        if (payload != "online" && payload != "offline") {
            *why = "status neither online nor offline";
            return ShopMessage::dropped;
        }
    } else if (payload.empty() && nc) {
        // A retained state cleared by whoever runs the broker: the NC is gone.
    } else if (!shop_parse_flat_json(payload, &fields)) {
        *why = "not a flat JSON object";
        return ShopMessage::dropped;
    }
    // An event is checked but leaves the table and change_ alone, so it wakes no waiting page.
    if (leaf == "events") return ShopMessage::event;

    std::lock_guard<std::mutex> g(lock_);
    auto it = stations_.find(station);
    if (it == stations_.end()) {
        // The limit holds for new stations only; known ones are still updated when the table is
        // full.
        if (stations_.size() >= MAX_STATIONS) {
            *why = "more than " + std::to_string(MAX_STATIONS) + " stations";
            return ShopMessage::dropped;
        }
        it = stations_.emplace(station, Station{}).first;
    }
    Station& s = it->second;
    ++change_;
    if (nc) {
        ShopNcRow& row = s.ncs[nc - 1];
        row.station = station;
        row.nc = nc;
        row.state = std::move(fields);
        row.online = s.online;
        row.change = change_;
        s.has[nc - 1] = !payload.empty();
    } else {
        s.known_status = true;
        s.online = payload == "online";
        s.status_change = change_;
        // Rows carry their own copy of online, so a status has to touch all four, or a page would
        // keep the old one.
        for (ShopNcRow& row : s.ncs) {
            row.online = s.online;
            row.change = change_;
        }
    }
    changed_.notify_all();
    return nc ? ShopMessage::state : ShopMessage::status;
}

std::vector<ShopNcRow> ShopMachines::rows(uint64_t since, uint64_t* now) {
    std::vector<ShopNcRow> out;
    // The rows and the number in now come from one hold of lock_, so no change can fall between
    // them and be missed.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [name, s] : stations_) {
        bool any = false;
        for (int n = 0; n < 4; ++n) {
            if (!s.has[n]) continue;
            any = true;
            if (s.ncs[n].change > since) out.push_back(s.ncs[n]);
        }
        if (!any && s.status_change > since) {
            ShopNcRow row;
            row.station = name;
            row.online = s.online;
            row.change = s.status_change;
            out.push_back(row);
        }
    }
    if (now) *now = change_;
    return out;
}

uint64_t ShopMachines::wait(uint64_t since, int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // The condition is tested before sleeping, so a change made before the call returns at once;
    // after a timeout the result may still equal since.
    changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return change_ > since || stopping_; });
    return change_;
}

void ShopMachines::wake_all() {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    changed_.notify_all();
}

bool ShopMachines::stopping() {
    std::lock_guard<std::mutex> g(lock_);
    return stopping_;
}
