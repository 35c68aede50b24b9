// Who is logged in to the shop page: sessions behind a random cookie, a
// token per session that every form carries back, and the limit on failed
// logins per address and per name. Times are passed in, in seconds, so the
// rules are tested without waiting.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "shop/shop_users.h"

struct ShopSession {
    std::string user;
    ShopRole role = ShopRole::viewer;
    std::string csrf;
    int64_t last_s = 0;
};

// 32 random bytes as hex; empty when the system has no randomness to give.
std::string shop_random_token();
// Compared in a time that does not depend on where they differ.
bool shop_tokens_equal(const std::string& a, const std::string& b);

class ShopSessions {
public:
    static constexpr int64_t IDLE_S = 8 * 3600;  // a working day's pause
    std::string open(const std::string& user, ShopRole role, int64_t now_s);
    // The session of a cookie's token, its time of use moved on.
    bool find(const std::string& token, int64_t now_s, ShopSession* out);
    void close(const std::string& token);
    // Whether the session still stands, without counting as a use (a live
    // page left open must not keep its session from ending).
    bool alive(const std::string& token, int64_t now_s);

private:
    std::mutex lock_;
    std::map<std::string, ShopSession> sessions_;
};

// Failed logins: MAX_FAILURES within WINDOW_S from one address, or for one
// name, and further attempts are refused until the window has passed.
class ShopLoginLimit {
public:
    static constexpr int MAX_FAILURES = 5;
    static constexpr int64_t WINDOW_S = 300;
    bool allowed(const std::string& address, const std::string& name, int64_t now_s);
    void failed(const std::string& address, const std::string& name, int64_t now_s);
    void succeeded(const std::string& name);

private:
    struct Count {
        int failures = 0;
        int64_t first_s = 0;
    };
    bool blocked(std::map<std::string, Count>& table, const std::string& key, int64_t now_s);
    void count(std::map<std::string, Count>& table, const std::string& key, int64_t now_s);
    std::mutex lock_;
    std::map<std::string, Count> by_address_;
    std::map<std::string, Count> by_name_;
};
