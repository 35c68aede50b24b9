/*
 * Runs the worker's loop: it takes a release when asked, commits queued jobs, and otherwise pushes
 * and fetches when the time has come. Other threads reach it through flags and fields guarded by
 * lock; the git work runs with the lock released, and results are then swapped in under it. A
 * fetch only marks a newer release as pending, and the served files change later, in take_release.
 * Indexes and failure flags used here without the lock have to stay with this one thread.
 */
#include "pc/host/vault_worker.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "pc/host/host_clock.h"
#include "pc/host/vault_queue.h"
#include "vault/git_commit.h"

namespace vault_worker {

namespace fs = std::filesystem;
using vault::GitResult;

std::atomic<int> network_timeout_ms{120000};

// Cuts the user name and password out of a URL before it goes into a notice: "user:pw@host/repo"
// after the scheme becomes "host/repo". Text without "://" comes back as it is.
std::string shown_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t host = url.find('/', scheme + 3);
    // The search runs backwards from the first slash after the scheme, so an '@' in the path is
    // left alone and a password that itself holds an '@' is cut whole.
    const size_t at = url.rfind('@', host == std::string::npos ? url.size() : host);
    if (at == std::string::npos || at < scheme) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// Git repeats the remote's URL in its messages. Each "://" is widened to the nearest space or
// quote on both sides, and that word goes through shown_url; the text between is copied as it
// stands.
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
        // end lies past this "://", so each round moves forward, and the next word cannot begin
        // before from.
        from = end;
    }
    return out + reason.substr(from);
}

void Worker::load_library() {
    // The remote's main as last fetched; a clone without a remote, its own.
    std::string commit = vault::resolve_commit(folder, "refs/remotes/origin/main");
    if (commit.empty()) commit = vault::resolve_commit(folder, "refs/heads/main");
    if (commit == library_index.commit) return;
    // The slow part runs without the lock; only the pointer is swapped under it.
    library_index = vault_tree::parts_at(folder, commit, library_index);
    std::lock_guard<std::mutex> g(lock);
    library = library_index.names;
}

void Worker::load_released_parts() {
    std::string commit;
    {
        // released is replaced by take_release, so even reading its commit needs the lock.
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
        // jobs_failing turns a row of failures into one notice, and the first success after it
        // into another. The jobs not committed stay on disk and are read again by the next call.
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
        // A successful push also moves the remote-tracking ref, so the two are equal afterwards
        // and the branch is left out until it has a new commit.
        const std::string local = vault::resolve_commit(folder, "refs/heads/" + b);
        if (!local.empty() && local != vault::resolve_commit(folder, "refs/remotes/origin/" + b))
            push.push_back("refs/heads/" + b + ":refs/heads/" + b);
    }
    GitResult r;
    bool reached = true;
    std::string reason;
    // The first three words are the bare command; a fourth means there is a branch to push.
    if (push.size() > 3) {
        r = network_git(push);
        if (!r.ok()) {
            // --porcelain writes the state of each ref to the standard output, which tells a
            // refusal from a remote that did not answer. After a refusal the fetch still goes
            // ahead, so releases keep arriving.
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
    // A call ended by a cancel looks like a failed one; returning here keeps it from being counted
    // and reported as an outage.
    if (cancel.load()) return;
    if (!reached) {
        if (!outage) notice(true, "Vault remote " + shown + " not reachable: " + shown_reason(reason));
        outage = true;
        {
            std::lock_guard<std::mutex> g(lock);
            next_network_us = host_monotonic_us() + int64_t(backoff_s) * 1000000;
        }
        // Doubled after use: with backoff_s at 30 the coming wait is 30 s and the one after it 60
        // s. The limit is the larger of BACKOFF_LAST_S and sync_s, so a long sync interval is not
        // undercut during an outage.
        backoff_s = std::min(backoff_s * 2, std::max(BACKOFF_LAST_S, sync_s));
        return;
    }
    if (outage) notice(false, "Vault remote " + shown + " reachable again");
    outage = false;
    backoff_s = BACKOFF_FIRST_S;
    {
        std::lock_guard<std::mutex> g(lock);
        next_network_us = host_monotonic_us() + int64_t(sync_s) * 1000000;
    }

    const std::string offered = vault::resolve_commit(folder, "refs/remotes/origin/" + branch);
    const std::string served = vault::resolve_commit(folder, "refs/heads/" + branch);
    // With nothing served yet any release will do; otherwise the served commit must be an ancestor
    // of the offered one.
    const bool forward = served.empty() || vault::is_ancestor(folder, served, offered);
    {
        // Nothing happens when the branch is absent, already served, already pending or refused
        // before.
        std::lock_guard<std::mutex> g(lock);
        // A release that could not be taken is not offered again; a newer one is.
        if (offered.empty() || offered == served || offered == pending_release || offered == refused_release) {
        } else if (!forward) {
            // A release is only ever a step forward: a rewritten history is not taken.
            if (offered != refused_release)
                notices.push_back({true, "Vault release " + offered.substr(0, 12) + " not taken: the history of " +
                                             branch + " on " + shown + " was rewritten"});
            // Remembered so that the same commit is not reported again at every fetch.
            refused_release = offered;
        } else {
            pending_release = offered;
            release_waiting = 1;
        }
    }
    // The library's part names, for the requests' answers, only when main moved.
    load_library();
}

// Copies files that differ from the index or are untracked into a folder of the Git directory
// named by the current second. True means that no copy failed, and only then may the caller
// overwrite them.
bool Worker::keep_changed_files(const std::string& target) {
    GitResult st = vault::git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    if (!st.ok()) return false;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld", (long long)(host_calendar_us() / 1000000));
    const fs::path kept = fs::path(git_dir) / "veldar-kept" / stamp;
    for (const std::string& entry : vault::split_lines(st.out, '\0')) {
        // "XY path"; a file gone from the tree has nothing to keep.
        if (entry.size() < 4 || entry[0] == 'D' || entry[1] == 'D' || entry[0] == 'R') continue;
        // Two status letters and a space come first: " M nc1/P" gives "nc1/P".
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
        // Works on a copy: look_at_remote's next pending commit must not change the target
        // half-way.
        std::lock_guard<std::mutex> g(lock);
        target = pending_release;
    }
    const std::string ref = "refs/heads/" + branch;
    const std::string served = vault::resolve_commit(folder, ref);
    const std::string head = vault::resolve_commit(folder, "HEAD");
    GitResult r;
    if (head.empty()) {
        // Without a HEAD commit there is no old tree to compare with, so index and files are
        // simply set to the target.
        r = vault::git(folder, {"read-tree", "--reset", "-u", target});
    } else {
        // Refreshes the file times in the index; otherwise a file that was touched but not changed
        // would count as modified and block the merge below.
        vault::git(folder, {"update-index", "-q", "--refresh"});
        // Goes from head to target, writing only files that differ between them, and fails without
        // touching the files when a local change would be lost.
        r = vault::git(folder, {"read-tree", "-m", "-u", head, target});
        // A program changed in place is in the way: the release is taken all
        // the same (that file was refused anyway), the change kept for the office.
        if (!r.ok() && keep_changed_files(target)) r = vault::git(folder, {"read-tree", "--reset", "-u", target});
    }
    std::string error;
    // The branch moves only after the files were updated, so a failed checkout leaves it on the
    // served commit.
    if (r.ok() && vault::move_ref(folder, ref, target, served, &error)) {
        vault::git(folder, {"symbolic-ref", "HEAD", ref});
        std::shared_ptr<const vault_tree::Blobs> before;
        {
            std::lock_guard<std::mutex> g(lock);
            before = released;
        }
        auto snapshot = vault_tree::blobs_at(folder, target, before);
        // The blobs and the part names of a release are shown together, so that
        // no answer sees the new release with the old one's names.
        release_index = vault_tree::parts_at(folder, target, release_index);
        std::lock_guard<std::mutex> g(lock);
        released = snapshot;
        released_parts = release_index.names;
        // Pushed directly because the lock is held here; notice() is called only where it is not.
        notices.push_back({false, "Vault release " + target.substr(0, 12) + " of " + branch + " taken"});
    } else {
        notice(true, "Vault release " + target.substr(0, 12) + " not taken: " + (r.ok() ? error : r.reason()));
        std::lock_guard<std::mutex> g(lock);
        // look_at_remote skips this commit from now on, until the branch offers another.
        refused_release = target;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        // Cleared only if still the commit handled here, so that a newer offer would survive.
        if (pending_release == target) {
            pending_release.clear();
            release_waiting = 0;
        }
        taking = 0;
    }
}

void Worker::run() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        // Evaluated with the lock held. During an outage a requested sync still waits for
        // next_network_us, so asking repeatedly cannot get round the growing pause.
        const auto due = [&] {
            return stopping || jobs_waiting || take_requested ||
                   (!remote.empty() && (sync_requested ? !outage || host_monotonic_us() >= next_network_us
                                                       : host_monotonic_us() >= next_network_us));
        };
        // Tested again after each wake-up, since a wait may end early or for a flag that changes
        // nothing here.
        while (!due()) {
            // Without a remote only the flags matter, and an hour is just a long sleep. The floor
            // of 1 ms below keeps a remainder near zero from becoming a busy loop.
            const int64_t left_us = remote.empty() ? 3600000000LL : next_network_us - host_monotonic_us();
            wake.wait_for(g, std::chrono::microseconds(std::max<int64_t>(left_us, 1000)));
        }
        if (stopping) {
            g.unlock();
            // Jobs already on disk still get their commits; pushing them is left to a later run.
            commit_queue();  // local only: quick, and nothing is left half-way
            return;
        }
        if (take_requested) {
            // Cleared before the lock is released: a request made during the work sets it again
            // and gets a round of its own. The other two flags follow the same rule.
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
            // Back to the top after each piece of work, so a stop or a release asked for meanwhile
            // comes before the slower network calls.
            continue;
        }
        sync_requested = false;
        g.unlock();
        look_at_remote();
        g.lock();
    }
}

}  // namespace vault_worker
