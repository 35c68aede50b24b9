// Sessions, form tokens and the login limit of the shop page.
#include "shop/shop_access.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace {

// From this size on, count sweeps out entries whose window has passed before it adds to a table.
constexpr size_t TABLE_LIMIT = 10000;  // addresses and names remembered at most

}  // namespace

// Each byte gives two hex digits, high half first (0x3F becomes "3f"), so 32 bytes make 64
// characters. Empty when the generator fails.
std::string shop_random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// An empty token matches nothing, not even another empty one. Sizes are compared first because
// CRYPTO_memcmp reads a.size() bytes from both; its time does not depend on where they differ.
bool shop_tokens_equal(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ShopSessions::open(const std::string& user, ShopRole role, int64_t now_s) {
    std::string token = shop_random_token();
    std::string csrf = shop_random_token();
    if (token.empty() || csrf.empty()) return "";
    std::lock_guard<std::mutex> g(lock_);
    // erase returns the next iterator, which keeps the loop valid while entries go.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now_s - it->second.last_s > IDLE_S ? sessions_.erase(it) : std::next(it);
    sessions_[token] = {user, role, csrf, now_s};
    return token;
}

bool ShopSessions::find(const std::string& token, int64_t now_s, ShopSession* out) {
    if (token.empty()) return false;
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    if (now_s - it->second.last_s > IDLE_S) {
        sessions_.erase(it);
        return false;
    }
    // Each successful find restarts the idle time.
    it->second.last_s = now_s;
    *out = it->second;
    return true;
}

// Unlike find, this neither renews nor erases the session, so asking does not prolong it.
bool ShopSessions::alive(const std::string& token, int64_t now_s) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(token);
    return it != sessions_.end() && now_s - it->second.last_s <= IDLE_S;
}

void ShopSessions::close(const std::string& token) {
    std::lock_guard<std::mutex> g(lock_);
    sessions_.erase(token);
}

// The caller holds lock_. The window runs from the first failure counted, so later failures do not
// extend it.
bool ShopLoginLimit::blocked(std::map<std::string, Count>& table, const std::string& key, int64_t now_s) {
    auto it = table.find(key);
    if (it == table.end()) return false;
    if (now_s - it->second.first_s >= WINDOW_S) {
        table.erase(it);
        return false;
    }
    return it->second.failures >= MAX_FAILURES;
}

void ShopLoginLimit::count(std::map<std::string, Count>& table, const std::string& key, int64_t now_s) {
    if (table.size() >= TABLE_LIMIT)
        for (auto it = table.begin(); it != table.end();)
            it = now_s - it->second.first_s >= WINDOW_S ? table.erase(it) : std::next(it);
    Count& c = table[key];
    // A new key or a passed window starts again at now_s, and this failure then counts as 1.
    if (c.failures == 0 || now_s - c.first_s >= WINDOW_S) c = {0, now_s};
    ++c.failures;
}

bool ShopLoginLimit::allowed(const std::string& address, const std::string& name, int64_t now_s) {
    std::lock_guard<std::mutex> g(lock_);
    return !blocked(by_address_, address, now_s) && !blocked(by_name_, name, now_s);
}

void ShopLoginLimit::failed(const std::string& address, const std::string& name, int64_t now_s) {
    std::lock_guard<std::mutex> g(lock_);
    count(by_address_, address, now_s);
    count(by_name_, name, now_s);
}

// The address keeps its count, so one good login does not clear failures made there against other
// names.
void ShopLoginLimit::succeeded(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    by_name_.erase(name);
}
