// The vault worker: the one thread that runs git on the station's clone.
// It commits the queue, looks at the remote every VAULTSYNC seconds (push
// first, then fetch), offers a release that is a fast-forward and takes it
// when the station asks, and says what happened in notices the station
// logs. Everything it shares with the station's thread is under its lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/host/vault_tree.h"
#include "vault/git_run.h"

namespace vault_worker {

using vault_tree::PartNames;

constexpr int BACKOFF_FIRST_S = 2;
constexpr int BACKOFF_LAST_S = 300;
constexpr size_t NOTICES = 32;
extern std::atomic<int> network_timeout_ms;

struct Notice {
    bool warning;
    std::string text;
};

// A URL as it may be shown: no user or password; and a git reason likewise.
std::string shown_url(const std::string& url);
std::string shown_reason(const std::string& reason);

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
    // When the worker next looks at the remote; a sync asked for on the
    // station's thread brings it forward.
    int64_t next_network_us = 0;

    // The worker's own.
    std::map<std::string, std::string> commits;
    bool outage = false;
    int backoff_s = BACKOFF_FIRST_S;
    std::string refused_release;
    std::string last_push_refusal;
    bool jobs_failing = false;

    void notice(bool warning, std::string text) {
        std::lock_guard<std::mutex> g(lock);
        if (notices.size() >= NOTICES) notices.pop_front();
        notices.push_back({warning, std::move(text)});
    }
    vault::GitResult network_git(std::vector<std::string> args) {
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

}  // namespace vault_worker
