// The users file of the shop page: one user per line, NAME:ROLE:HASH, the
// hash made for passwords (Argon2id; the system's crypt with yescrypt is
// read too). A viewer sees everything; a programmer may also decide on the
// import queue and release. The file is read again when it changes, so
// `veldar-shop adduser` needs no restart.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>

enum class ShopRole { viewer, programmer };

const char* shop_role_name(ShopRole role);
bool shop_role_from(const std::string& text, ShopRole* role);
// Letters, digits, '.', '_' and '-', 1 to 32 of them.
bool shop_user_name_ok(const std::string& name);

// An Argon2id hash of the password with a fresh salt, in its encoded form.
std::string shop_hash_password(const std::string& password);
// Whether the password matches an encoded hash ($argon2id$ or $y$).
bool shop_password_matches(const std::string& password, const std::string& encoded);

class ShopUsers {
public:
    explicit ShopUsers(std::string path) : path_(std::move(path)) {}
    // The user's role when name and password match; false otherwise, in
    // about the same time whether or not the name exists.
    bool check(const std::string& name, const std::string& password, ShopRole* role);
    // The role a user has now (a role taken away ends what a session may do).
    bool role_of(const std::string& name, ShopRole* role);
    const std::string& path() const { return path_; }

private:
    struct User {
        ShopRole role;
        std::string hash;
    };
    void reload_locked();
    std::string path_;
    std::mutex lock_;
    std::map<std::string, User> users_;
    struct timespec seen_{};
    long long seen_size_ = -1;
};

// Adds or changes a user in the file (made, mode 0600, when missing):
// written to a temporary name and renamed into place. false with a reason.
bool shop_add_user(const std::string& path, const std::string& name, const std::string& role,
                   const std::string& password, std::string* why);
