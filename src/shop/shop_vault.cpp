// The service's clone of the vault, fetched in the background, and the
// pictures the pages read.
#include "shop/shop_vault.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "vault/git_run.h"
#include "shop/shop_log.h"

namespace {

constexpr int EVENT_REFETCH_S = 5;  // a station pushes its record soon after the event
// Bounds the cache and also the work per fetch, since build() makes each cached history again.
constexpr size_t HISTORIES_KEPT = 64;

int64_t wall_s() { return int64_t(time(nullptr)); }

constexpr int GIT_TIMEOUT_MS = 120000;  // a remote that hangs holds the worker, never a page

// The ref a branch is read from, as the office library reads it: the
// remote's copy when there is a remote.
std::string branch_ref(const vault::OfficeRepo& repo, const std::string& branch) {
    return repo.remote.empty() ? "refs/heads/" + branch : "refs/remotes/" + repo.remote + "/" + branch;
}

// path -> blob id of every file on a branch; false when the branch is not there.
bool branch_files(const vault::OfficeRepo& repo, const std::string& branch, std::map<std::string, std::string>* out) {
    out->clear();
    vault::GitCall call;
    call.dir = repo.dir;
    // -z ends each entry with NUL and leaves paths unquoted, so odd bytes in a file name come
    // through as they are.
    call.args = {"ls-tree", "-r", "-z", "--full-tree", branch_ref(repo, branch), "--"};
    call.timeout_ms = GIT_TIMEOUT_MS;
    vault::GitResult r = vault::run_git(call);
    if (!r.ok()) return false;
    const std::string& text = r.out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\0', i);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(i, end - i);
        i = end + 1;
        // "MODE TYPE ID\tPATH"
        size_t tab = entry.find('\t');
        if (tab == std::string::npos) continue;
        std::string meta = entry.substr(0, tab);
        // For "100644 blob 1f3a..." s1 is 6 and s2 is 11: the type is compared from 7 and the id
        // starts at 12. A submodule entry has the type "commit" and is passed over.
        size_t s1 = meta.find(' '), s2 = meta.rfind(' ');
        if (s1 == std::string::npos || s2 == s1 || meta.compare(s1 + 1, 4, "blob") != 0) continue;
        (*out)[entry.substr(tab + 1)] = meta.substr(s2 + 1);
    }
    return true;
}

}  // namespace

bool shop_program_path_ok(const std::string& path) {
    // A leading '-' could be taken for an option on a command line.
    if (path.empty() || path.size() > 255 || path[0] == '/' || path[0] == '-') return false;
    for (char c : path) {
        // Plain char may be signed; without the cast the bytes of UTF-8 letters would be negative
        // and fail as control characters. The colon is refused because Git separates revision and
        // path with it.
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '\\' || c == ':') return false;
    }
    size_t i = 0;
    // The <= matters for a trailing slash: after "a/" i equals the size, the last part comes out
    // empty and the path is refused.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        std::string part = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return true;
}

bool shop_commit_ok(const std::string& id) {
    // Lower case only, as Git prints ids.
    return id.size() >= 7 && id.size() <= 40 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

ShopVault::ShopVault(const ShopConfig& config) : config_(config) {
    // An empty picture of generation 0, so that picture() has something to give before the first
    // fetch.
    picture_ = std::make_shared<ShopVaultPicture>();
}

// A std::thread destroyed while still joinable would end the process.
ShopVault::~ShopVault() { stop(); }

void ShopVault::start() { thread_ = std::thread([this] { run(); }); }

void ShopVault::stop() {
    {
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep. The join below must be outside the lock, because the worker needs the lock to
        // wake and see the flag.
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void ShopVault::poke() {
    std::lock_guard<std::mutex> g(lock_);
    // A poke during a fetch stays set and starts the next pass at once; several before the worker
    // looks count as one.
    poked_ = true;
    wake_.notify_all();
}

bool ShopVault::ready() const {
    std::lock_guard<std::mutex> g(lock_);
    return ready_;
}

std::shared_ptr<const ShopVaultPicture> ShopVault::picture() const {
    std::lock_guard<std::mutex> g(lock_);
    // The caller's share keeps this picture alive when build() puts a newer one in place; a
    // published picture is not changed any more.
    return picture_;
}

std::string ShopVault::problem(int64_t* since_s) const {
    std::lock_guard<std::mutex> g(lock_);
    // The time means something only while the returned text is not empty: clearing the problem
    // leaves it standing.
    if (since_s) *since_s = problem_since_s_;
    return problem_;
}

bool ShopVault::ensure_clone(std::string* error) {
    struct stat st {};
    if (stat(config_.vault.c_str(), &st) != 0) {
        if (config_.vaultremote.empty() || config_.vaultremote[0] == '-') {
            *error = "VAULTREMOTE not usable: " + config_.vaultremote;
            return false;
        }
        // Bare: the service reads and commits with Git's plumbing, never a working tree.
        vault::GitCall call;
        call.dir = ".";
        call.args = {"clone", "--quiet", "--bare", "--", config_.vaultremote, config_.vault};
        call.timeout_ms = GIT_TIMEOUT_MS;
        vault::GitResult r = vault::run_git(call);
        if (!r.ok()) {
            *error = "the vault could not be cloned from " + config_.vaultremote + ": " + r.reason();
            return false;
        }
        shop_log("vault cloned from %s into %s", shop_log_text(config_.vaultremote).c_str(), config_.vault.c_str());
    }
    // Opened into a local first, then stored together with ready_ under the lock: whoever sees
    // ready() true finds repo_ filled. run() comes here only until then, so repo_ stays unchanged
    // afterwards and can be read without the lock.
    vault::OfficeRepo repo;
    if (!vault::office_open(config_.vault, &repo, error)) return false;
    std::lock_guard<std::mutex> g(lock_);
    repo_ = repo;
    ready_ = true;
    return true;
}

void ShopVault::build(bool fetched) {
    auto p = std::make_shared<ShopVaultPicture>();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Without an answer from the remote the old time is carried over, while the trees and
        // records are still read again from the clone.
        p->fetched_s = fetched ? wall_s() : picture_->fetched_s;
        p->generation = ++generation_;
    }
    std::string error;
    branch_files(repo_, repo_.release_branch, &p->release);
    branch_files(repo_, repo_.main_branch, &p->main);
    if (!vault::office_pending(repo_, &p->pending, &error)) shop_log("vault: pending receptions not read: %s", error.c_str());
    if (!vault::office_audit(repo_, "", &p->audit, &error)) shop_log("vault: audit records not read: %s", error.c_str());
    // The page needs one field beyond the record's named ones: the rest goes.
    for (vault::AuditEntry& e : p->audit) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto& f : e.fields)
            if (f.first == "bytes") kept.push_back(std::move(f));
        e.fields = std::move(kept);
    }
    // Newest first across the stations, whatever order the branches gave.
    std::stable_sort(p->audit.begin(), p->audit.end(),
                     [](const vault::AuditEntry& a, const vault::AuditEntry& b) { return a.start > b.start; });
    // The lists hold indexes into audit, so they are made after the sort, and audit must keep its
    // order from here on. A name without a separator is taken whole, as npos + 1 is 0.
    for (size_t i = 0; i < p->audit.size(); ++i) {
        const vault::AuditEntry& e = p->audit[i];
        if (e.kind == "send") p->sends_by_name[e.file.substr(e.file.find_last_of("/\\") + 1)].push_back(i);
    }
    std::vector<std::string> seen;
    {
        // Publishing and copying the names belong in one locked section: the first history() call
        // that sees the new generation empties histories_, and the names would be lost. The lock
        // is released before history() is called, which takes it itself.
        std::lock_guard<std::mutex> g(lock_);
        picture_ = p;
        for (const auto& [path, h] : histories_) seen.push_back(path);
    }
    // The programs looked at under the last picture are made again now, on
    // this thread, so that their pages stay quick across fetches.
    for (const std::string& path : seen) history(path, &error);
    // Reading every record takes far more than the picture keeps: give it back.
    malloc_trim(0);
}

void ShopVault::refresh_now() {
    // work_ is taken before lock_ and held throughout; lock_ is held only for short moments, so
    // pages can read while Git runs.
    std::lock_guard<std::mutex> w(work_);
    if (!ready()) return;
    std::string error;
    bool fetched = vault::office_fetch(repo_, &error);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fetched) {
            if (!problem_.empty()) shop_log("vault remote answers again");
            problem_.clear();
        } else if (problem_.empty()) {
            // Set only when no problem stands, so the time stays that of the first failure and the
            // log gets one line per outage.
            problem_ = error;
            problem_since_s_ = wall_s();
            shop_log("vault remote away: %s; the pages show the last fetched state", error.c_str());
        }
    }
    build(fetched);
}

void ShopVault::run() {
    // Due at once, so the first pass clones without waiting.
    auto next_fetch = std::chrono::steady_clock::now();
    auto refetch = std::chrono::steady_clock::time_point::max();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            auto until = std::min(next_fetch, refetch);
            wake_.wait_until(g, until, [&] { return stopping_ || poked_; });
            if (stopping_) return;
            if (poked_) {
                poked_ = false;
                // A poke fetches right away and once more after the delay, in case the station's
                // push was not there yet. With a poke at 0 s and VAULTFETCH at 60, fetches start
                // at about 0, 5 and 65 s.
                refetch = std::chrono::steady_clock::now() + std::chrono::seconds(EVENT_REFETCH_S);
            } else if (std::chrono::steady_clock::now() >= refetch) {
                refetch = std::chrono::steady_clock::time_point::max();
            }
        }
        // Set before the work, so a failed clone also waits its turn instead of looping without
        // pause.
        next_fetch = std::chrono::steady_clock::now() + std::chrono::seconds(config_.vaultfetch);
        if (!ready()) {
            std::string error;
            if (!ensure_clone(&error)) {
                std::lock_guard<std::mutex> g(lock_);
                if (problem_ != error) {
                    shop_log("vault not usable: %s; trying again", error.c_str());
                    problem_ = error;
                    problem_since_s_ = wall_s();
                }
                continue;
            }
        }
        refresh_now();
    }
}

std::shared_ptr<const ShopProgramHistory> ShopVault::history(const std::string& path, std::string* error) {
    // One picture serves the whole call, so the sends and the generation belong together even if a
    // new one is published meanwhile.
    std::shared_ptr<const ShopVaultPicture> p = picture();
    const uint64_t generation = p->generation;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (histories_generation_ != generation) {
            histories_.clear();
            histories_generation_ = generation;
        }
        auto it = histories_.find(path);
        if (it != histories_.end()) return it->second;
    }
    if (!ready()) {
        *error = "the vault is not cloned yet";
        return nullptr;
    }
    // The revisions from Git; the sends from the picture's records, read once per fetch.
    vault::History full;
    if (!vault::office_revisions(repo_, path, &full.revisions, error)) return nullptr;
    // The last part of the path only narrows the search; audit_names_path decides, as programs in
    // different folders can share a file name.
    auto by_name = p->sends_by_name.find(path.substr(path.rfind('/') + 1));
    if (by_name != p->sends_by_name.end())
        for (size_t i : by_name->second)
            if (vault::audit_names_path(p->audit[i], path)) full.deliveries.push_back(p->audit[i]);
    auto h = std::make_shared<ShopProgramHistory>();
    h->revisions = std::move(full.revisions);
    // Counted before the cut: of 350 sends the total says 350 and the newest 200 stay, the list
    // being newest first.
    h->deliveries_total = full.deliveries.size();
    if (full.deliveries.size() > ShopProgramHistory::DELIVERIES_KEPT) full.deliveries.resize(ShopProgramHistory::DELIVERIES_KEPT);
    h->deliveries = std::move(full.deliveries);
    std::lock_guard<std::mutex> g(lock_);
    // Git ran without the lock, so the cache may have moved to another generation; the result then
    // goes to the caller but is not kept.
    if (histories_generation_ == generation) {
        if (histories_.size() >= HISTORIES_KEPT) histories_.clear();
        histories_[path] = h;
    }
    return h;
}
