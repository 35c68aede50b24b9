// What the office's calls share: where a branch is read from, and one
// change made to a branch, pushed, and made anew when another pushed first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vault/git_commit.h"
#include "vault/vault_office.h"

namespace vault {

// The ref a branch is read from: the remote's copy when there is a remote.
std::string branch_ref(const OfficeRepo& repo, const std::string& branch);
// Makes a commit on branch (from its current tip, "" when it has none yet)
// and publishes it; retried from a new fetch when the push or the ref
// update lost a race. make returns the commit or "" with *error.
OfficeResult change_branch(const OfficeRepo& repo, const std::string& branch,
                           const std::function<std::string(const std::string& tip, std::string* error)>& make);
Identity identity_of(const Author& a);
bool author_and_reason_ok(const Author& a, const std::string& reason, std::string* error);
// One commit as `git log -z --format=%x1e...%x1f` with --name-only or
// --name-status gives it: the format's fields (split at \x1f) and the
// names after it, as stored (NUL-separated, never C-quoted).
struct LogRecord {
    std::vector<std::string> fields;
    std::vector<std::string> names;
};
std::vector<LogRecord> log_records(const std::string& out);
// A pathspec that names exactly this path (no glob, no magic).
std::string literal_path(const std::string& path);
// "O1234" from a program's first O line (or ':' line); "" when none.
std::string o_number_of(const std::string& program);
// Every program on rev by O number (the first of each file's O lines).
bool o_number_index(const OfficeRepo& repo, const std::string& rev,
                    std::vector<std::pair<std::string, std::string>>* out, std::string* error);

}  // namespace vault
