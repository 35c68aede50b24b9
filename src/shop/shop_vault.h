// The service's clone of the vault and what the pages read from it. A
// worker thread clones it once, fetches it every VAULTFETCH seconds and
// soon after each event from a station, and after each fetch builds a new
// picture (the release tree, what waits on main, the pending receptions,
// every audit record); the pages read the newest picture and never wait
// for Git or for the remote. A remote that is away leaves the last picture
// standing, with the time it was fetched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shop/shop_config.h"
#include "vault/vault_office.h"

struct ShopVaultPicture {
    int64_t fetched_s = 0;        // when the remote last answered (0: never)
    uint64_t generation = 0;
    std::map<std::string, std::string> release;  // path to blob id, on the release branch
    std::map<std::string, std::string> main;     // the same on main
    std::vector<vault::Reception> pending;
    std::vector<vault::AuditEntry> audit;        // every station's, newest first
    // The sends in audit by the file's name (its last part), newest first:
    // a program's page looks its deliveries up here, not in every record.
    std::unordered_map<std::string, std::vector<size_t>> sends_by_name;
};

// A program's history as its page shows it: every revision, the newest
// sends (a program sent every day for years has many), and how many in all.
struct ShopProgramHistory {
    static constexpr size_t DELIVERIES_KEPT = 200;
    std::vector<vault::Revision> revisions;
    std::vector<vault::AuditEntry> deliveries;
    size_t deliveries_total = 0;
};

class ShopVault {
public:
    explicit ShopVault(const ShopConfig& config);
    ~ShopVault();
    void start();
    void stop();
    // A station pushed (an event came): fetch soon.
    void poke();
    // Fetches and builds the picture now, on the caller's thread (after a decision).
    void refresh_now();

    std::shared_ptr<const ShopVaultPicture> picture() const;
    // The last problem with the remote ("" while it answers), and since when.
    std::string problem(int64_t* since_s) const;
    const vault::OfficeRepo& repo() const { return repo_; }
    bool ready() const;

    // A program's history, kept per picture so that a page is built once.
    std::shared_ptr<const ShopProgramHistory> history(const std::string& path, std::string* error);

private:
    void run();
    bool ensure_clone(std::string* error);
    void build(bool fetched);
    ShopConfig config_;
    vault::OfficeRepo repo_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::mutex work_;  // one fetch and build at a time
    bool stopping_ = false;
    bool poked_ = false;
    bool ready_ = false;
    std::shared_ptr<const ShopVaultPicture> picture_;
    std::string problem_;
    int64_t problem_since_s_ = 0;
    uint64_t generation_ = 0;
    std::map<std::string, std::shared_ptr<const ShopProgramHistory>> histories_;
    uint64_t histories_generation_ = 0;
    std::thread thread_;
};

// Whether a program path from a request may be looked up: relative, no
// "." or ".." part, no empty part, no NUL or control character, no
// backslash, at most 255 bytes. (It must then also be in the picture.)
bool shop_program_path_ok(const std::string& path);
// A commit id from a request: 7 to 40 hex digits.
bool shop_commit_ok(const std::string& id);
