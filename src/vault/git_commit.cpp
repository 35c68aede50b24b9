/*
 * Builds commits through Git's plumbing commands, each run as a child process by git(), or by
 * run_git() where input or environment is needed. Data goes one way: write_blob stores contents
 * and gives ids, the ids travel in PathChange entries to make_commit, and the commit id it returns
 * goes to move_ref. make_commit itself moves no ref, so a failure before move_ref leaves every
 * branch where it was. Failure comes back as an empty string or false, with Git's reason in *error
 * where the function takes one.
 */
#include "vault/git_commit.h"

#include <unistd.h>

#include <atomic>

namespace vault {

// The "^{commit}" suffix peels an annotated tag down to its commit and makes rev-parse fail on a
// tree or blob, so a non-empty result is a commit id.
std::string resolve_commit(const std::string& dir, const std::string& rev) {
    GitResult r = git(dir, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
    return r.ok() ? trimmed(r.out) : "";
}

bool read_blob(const std::string& dir, const std::string& rev_path, std::string* bytes) {
    GitResult r = git(dir, {"cat-file", "blob", rev_path});
    // On failure *bytes keeps what it held. On success the output is not trimmed, since a line end
    // there belongs to the file.
    if (!r.ok()) return false;
    *bytes = std::move(r.out);
    return true;
}

std::string write_blob(const std::string& dir, const std::string& bytes, std::string* error) {
    GitCall c;
    c.dir = dir;
    c.args = {"hash-object", "-w", "--no-filters", "--stdin"};
    c.input = bytes;
    GitResult r = run_git(c);
    if (!r.ok()) {
        *error = r.reason();
        return "";
    }
    return trimmed(r.out);
}

// The path has to be absolute: make_commit hands it to a git child running in dir and also unlinks
// it from this process's own working folder.
std::string git_dir_of(const std::string& dir) {
    GitResult r = git(dir, {"rev-parse", "--absolute-git-dir"});
    return r.ok() ? trimmed(r.out) : "";
}

std::string make_commit(const std::string& dir, const std::string& parent, const std::vector<PathChange>& changes,
                        const Identity& author, const Identity& committer, const std::string& message,
                        bool allow_empty, std::string* error) {
    // Together with the process id this gives calls in several threads or processes different
    // index files; process 812 gets names ending in 812-0, then 812-1.
    static std::atomic<unsigned> counter{0};
    const std::string gd = git_dir_of(dir);
    if (gd.empty()) {
        *error = "not a Git repository: " + dir;
        return "";
    }
    // An index of our own, so the clone's index and working tree stay as they are.
    const std::string index = gd + "/veldar-index-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::vector<std::pair<std::string, std::string>> env{{"GIT_INDEX_FILE", index}};
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        GitCall c;
        c.dir = dir;
        c.args = std::move(args);
        c.env = env;
        c.input = input;
        return run_git(c);
    };
    std::string parent_tree;
    GitResult r;
    if (!parent.empty()) {
        r = run({"read-tree", parent});
        if (!r.ok()) {
            unlink(index.c_str());
            *error = r.reason();
            return "";
        }
        // Tree ids follow from content, so comparing this id with the one from write-tree shows
        // whether anything changed. Without a parent it stays empty and matches no tree, so a
        // first commit passes even with allow_empty false.
        parent_tree = trimmed(git(dir, {"rev-parse", parent + "^{tree}"}).out);
    } else {
        r = run({"read-tree", "--empty"});
    }
    std::string info;
    for (const PathChange& c : changes) {
        // index-info: "mode SP sha TAB path", NUL-ended so that the path is
        // taken as it is (never unquoted, a line end in it no end); mode 0 removes.
        if (c.blob.empty()) info += "0 0000000000000000000000000000000000000000\t" + c.path + '\0';
        else info += "100644 " + c.blob + "\t" + c.path + '\0';
    }
    if (!info.empty()) {
        r = run({"update-index", "-z", "--index-info"}, info);
        if (!r.ok()) {
            unlink(index.c_str());
            *error = r.reason();
            return "";
        }
    }
    r = run({"write-tree"});
    // The tree is in the object store by now, so the index can go before the result is checked,
    // which covers both ways out.
    unlink(index.c_str());
    if (!r.ok()) {
        *error = r.reason();
        return "";
    }
    const std::string tree = trimmed(r.out);
    if (!allow_empty && tree == parent_tree) {
        *error = "nothing to commit";
        return "";
    }
    GitCall c;
    c.dir = dir;
    c.args = {"commit-tree", tree};
    if (!parent.empty()) c.args.insert(c.args.end(), {"-p", parent});
    c.input = message;
    if (c.input.empty() || c.input.back() != '\n') c.input += "\n";
    c.env = {{"GIT_AUTHOR_NAME", author.name},
             {"GIT_AUTHOR_EMAIL", author.email},
             {"GIT_COMMITTER_NAME", committer.name},
             {"GIT_COMMITTER_EMAIL", committer.email}};
    r = run_git(c);
    if (!r.ok()) {
        *error = r.reason();
        return "";
    }
    return trimmed(r.out);
}

bool move_ref(const std::string& dir, const std::string& ref, const std::string& new_commit, const std::string& old,
              std::string* error) {
    // The all-zero old value says the ref must not exist yet.
    GitResult r = git(dir, {"update-ref", ref, new_commit, old.empty() ? std::string(40, '0') : old});
    if (!r.ok()) *error = r.reason();
    return r.ok();
}

// Git exits with 1 for "no" and with other codes for errors such as an unknown commit; all of them
// give false here.
bool is_ancestor(const std::string& dir, const std::string& ancestor, const std::string& descendant) {
    return git(dir, {"merge-base", "--is-ancestor", ancestor, descendant}).status == 0;
}

}  // namespace vault
