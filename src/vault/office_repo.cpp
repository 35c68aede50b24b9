// Opening a repository for the office, fetching it, and publishing a change
// to one of its branches.
#include <cctype>

#include "vault/office_internal.h"

namespace vault {

namespace {

constexpr int PUSH_TRIES = 5;

bool lost_race(const GitResult& r) {
    return r.err.find("rejected") != std::string::npos || r.err.find("fetch first") != std::string::npos ||
           r.err.find("non-fast-forward") != std::string::npos || r.err.find("cannot lock ref") != std::string::npos ||
           r.err.find("failed to update ref") != std::string::npos || r.err.find("stale info") != std::string::npos;
}

}  // namespace

bool office_open(const std::string& dir, OfficeRepo* repo, std::string* error) {
    GitResult r = git(dir, {"rev-parse", "--absolute-git-dir"});
    if (!r.ok()) {
        *error = "not a Git repository: " + dir;
        return false;
    }
    repo->dir = dir;
    GitResult remotes = git(dir, {"remote"});
    bool found = false;
    for (const std::string& name : split_lines(remotes.out))
        if (name == repo->remote) found = true;
    if (!found) repo->remote.clear();
    return true;
}

bool office_fetch(const OfficeRepo& repo, std::string* error) {
    if (repo.remote.empty()) return true;
    GitResult r = git(repo.dir, {"fetch", "--quiet", "--prune", repo.remote,
                                 "+refs/heads/*:refs/remotes/" + repo.remote + "/*"});
    if (!r.ok()) *error = "Vault remote " + repo.remote + " not reachable: " + r.reason();
    return r.ok();
}

std::string branch_ref(const OfficeRepo& repo, const std::string& branch) {
    return repo.remote.empty() ? "refs/heads/" + branch : "refs/remotes/" + repo.remote + "/" + branch;
}

Identity identity_of(const Author& a) { return Identity{a.name, a.email}; }

bool author_and_reason_ok(const Author& a, const std::string& reason, std::string* error) {
    auto blank = [](const std::string& s) {
        for (char c : s)
            if (!std::isspace(static_cast<unsigned char>(c))) return false;
        return true;
    };
    auto one_line = [](const std::string& s) { return s.find_first_of("\n\r<>") == std::string::npos; };
    if (blank(a.name) || !one_line(a.name) || !one_line(a.email)) {
        *error = "an author name is needed (one line, no < or >)";
        return false;
    }
    if (blank(reason)) {
        *error = "a reason is needed (-m REASON)";
        return false;
    }
    return true;
}

OfficeResult change_branch(const OfficeRepo& repo, const std::string& branch,
                           const std::function<std::string(const std::string& tip, std::string* error)>& make) {
    OfficeResult result;
    for (int attempt = 0; attempt < PUSH_TRIES; ++attempt) {
        if (!office_fetch(repo, &result.error)) return result;
        const std::string ref = branch_ref(repo, branch);
        const std::string tip = resolve_commit(repo.dir, ref);
        std::string error;
        const std::string commit = make(tip, &error);
        if (commit.empty()) {
            result.error = error;
            return result;
        }
        if (repo.remote.empty()) {
            if (move_ref(repo.dir, ref, commit, tip, &error)) {
                result.ok = true;
                result.commit = commit;
                return result;
            }
            continue;  // another office moved the branch meanwhile
        }
        GitResult push = git(repo.dir, {"push", "--quiet", "--porcelain", repo.remote,
                                        commit + ":refs/heads/" + branch});
        if (push.ok()) {
            std::string ignored;
            move_ref(repo.dir, ref, commit, tip, &ignored);
            // A local branch of that name that was where the remote was follows it.
            const std::string local = resolve_commit(repo.dir, "refs/heads/" + branch);
            if (!local.empty() && local == tip) {
                GitResult head = git(repo.dir, {"symbolic-ref", "--quiet", "HEAD"});
                if (trimmed(head.out) != "refs/heads/" + branch) move_ref(repo.dir, "refs/heads/" + branch, commit, tip, &ignored);
            }
            result.ok = true;
            result.commit = commit;
            return result;
        }
        if (!lost_race(push)) {
            result.error = "push to " + repo.remote + " failed: " + push.reason();
            return result;
        }
    }
    result.error = "the branch " + branch + " kept moving; try again";
    return result;
}

std::string o_number_of(const std::string& program) {
    size_t at = 0;
    while (at < program.size()) {
        size_t end = program.find_first_of("\r\n", at);
        if (end == std::string::npos) end = program.size();
        size_t i = at;
        while (i < end && (program[i] == ' ' || program[i] == '\t' || program[i] == '%' || program[i] == 0 ||
                           program[i] == '\x7f'))
            ++i;
        if (i < end && (program[i] == 'O' || program[i] == 'o' || program[i] == ':') && i + 1 < end &&
            std::isdigit(static_cast<unsigned char>(program[i + 1]))) {
            size_t j = i + 1;
            while (j < end && program[j] == '0') ++j;
            std::string digits;
            while (j < end && std::isdigit(static_cast<unsigned char>(program[j]))) digits += program[j++];
            return "O" + (digits.empty() ? std::string("0") : digits);
        }
        at = end + 1;
    }
    return "";
}

bool o_number_index(const OfficeRepo& repo, const std::string& rev,
                    std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
    out->clear();
    const std::string commit = resolve_commit(repo.dir, rev);
    if (commit.empty()) return true;  // no library yet
    // One look over the whole tree: each file's first O line.
    GitResult r = git(repo.dir, {"grep", "-I", "-z", "-m", "1", "-E", "-e", "^[ %\t]*[Oo:][0-9]+", commit, "--"});
    if (r.status > 1) {
        *error = r.reason();
        return false;
    }
    // "commit:path\0text\n" per file with -z.
    for (const std::string& line : split_lines(r.out)) {
        if (line.size() <= commit.size() + 1) continue;
        const size_t nul = line.find('\0', commit.size() + 1);
        if (nul == std::string::npos) continue;
        const std::string path = line.substr(commit.size() + 1, nul - commit.size() - 1);
        const std::string text = line.substr(nul + 1);
        const std::string o = o_number_of(text);
        if (!o.empty()) out->emplace_back(o, path);
    }
    return true;
}

}  // namespace vault
