// The vault worker. One thread owns every git call on the clone; the
// station's thread writes queue files, sets flags and reads the release's
// snapshot under one short lock. The lock file beside .git is held with a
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
#include "vault/git_commit.h"

namespace {

namespace fs = std::filesystem;
using vault::GitResult;

constexpr int BACKOFF_FIRST_S = 2;
constexpr int BACKOFF_LAST_S = 300;
constexpr size_t NOTICES = 32;
constexpr char LOCK_NAME[] = ".veldar.lock";
std::atomic<int> network_timeout_ms{120000};

struct Notice {
    bool warning;
    std::string text;
};

using vault_tree::PartNames;
using vault_tree::capitals;

// A URL as it may be shown: no user or password.
std::string shown_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t host = url.find('/', scheme + 3);
    const size_t at = url.rfind('@', host == std::string::npos ? url.size() : host);
    if (at == std::string::npos || at < scheme) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// A git reason as it may be shown: any URL in it without its user part.
std::string shown_reason(const std::string& reason) {
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t scheme = reason.find("://", from);
        if (scheme == std::string::npos) break;
        size_t end = reason.find_first_of(" '\"", scheme);
        if (end == std::string::npos) end = reason.size();
        size_t start = reason.find_last_of(" '\"", scheme);
        start = start == std::string::npos ? 0 : start + 1;
        out += reason.substr(from, start - from) + shown_url(reason.substr(start, end - start));
        from = end;
    }
    return out + reason.substr(from);
}

struct Worker {
    std::string folder, git_dir, queue_dir, remote, branch, station, header;
    int sync_s = 60;
    int lock_fd = -1;
    std::string run_stamp;
    unsigned sequence = 0;

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool jobs_waiting = true;
    bool sync_requested = true;
    bool take_requested = false;
    std::atomic<bool> cancel{false};
    std::atomic<int> release_waiting{0};
    std::atomic<int> taking{0};
    std::string pending_release;
    std::shared_ptr<const vault_tree::Blobs> released;
    std::shared_ptr<const PartNames> released_parts = std::make_shared<PartNames>();
    std::shared_ptr<const PartNames> library = std::make_shared<PartNames>();
    // The worker's own: the part names by path, moved from commit to commit.
    vault_tree::Parts release_index, library_index;
    std::deque<Notice> notices;
    std::thread thread;

    // The worker's own.
    std::map<std::string, std::string> commits;
    bool outage = false;
    int backoff_s = BACKOFF_FIRST_S;
    int64_t next_network_us = 0;
    std::string refused_release;
    std::string last_push_refusal;
    bool jobs_failing = false;

    void notice(bool warning, std::string text) {
        std::lock_guard<std::mutex> g(lock);
        if (notices.size() >= NOTICES) notices.pop_front();
        notices.push_back({warning, std::move(text)});
    }
    GitResult network_git(std::vector<std::string> args) {
        vault::GitCall c;
        c.dir = folder;
        c.args = std::move(args);
        c.timeout_ms = network_timeout_ms.load();
        c.cancel = &cancel;
        return vault::run_git(c);
    }
    void run();
    void commit_queue();
    void look_at_remote();
    void take_release();
    void load_library();
    void load_released_parts();
    bool keep_changed_files(const std::string& target);
};

std::unique_ptr<Worker> worker;

void Worker::load_library() {
    // The remote's main as last fetched; a clone without a remote, its own.
    std::string commit = vault::resolve_commit(folder, "refs/remotes/origin/main");
    if (commit.empty()) commit = vault::resolve_commit(folder, "refs/heads/main");
    if (commit == library_index.commit) return;
    library_index = vault_tree::parts_at(folder, commit, library_index);
    std::lock_guard<std::mutex> g(lock);
    library = library_index.names;
}

void Worker::load_released_parts() {
    std::string commit;
    {
        std::lock_guard<std::mutex> g(lock);
        commit = released->commit;
    }
    if (commit == release_index.commit) return;
    release_index = vault_tree::parts_at(folder, commit, release_index);
    std::lock_guard<std::mutex> g(lock);
    released_parts = release_index.names;
}

void Worker::commit_queue() {
    std::vector<vault_queue::Job> jobs = vault_queue::read_jobs(queue_dir);
    if (jobs.empty()) return;
    std::string error;
    if (!vault_queue::commit_jobs(folder, station, header, jobs, commits, &error)) {
        if (!jobs_failing) notice(true, "Vault: receptions and audit records not committed: " + error);
        jobs_failing = true;
        return;
    }
    if (jobs_failing) notice(false, "Vault: receptions and audit records committed again");
    jobs_failing = false;
}

void Worker::look_at_remote() {
    const std::string shown = shown_url(remote);
    // Ours first: what was committed while the remote was away goes in order.
    std::vector<std::string> push{"push", "--porcelain", "origin"};
    for (const std::string& b : {"received/" + station, "audit/" + station}) {
        const std::string local = vault::resolve_commit(folder, "refs/heads/" + b);
        if (!local.empty() && local != vault::resolve_commit(folder, "refs/remotes/origin/" + b))
            push.push_back("refs/heads/" + b + ":refs/heads/" + b);
    }
    GitResult r;
    bool reached = true;
    std::string reason;
    if (push.size() > 3) {
        r = network_git(push);
        if (!r.ok()) {
            const bool refused = r.out.find("[rejected]") != std::string::npos ||
                                 r.out.find("[remote rejected]") != std::string::npos;
            if (refused) {
                // Reached, but it will not take them (rights, a rewritten branch): said once.
                const std::string why = shown_reason(r.reason());
                if (why != last_push_refusal) notice(true, "Vault push to " + shown + " refused: " + why);
                last_push_refusal = why;
            } else {
                reached = false;
                reason = r.reason();
            }
        } else {
            last_push_refusal.clear();
        }
    }
    if (reached) {
        r = network_git({"fetch", "--quiet", "--prune", "origin"});
        if (!r.ok()) {
            reached = false;
            reason = r.reason();
        }
    }
    if (cancel.load()) return;
    if (!reached) {
        if (!outage) notice(true, "Vault remote " + shown + " not reachable: " + shown_reason(reason));
        outage = true;
        next_network_us = host_monotonic_us() + int64_t(backoff_s) * 1000000;
        backoff_s = std::min(backoff_s * 2, std::max(BACKOFF_LAST_S, sync_s));
        return;
    }
    if (outage) notice(false, "Vault remote " + shown + " reachable again");
    outage = false;
    backoff_s = BACKOFF_FIRST_S;
    next_network_us = host_monotonic_us() + int64_t(sync_s) * 1000000;

    const std::string offered = vault::resolve_commit(folder, "refs/remotes/origin/" + branch);
    const std::string served = vault::resolve_commit(folder, "refs/heads/" + branch);
    const bool forward = served.empty() || vault::is_ancestor(folder, served, offered);
    {
        std::lock_guard<std::mutex> g(lock);
        // A release that could not be taken is not offered again; a newer one is.
        if (offered.empty() || offered == served || offered == pending_release || offered == refused_release) {
        } else if (!forward) {
            // A release is only ever a step forward: a rewritten history is not taken.
            if (offered != refused_release)
                notices.push_back({true, "Vault release " + offered.substr(0, 12) + " not taken: the history of " +
                                             branch + " on " + shown + " was rewritten"});
            refused_release = offered;
        } else {
            pending_release = offered;
            release_waiting = 1;
        }
    }
    // The library's part names, for the requests' answers, only when main moved.
    load_library();
}

bool Worker::keep_changed_files(const std::string& target) {
    GitResult st = vault::git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    if (!st.ok()) return false;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld", (long long)(host_calendar_us() / 1000000));
    const fs::path kept = fs::path(git_dir) / "veldar-kept" / stamp;
    for (const std::string& entry : vault::split_lines(st.out, '\0')) {
        // "XY path"; a file gone from the tree has nothing to keep.
        if (entry.size() < 4 || entry[0] == 'D' || entry[1] == 'D' || entry[0] == 'R') continue;
        const std::string path = entry.substr(3);
        std::error_code ec;
        fs::create_directories((kept / path).parent_path(), ec);
        fs::copy_file(fs::path(folder) / path, kept / path, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;  // not kept: not overwritten either
        notice(true, "Vault release " + target.substr(0, 12) + " taken over a program changed in place: " + path +
                         " (kept as " + (kept / path).string() + ")");
    }
    return true;
}

void Worker::take_release() {
    std::string target;
    {
        std::lock_guard<std::mutex> g(lock);
        target = pending_release;
    }
    const std::string ref = "refs/heads/" + branch;
    const std::string served = vault::resolve_commit(folder, ref);
    const std::string head = vault::resolve_commit(folder, "HEAD");
    GitResult r;
    if (head.empty()) {
        r = vault::git(folder, {"read-tree", "--reset", "-u", target});
    } else {
        vault::git(folder, {"update-index", "-q", "--refresh"});
        r = vault::git(folder, {"read-tree", "-m", "-u", head, target});
        // A program changed in place is in the way: the release is taken all
        // the same (that file was refused anyway), the change kept for the office.
        if (!r.ok() && keep_changed_files(target)) r = vault::git(folder, {"read-tree", "--reset", "-u", target});
    }
    std::string error;
    if (r.ok() && vault::move_ref(folder, ref, target, served, &error)) {
        vault::git(folder, {"symbolic-ref", "HEAD", ref});
        std::shared_ptr<const vault_tree::Blobs> before;
        {
            std::lock_guard<std::mutex> g(lock);
            before = released;
        }
        auto snapshot = vault_tree::blobs_at(folder, target, before);
        std::lock_guard<std::mutex> g(lock);
        released = snapshot;
        notices.push_back({false, "Vault release " + target.substr(0, 12) + " of " + branch + " taken"});
    } else {
        notice(true, "Vault release " + target.substr(0, 12) + " not taken: " + (r.ok() ? error : r.reason()));
        std::lock_guard<std::mutex> g(lock);
        refused_release = target;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if (pending_release == target) {
            pending_release.clear();
            release_waiting = 0;
        }
        taking = 0;
    }
    // The station goes on meanwhile: these serve only a request's answer
    // for a part the new catalogue does not have.
    load_released_parts();
}

void Worker::run() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        const auto due = [&] {
            return stopping || jobs_waiting || take_requested ||
                   (!remote.empty() && (sync_requested ? !outage || host_monotonic_us() >= next_network_us
                                                       : host_monotonic_us() >= next_network_us));
        };
        while (!due()) {
            const int64_t left_us = remote.empty() ? 3600000000LL : next_network_us - host_monotonic_us();
            wake.wait_for(g, std::chrono::microseconds(std::max<int64_t>(left_us, 1000)));
        }
        if (stopping) {
            g.unlock();
            commit_queue();  // local only: quick, and nothing is left half-way
            return;
        }
        if (take_requested) {
            take_requested = false;
            g.unlock();
            take_release();
            g.lock();
            continue;
        }
        if (jobs_waiting) {
            jobs_waiting = false;
            g.unlock();
            commit_queue();
            g.lock();
            continue;
        }
        sync_requested = false;
        g.unlock();
        look_at_remote();
        g.lock();
    }
}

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
