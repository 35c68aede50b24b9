// Commits made with Git's plumbing, without a working tree or the clone's
// own index: blobs written as the bytes are (no filters, no line-end
// conversion), a tree from a parent's tree with some paths changed, a
// commit with the author given, a ref moved only from the value it had.
// The office and the station's worker both make their commits here.
#pragma once

#include <string>
#include <vector>

#include "vault/git_run.h"

namespace vault {

struct Identity {
    std::string name;
    std::string email;
};

// The commit a ref or revision names, "" when none.
std::string resolve_commit(const std::string& dir, const std::string& rev);
// The bytes of REV:PATH; false when there is no such blob.
bool read_blob(const std::string& dir, const std::string& rev_path, std::string* bytes);
// Writes bytes as a blob; its id, "" on failure (*error set).
std::string write_blob(const std::string& dir, const std::string& bytes, std::string* error);

struct PathChange {
    std::string path;
    std::string blob;  // empty: the path goes
};
// A commit on parent ("" for the first) with these changes; its id, or ""
// with *error. allow_empty false and no change in the tree: "" and
// *error "nothing to commit".
std::string make_commit(const std::string& dir, const std::string& parent, const std::vector<PathChange>& changes,
                        const Identity& author, const Identity& committer, const std::string& message,
                        bool allow_empty, std::string* error);
// Moves ref to new_commit if it still is old ("" when it must not exist yet).
bool move_ref(const std::string& dir, const std::string& ref, const std::string& new_commit, const std::string& old,
              std::string* error);
// Whether ancestor is ancestor of (or is) descendant.
bool is_ancestor(const std::string& dir, const std::string& ancestor, const std::string& descendant);
// The folder of the repository's Git files (.git, or the bare repository).
std::string git_dir_of(const std::string& dir);

}  // namespace vault
