// The vault worker's queue on disk: one file per job under the clone's Git
// folder, written whole (a temporary name renamed into place) before the
// station's call returns, taken in name order, removed once its commit is
// on its branch. A job whose commit was made before a kill is recognised
// by its id in the commit's trailer and is not made twice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vault_queue {

struct Job {
    std::string file;     // the queue file
    std::string id;       // unique across runs: "MICROSECONDS-SEQUENCE" of the run that wrote it
    std::string kind;     // "reception" or "audit"
    std::string path;     // reception: STATION/ncN/NAME
    std::string author;   // reception: the NC's name
    std::string message;  // reception: the log's line
    std::string reception;  // audit: the job of the reception whose commit is its revision
    std::string bytes;    // reception: the program; audit: the line
};

// Writes a job file; false when it could not be written whole.
bool write_job(const std::string& folder, const Job& job);
// The jobs waiting, oldest first.
std::vector<Job> read_jobs(const std::string& folder);

// Commits the jobs at the head of the queue onto received/STATION and
// audit/STATION (local refs only) and removes their files. commits maps
// reception job ids to their commits (kept for the audit lines). false
// with *error when a commit could not be made (the job stays).
bool commit_jobs(const std::string& clone, const std::string& station, const std::string& audit_header,
                 std::vector<Job>& jobs, std::map<std::string, std::string>& commits, std::string* error);

// What a killed run may have left in the Git folder (lock files of refs
// and of the index, our own temporary indexes, a job file cut short); to
// be called with the clone's lock held, before the worker starts.
void repair(const std::string& git_dir, const std::string& queue);

}  // namespace vault_queue
