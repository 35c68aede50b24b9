// The host's vault as the station's thread meets it: the operations table.
// The worker (vault_worker.cpp) owns every git call on the clone; the
// calls here write queue files, set flags and read the release's snapshot
// under one short lock, and return at once. The lock file beside .git is held with a
// record lock for the process's life, so a second station on the same
// clone stops at once, and a killed station's lock goes with its process.
#include "pc/host/vault_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "pc/host/host_clock.h"
#include "pc/host/vault_queue.h"
#include "pc/host/vault_tree.h"
#include "pc/host/vault_worker.h"
#include "vault/git_commit.h"

namespace {

namespace fs = std::filesystem;
using vault::GitResult;
using vault_tree::PartNames;
using vault_tree::capitals;
using vault_worker::Worker;
using vault_worker::network_timeout_ms;

constexpr char LOCK_NAME[] = ".veldar.lock";

std::unique_ptr<Worker> worker;

int16_t vault_start(const VaultSettings* s, char* why, int16_t size) {
    auto fail = [&](const std::string& text) {
        std::snprintf(why, size_t(size), "%s", text.c_str());
        return int16_t(0);
    };
    auto w = std::make_unique<Worker>();
    std::error_code ec;
    fs::create_directories(s->folder, ec);
    char real[PATH_MAX];
    if (!realpath(s->folder, real)) return fail(std::string("VAULT folder not usable: ") + s->folder);
    w->folder = real;
    w->remote = s->remote;
    w->branch = s->branch;
    w->station = s->station;
    w->sync_s = s->sync_s > 0 ? s->sync_s : 60;
    w->header = s->audit_header;
    // The clone is one station's: a second stops at once, as in one working
    // directory. A record lock belongs to the process alone: the git children
    // it starts never hold it, so a killed station's lock is gone with it.
    const std::string busy = "Another station uses the vault clone " + w->folder + " (" + LOCK_NAME + ")";
    if (worker) return fail(busy);
    const std::string lock_path = w->folder + "/" + LOCK_NAME;
    w->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (w->lock_fd < 0) return fail("VAULT folder not usable: " + w->folder + ": " + std::strerror(errno));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(w->lock_fd, F_SETLK, &whole) != 0) {
        close(w->lock_fd);
        return fail(busy);
    }
    auto release_lock = [&] {
        close(w->lock_fd);
        w->lock_fd = -1;
    };
    if (!fs::exists(w->folder + "/.git")) {
        for (const auto& e : fs::directory_iterator(w->folder, ec))
            if (e.path().filename() != LOCK_NAME) {
                release_lock();
                return fail("VAULT folder is not a Git clone and not empty: " + w->folder);
            }
        GitResult r = vault::git("", {"init", "-q", "-b", w->branch, w->folder});
        if (!r.ok()) {
            release_lock();
            return fail("VAULT clone could not be made: " + r.reason());
        }
    }
    w->git_dir = vault::git_dir_of(w->folder);
    if (w->git_dir.empty()) {
        release_lock();
        return fail("VAULT folder is not a Git clone: " + w->folder);
    }
    w->queue_dir = w->git_dir + "/veldar-queue";
    vault_queue::repair(w->git_dir, w->queue_dir);
    // Bytes exactly as stored, whatever attributes the library carries.
    vault::git(w->folder, {"config", "core.autocrlf", "false"});
    fs::create_directories(w->git_dir + "/info", ec);
    for (const auto& [name, line] : {std::pair<std::string, std::string>{"attributes", "* -text -filter"},
                                     {"exclude", LOCK_NAME}}) {
        FILE* f = std::fopen((w->git_dir + "/info/" + name).c_str(), "r");
        char buf[256];
        bool present = false;
        while (f && std::fgets(buf, sizeof buf, f))
            if (std::string(buf).rfind(line, 0) == 0) present = true;
        if (f) std::fclose(f);
        if (!present && (f = std::fopen((w->git_dir + "/info/" + name).c_str(), "a"))) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    if (!w->remote.empty()) {
        GitResult url = vault::git(w->folder, {"remote", "get-url", "origin"});
        if (!url.ok()) vault::git(w->folder, {"remote", "add", "origin", w->remote});
        else if (vault::trimmed(url.out) != w->remote) vault::git(w->folder, {"remote", "set-url", "origin", w->remote});
    }
    // What the clone holds is known before the first transfer or request:
    // local reads, as the catalogue's own scan at the start.
    w->released = vault_tree::blobs_at(w->folder, vault::resolve_commit(w->folder, "refs/heads/" + w->branch), nullptr);
    w->load_released_parts();
    w->load_library();
    char stamp[32];
    // Microseconds: a restart within the same second must not reuse an id.
    std::snprintf(stamp, sizeof stamp, "%017lld", (long long)host_calendar_us());
    w->run_stamp = stamp;
    worker = std::move(w);
    worker->thread = std::thread([] { worker->run(); });
    return 1;
}

void vault_stop() {
    if (!worker) return;
    {
        std::lock_guard<std::mutex> g(worker->lock);
        worker->stopping = true;
    }
    worker->cancel = true;
    worker->wake.notify_all();
    if (worker->thread.joinable()) worker->thread.join();
    if (worker->lock_fd >= 0) close(worker->lock_fd);
    worker.reset();
}

std::string next_job_id() {
    char id[48];
    std::snprintf(id, sizeof id, "%s-%08u", worker->run_stamp.c_str(), ++worker->sequence);
    return id;
}

void jobs_added() {
    {
        std::lock_guard<std::mutex> g(worker->lock);
        worker->jobs_waiting = true;
        // Pushed at once when the remote is there; after the back-off when not.
        worker->sync_requested = true;
    }
    worker->wake.notify_all();
}

int16_t vault_queue_reception(int16_t nc, const char* nc_name, const char* file, const char* name,
                              const char* message, char* job, int16_t job_size) {
    if (!worker) return 0;
    vault_queue::Job j;
    j.kind = "reception";
    j.id = next_job_id();
    j.path = worker->station + "/nc" + std::to_string(nc + 1) + "/" + name;
    j.author = nc_name && *nc_name ? nc_name : "NC" + std::to_string(nc + 1);
    for (char& c : j.author)
        if (c == '<' || c == '>') c = ' ';
    j.message = message;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) j.bytes.append(buf, size_t(n));
    close(fd);
    if (!vault_queue::write_job(worker->queue_dir, j)) return 0;
    std::snprintf(job, size_t(job_size), "%s", j.id.c_str());
    jobs_added();
    return 1;
}

int16_t vault_queue_audit(const char* line, const char* reception_job) {
    if (!worker) return 0;
    vault_queue::Job j;
    j.kind = "audit";
    j.id = next_job_id();
    j.reception = reception_job ? reception_job : "";
    j.bytes = line;
    if (!vault_queue::write_job(worker->queue_dir, j)) return 0;
    jobs_added();
    return 1;
}

int16_t vault_take_notice(int16_t* warning, char* text, int16_t size) {
    if (!worker) return 0;
    std::lock_guard<std::mutex> g(worker->lock);
    if (worker->notices.empty()) return 0;
    *warning = worker->notices.front().warning ? 1 : 0;
    std::snprintf(text, size_t(size), "%s", worker->notices.front().text.c_str());
    worker->notices.pop_front();
    return 1;
}

int16_t vault_release_waiting() { return worker && worker->release_waiting.load() ? 1 : 0; }

void vault_take_release() {
    if (!worker || !worker->release_waiting.load()) return;
    {
        std::lock_guard<std::mutex> g(worker->lock);
        worker->take_requested = true;
        worker->taking = 1;
    }
    worker->wake.notify_all();
}

int16_t vault_taking_release() { return worker && worker->taking.load() ? 1 : 0; }

// Git's id of a blob of these bytes: SHA-1 over "blob SIZE\0" and the bytes.
bool blob_id_of(const char* path, std::string* id) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    close(fd);
    const std::string head = "blob " + std::to_string(bytes.size()) + std::string(1, '\0');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, head.data(), head.size()) == 1 &&
              EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    id->clear();
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        *id += hex;
    }
    return true;
}

int16_t vault_file_state(const char* path, char* revision, int16_t size) {
    if (size > 0) revision[0] = 0;
    if (!worker) return VAULT_OUTSIDE;
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        // Gone: not released either when it was to be inside the clone.
        return std::strncmp(path, worker->folder.c_str(), worker->folder.size()) == 0 ? VAULT_CHANGED : VAULT_OUTSIDE;
    }
    const std::string p = real;
    if (p.compare(0, worker->folder.size(), worker->folder) != 0 || p.size() <= worker->folder.size() ||
        p[worker->folder.size()] != '/')
        return VAULT_OUTSIDE;
    const std::string rel = p.substr(worker->folder.size() + 1);
    std::shared_ptr<const vault_tree::Blobs> s;
    {
        std::lock_guard<std::mutex> g(worker->lock);
        s = worker->released;
    }
    std::string id;
    auto entry = s->by_path.find(rel);
    if (entry == s->by_path.end() || !blob_id_of(real, &id) || id != entry->second) return VAULT_CHANGED;
    std::snprintf(revision, size_t(size), "%s", s->commit.c_str());
    return VAULT_RELEASED;
}

int16_t vault_only_in_library(const char* part) {
    if (!worker) return 0;
    std::shared_ptr<const PartNames> released, library;
    {
        std::lock_guard<std::mutex> g(worker->lock);
        released = worker->released_parts;
        library = worker->library;
    }
    const std::string name = capitals(part);
    return library->count(name) && !released->count(name) ? 1 : 0;
}

void vault_sync_now() {
    if (!worker) return;
    {
        std::lock_guard<std::mutex> g(worker->lock);
        worker->sync_requested = true;
        worker->next_network_us = 0;
    }
    worker->wake.notify_all();
}

const PcVault VAULT_CLIENT = {
    "git",
    vault_start,
    vault_stop,
    vault_queue_reception,
    vault_queue_audit,
    vault_take_notice,
    vault_release_waiting,
    vault_take_release,
    vault_taking_release,
    vault_file_state,
    vault_only_in_library,
    vault_sync_now,
};

}  // namespace

const PcVault* vault_client() { return &VAULT_CLIENT; }

void vault_client_set_network_timeout_ms(int ms) { network_timeout_ms = ms > 0 ? ms : 120000; }
