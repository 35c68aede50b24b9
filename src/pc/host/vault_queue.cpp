/*
 * Turns job files into commits on two local branches of the station, one that adds received files
 * and one that extends a single audit text. write_job puts a job on disk; read_jobs later sorts
 * what waits by id, and commit_jobs works from the front, deleting a file only after its commit is
 * on the branch. A kill between those two steps leaves the file behind, so each commit names its
 * jobs in its message and jobs_on looks for them first. The commits map carries reception commits
 * forward to the audit lines that cite them, which is why receptions have to be handled in queue
 * order. repair clears leftovers and must run while no git process works in the clone.
 */
#include "pc/host/vault_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vault/git_commit.h"

namespace vault_queue {

namespace {

namespace fs = std::filesystem;

// Written into commit messages and searched for by jobs_on: with another key, jobs already
// committed would no longer be recognised and would be made twice.
constexpr char TRAILER[] = "Veldar-Job";
constexpr int TRAILER_LOOKBACK = 50;  // commits searched for a job made before a kill

bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // write may take only part of the data, so the loop goes on from done. An interrupted call
        // is tried again; a result of 0 counts as failure, which keeps the loop from spinning.
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// Header fields of a job file end at a newline, and the first line of a commit message is its
// subject. A line break inside a field would shift all the fields after it when the file is read
// back.
std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// Job ids already on a branch, by their trailers: id -> commit.
std::map<std::string, std::string> jobs_on(const std::string& clone, const std::string& tip) {
    std::map<std::string, std::string> found;
    if (tip.empty()) return found;
    // Each record is the commit id, 0x1f, the trailer values joined by commas, then 0x1e. An audit
    // commit names several jobs: with the values "17-1,17-2" both ids map to that one commit.
    vault::GitResult r = vault::git(clone, {"log", "-n", std::to_string(TRAILER_LOOKBACK),
                                            std::string("--format=%H%x1f%(trailers:key=") + TRAILER +
                                                ",valueonly,separator=%x2c)%x1e",
                                            tip, "--"});
    for (const std::string& rec : vault::split_lines(r.out, '\x1e')) {
        // git log puts a newline between records, so every record after the first begins with one.
        // What follows the last 0x1e is only a newline and is skipped.
        size_t b = rec.find_first_not_of('\n');
        if (b == std::string::npos) continue;
        std::string s = vault::trimmed(rec.substr(b));
        size_t us = s.find('\x1f');
        if (us == std::string::npos) continue;
        for (const std::string& id : vault::split_lines(s.substr(us + 1), ','))
            if (!id.empty()) found[vault::trimmed(id)] = s.substr(0, us);
    }
    return found;
}

// The station's own branch; a clone made anew (a station set up again)
// goes on from what the central repository has of it, so that its pushes
// follow on rather than being refused.
std::string own_tip(const std::string& clone, const std::string& branch) {
    // The local branch wins when it exists, since it may hold commits that were not pushed yet.
    std::string tip = vault::resolve_commit(clone, "refs/heads/" + branch);
    if (tip.empty()) tip = vault::resolve_commit(clone, "refs/remotes/origin/" + branch);
    return tip;
}

bool commit_reception(const std::string& clone, const std::string& station, const Job& job,
                      std::map<std::string, std::string>& commits, std::string* error) {
    const std::string ref = "refs/heads/received/" + station;
    // tip and local differ in a clone made anew: tip is then the remote's commit and becomes the
    // parent, while local is empty because the local ref does not exist yet. move_ref is given
    // local, the state of the ref itself.
    const std::string tip = own_tip(clone, "received/" + station);
    const std::string local = vault::resolve_commit(clone, ref);
    auto done = jobs_on(clone, tip);
    if (auto d = done.find(job.id); d != done.end()) {
        commits[job.id] = d->second;  // made before a kill: not made twice
        return true;
    }
    const std::string blob = vault::write_blob(clone, job.bytes, error);
    if (blob.empty()) return false;
    // The blank line sets the trailer apart from the subject; without it git would not read the
    // last line as a trailer and jobs_on would not find the job.
    const std::string message = one_line(job.message) + "\n\n" + TRAILER + ": " + job.id + "\n";
    const std::string commit = vault::make_commit(clone, tip, {{job.path, blob}}, {job.author, ""}, {station, ""},
                                                  message, true, error);
    // The commit is entered in the map only once the ref has moved, so no audit line can cite a
    // commit that is not on the branch.
    if (commit.empty() || !vault::move_ref(clone, ref, commit, local, error)) return false;
    commits[job.id] = commit;
    return true;
}

// The run of audit jobs at the queue's head, one commit for them all.
bool commit_audit(const std::string& clone, const std::string& station, const std::string& header,
                  const std::vector<const Job*>& run, std::map<std::string, std::string>& commits,
                  std::string* error) {
    const std::string ref = "refs/heads/audit/" + station;
    const std::string tip = own_tip(clone, "audit/" + station);
    const std::string local = vault::resolve_commit(clone, ref);
    auto done = jobs_on(clone, tip);
    std::string text;
    // The file is rewritten whole: the text at the tip with the new lines after it. The header
    // goes in only when the branch or its file does not exist yet.
    if (tip.empty() || !vault::read_blob(clone, tip + ":audit.txt", &text)) text = header;
    std::string message;
    int added = 0;
    for (const Job* j : run) {
        // A kill after the commit but before the files were deleted brings the same jobs back;
        // their lines are already in the text.
        if (done.count(j->id)) continue;
        std::string line = j->bytes;
        if (!j->reception.empty()) {
            // The revision of a reception: its commit, known once it was made.
            std::string commit;
            if (auto c = commits.find(j->reception); c != commits.end()) commit = c->second;
            else {
                // The map lives in memory and is empty after a restart, so the branch's log is
                // asked next. If neither knows the reception, commit stays empty and the line is
                // added unchanged.
                auto on = jobs_on(clone, vault::resolve_commit(clone, "refs/heads/received/" + station));
                if (auto c2 = on.find(j->reception); c2 != on.end()) commit = c2->second;
            }
            // The revision becomes the end of the line's last field, before a closing CR LF. For
            // "a;b;\r\n", six characters long, end is 4 and the result is "a;b;COMMIT\r\n"; a line
            // without CR LF gets it at its very end.
            const size_t end = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? line.size() - 2
                                                                                                   : line.size();
            line.insert(end, commit);
        }
        text += line;
        message += std::string(TRAILER) + ": " + j->id + "\n";
        ++added;
    }
    // All the jobs were committed before: success without a new commit, so that the caller deletes
    // their files.
    if (added == 0) return true;
    message = "audit: " + std::to_string(added) + (added == 1 ? " record" : " records") + "\n\n" + message;
    const std::string blob = vault::write_blob(clone, text, error);
    if (blob.empty()) return false;
    const std::string commit = vault::make_commit(clone, tip, {{"audit.txt", blob}}, {station, ""}, {station, ""},
                                                  message, true, error);
    return !commit.empty() && vault::move_ref(clone, ref, commit, local, error);
}

}  // namespace

bool write_job(const std::string& folder, const Job& job) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Six lines in the order read_jobs takes them, then the raw bytes. The bytes come last because
    // they may hold newlines of their own.
    std::string head = job.kind + "\n" + job.id + "\n" + one_line(job.path) + "\n" + one_line(job.author) + "\n" +
                       one_line(job.message) + "\n" + one_line(job.reception) + "\n";
    const std::string temp = folder + "/" + job.id + ".tmp";
    const std::string final_name = folder + "/" + job.id + ".job";
    // O_TRUNC starts afresh over a leftover of the same name; O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // The data is synced before the rename, so the .job name is not given to a file whose contents
    // are still unwritten.
    bool ok = write_all(fd, head) && write_all(fd, job.bytes) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released after a failed write
    // too.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), final_name.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

std::vector<Job> read_jobs(const std::string& folder) {
    std::vector<Job> jobs;
    std::error_code ec;
    // A folder that does not exist sets ec and gives an empty loop, hence an empty list.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".job") != 0) continue;
        int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
        close(fd);
        Job j;
        j.file = entry.path().string();
        std::string* fields[] = {&j.kind, &j.id, &j.path, &j.author, &j.message, &j.reception};
        size_t at = 0;
        bool whole = true;
        for (std::string* f : fields) {
            size_t nl = all.find('\n', at);
            if (nl == std::string::npos) {
                whole = false;
                break;
            }
            *f = all.substr(at, nl - at);
            at = nl + 1;
        }
        // Fewer than six newlines: the file is left out of the list and stays on disk.
        if (!whole) continue;
        j.bytes = all.substr(at);
        jobs.push_back(std::move(j));
    }
    // Ids sort as they were made: the run's start in microseconds, then its sequence.
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    return jobs;
}

bool commit_jobs(const std::string& clone, const std::string& station, const std::string& audit_header,
                 std::vector<Job>& jobs, std::map<std::string, std::string>& commits, std::string* error) {
    // The list and the files shrink together. On failure the job at the front and all after it
    // remain in both, so a later pass starts at the same place and the order holds. A queue of
    // reception, audit, audit, reception, audit gives four commits, the second with two lines.
    while (!jobs.empty()) {
        if (jobs.front().kind == "reception") {
            if (!commit_reception(clone, station, jobs.front(), commits, error)) return false;
            unlink(jobs.front().file.c_str());
            jobs.erase(jobs.begin());
            continue;
        }
        if (jobs.front().kind != "audit") {
            unlink(jobs.front().file.c_str());  // not ours to know: dropped
            jobs.erase(jobs.begin());
            continue;
        }
        size_t n = 0;
        // Points into jobs, so nothing may be erased from jobs until commit_audit has returned.
        std::vector<const Job*> run;
        while (n < jobs.size() && jobs[n].kind == "audit") run.push_back(&jobs[n++]);
        if (!commit_audit(clone, station, audit_header, run, commits, error)) return false;
        for (size_t i = 0; i < n; ++i) unlink(jobs[i].file.c_str());
        jobs.erase(jobs.begin(), jobs.begin() + long(n));
    }
    // Only the newest are asked for again.
    while (commits.size() > 256) commits.erase(commits.begin());
    return true;
}

void repair(const std::string& git_dir, const std::string& queue) {
    std::error_code ec;
    // A job cut short by a kill: its call never returned.
    for (const auto& entry : fs::directory_iterator(queue, ec))
        if (entry.path().extension() == ".tmp") fs::remove(entry.path(), ec);
    // Git refuses to update a file while its .lock exists, and a killed process leaves it there.
    // Removing one is right only while no living process holds it.
    for (const char* name : {"index.lock", "HEAD.lock", "packed-refs.lock", "config.lock", "shallow.lock",
                             "FETCH_HEAD.lock", "ORIG_HEAD.lock"})
        fs::remove(fs::path(git_dir) / name, ec);
    for (const auto& entry : fs::directory_iterator(git_dir, ec))
        if (entry.path().filename().string().rfind("veldar-index-", 0) == 0) fs::remove(entry.path(), ec);
    // Collected first and removed after the walk, so that the directories are not changed under
    // the iterator.
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(fs::path(git_dir) / "refs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.size() > 5 && p.compare(p.size() - 5, 5, ".lock") == 0) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) fs::remove(p, ec);
}

}  // namespace vault_queue
