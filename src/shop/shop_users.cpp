// Users, roles and password hashes of the shop page.
#include "shop/shop_users.h"

#include <argon2.h>
#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Argon2id with 19 MiB, two passes, one lane: the smallest the usual advice
// allows, so that a login on the office server takes some tens of ms.
constexpr uint32_t T_COST = 2;
// 19 times 1024 KiB. An encoded hash carries its own cost settings, so hashes already stored still
// verify after these constants change.
constexpr uint32_t M_COST_KIB = 19456;
constexpr uint32_t LANES = 1;
// Bytes of fresh random salt for each hash, so two users with the same password get different
// hashes.
constexpr size_t SALT = 16;
constexpr size_t HASH = 32;

// For a name that does not exist: the same work as for one that does.
const std::string& decoy_hash() {
    // Made on first use and then kept; C++ lets only one thread run this initialisation. It uses
    // the same cost settings as the hashes shop_add_user writes.
    static const std::string h = shop_hash_password("decoy password of no user");
    return h;
}

// Splits name:role:hash at the first two colons. In "mill1:viewer:$y$..." they stand at 5 and 12,
// so the role is the 6 characters from 6. The outputs may be partly written when it returns false,
// so callers must ignore them then.
bool parse_line(const std::string& line, std::string* name, ShopRole* role, std::string* hash) {
    size_t a = line.find(':');
    if (a == std::string::npos) return false;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) return false;
    *name = line.substr(0, a);
    *hash = line.substr(b + 1);
    return shop_user_name_ok(*name) && shop_role_from(line.substr(a + 1, b - a - 1), role) && !hash->empty();
}

}  // namespace

const char* shop_role_name(ShopRole role) { return role == ShopRole::programmer ? "programmer" : "viewer"; }

// Exact lower-case words only; role is left untouched on false.
bool shop_role_from(const std::string& text, ShopRole* role) {
    if (text == "viewer") *role = ShopRole::viewer;
    else if (text == "programmer") *role = ShopRole::programmer;
    else return false;
    return true;
}

// Leaving out ':' and line breaks matters: either would break the lines of the users file.
bool shop_user_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Returns an empty string when random bytes or hashing fail, so callers must test for that before
// storing it.
std::string shop_hash_password(const std::string& password) {
    unsigned char salt[SALT];
    if (RAND_bytes(salt, sizeof salt) != 1) return "";
    size_t length = argon2_encodedlen(T_COST, M_COST_KIB, LANES, SALT, HASH, Argon2_id);
    std::vector<char> encoded(length);
    int rc = argon2id_hash_encoded(T_COST, M_COST_KIB, LANES, password.data(), password.size(), salt, sizeof salt, HASH,
                                   encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return "";
    // Built from the C string, so the terminating null that argon2_encodedlen counts is left out.
    return std::string(encoded.data());
}

// The prefix of the stored hash picks the method: argon2id, or yescrypt through the system's
// crypt.
bool shop_password_matches(const std::string& password, const std::string& encoded) {
    if (encoded.rfind("$argon2id$", 0) == 0)
        return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
    if (encoded.rfind("$y$", 0) == 0) {
        struct crypt_data data {};
        const char* out = crypt_r(password.c_str(), encoded.c_str(), &data);
        // crypt_r reports failure with null or a text starting with '*'. The lengths are compared
        // first so that CRYPTO_memcmp, whose time does not depend on where the bytes differ, stays
        // inside both strings.
        bool same = out && out[0] != '*' && std::strlen(out) == encoded.size() &&
                    CRYPTO_memcmp(out, encoded.data(), encoded.size()) == 0;
        // out points into data, so the comparison has to be finished before this wipe.
        explicit_bzero(&data, sizeof data);
        return same;
    }
    return false;  // nothing weaker is taken
}

// The caller must hold lock_. Each call costs one stat; the file is read again only when its time
// or size has changed.
void ShopUsers::reload_locked() {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
        users_.clear();
        // No real size is -1, so the file is read again when it comes back, even with its old
        // time.
        seen_size_ = -1;
        return;
    }
    if (st.st_mtim.tv_sec == seen_.tv_sec && st.st_mtim.tv_nsec == seen_.tv_nsec && st.st_size == seen_size_) return;
    // Noted before reading, so a later change to the file shows up as a difference at the next
    // call.
    seen_ = st.st_mtim;
    seen_size_ = st.st_size;
    users_.clear();
    std::ifstream f(path_);
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string name, hash;
        ShopRole role;
        // Lines that do not parse, blank ones included, are passed over. Of two lines for one name
        // the later wins.
        if (parse_line(line, &name, &role, &hash)) users_[name] = {role, hash};
    }
}

// Copies the entry under the lock and hashes after releasing it, since role_of needs the same lock
// for requests with a session and would otherwise wait out a slow hash.
bool ShopUsers::check(const std::string& name, const std::string& password, ShopRole* role) {
    std::string hash;
    ShopRole found = ShopRole::viewer;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        reload_locked();
        auto it = users_.find(name);
        if (it != users_.end()) {
            known = true;
            hash = it->second.hash;
            found = it->second.role;
        }
    }
    // An unknown name is still hashed, against the decoy; the known test below then refuses it
    // whatever the result.
    bool match = shop_password_matches(password, known ? hash : decoy_hash());
    if (!known || !match) return false;
    *role = found;
    return true;
}

bool ShopUsers::role_of(const std::string& name, ShopRole* role) {
    std::lock_guard<std::mutex> g(lock_);
    reload_locked();
    auto it = users_.find(name);
    if (it == users_.end()) return false;
    *role = it->second.role;
    return true;
}

// Adds the user or replaces the line of an existing one, so it also changes a password or role.
// Nothing is written until all inputs are checked and the hash is made.
bool shop_add_user(const std::string& path, const std::string& name, const std::string& role,
                   const std::string& password, std::string* why) {
    ShopRole r;
    if (!shop_user_name_ok(name)) {
        *why = "user name must be 1 to 32 letters, digits, '.', '_' or '-'";
        return false;
    }
    if (!shop_role_from(role, &r)) {
        *why = "role must be viewer or programmer";
        return false;
    }
    if (password.size() < 8) {
        *why = "password must have at least 8 characters";
        return false;
    }
    std::string hash = shop_hash_password(password);
    if (hash.empty()) {
        *why = "password could not be hashed";
        return false;
    }
    std::vector<std::string> lines;
    {
        std::ifstream f(path);
        std::string line;
        bool replaced = false;
        while (std::getline(f, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The colon keeps "ann" from matching the line of "anna". Further lines of the same
            // name are dropped, as the last one would win on reading.
            if (line.rfind(name + ":", 0) == 0) {
                if (replaced) continue;
                line = name + ":" + role + ":" + hash;
                replaced = true;
            }
            lines.push_back(line);
        }
        if (!replaced) lines.push_back(name + ":" + role + ":" + hash);
    }
    // The new text goes to a second file in the same directory and is renamed over the old one, so
    // a running server reads either the old list or the new one, not half of it.
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot write " + temp + ": " + strerror(errno);
        return false;
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    // The mode given to open applies only to a file it creates, so fchmod also covers a leftover
    // temporary file. fsync comes before the rename so that the new name does not point to data
    // still unwritten.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}
