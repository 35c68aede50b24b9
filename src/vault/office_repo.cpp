// Opening a repository for the office, fetching it, and publishing a change
// to one of its branches.
#include <cctype>

#include "catalogue/program_number.h"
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

namespace {

// A record's start: \x1e, a commit id, \x1f. A name cannot be told from it
// only if it is one, which no program's name is.
bool record_start(const std::string& token) {
    size_t i = 1;
    while (i < token.size() && std::isxdigit(static_cast<unsigned char>(token[i]))) ++i;
    return token.size() > 1 && token[0] == '\x1e' && i >= 41 && i < token.size() && token[i] == '\x1f';
}

}  // namespace

std::vector<LogRecord> log_records(const std::string& out) {
    std::vector<LogRecord> records;
    bool first_name = false;
    for (std::string& token : split_lines(out, '\0')) {
        if (record_start(token)) {
            LogRecord r;
            size_t from = 1;
            for (;;) {
                size_t to = token.find('\x1f', from);
                if (to == std::string::npos) break;  // what follows the last \x1f is the format's end
                r.fields.push_back(token.substr(from, to - from));
                from = to + 1;
            }
            records.push_back(std::move(r));
            first_name = true;
            continue;
        }
        if (records.empty()) continue;
        // The list of names starts on a line of its own.
        if (first_name && !token.empty() && token[0] == '\n') token.erase(0, 1);
        first_name = false;
        if (!token.empty()) records.back().names.push_back(std::move(token));
    }
    return records;
}

std::string literal_path(const std::string& path) { return ":(literal)" + path; }

std::string o_number_of(const std::string& program) {
    ProgramNumberScan scan;
    program_number_start(&scan);
    for (char c : program)
        if (program_number_take(&scan, static_cast<unsigned char>(c)) != NUMBER_LOOKING) break;
    if (scan.state == NUMBER_LOOKING) program_number_take(&scan, -1);
    if (scan.state != NUMBER_FOUND) return "";
    // Leading zeros aside, as the station compares them: O0777 is O777.
    const char* d = scan.digits;
    while (d[0] == '0' && d[1]) ++d;
    return std::string("O") + d;
}

bool o_number_index(const OfficeRepo& repo, const std::string& rev,
                    std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
    out->clear();
    const std::string commit = resolve_commit(repo.dir, rev);
    if (commit.empty()) return true;  // no library yet
    // One look over the whole tree: each file's first line that the
    // program-number reader does not pass over (leader, fill, '%',
    // comments, a tape header's '&' lines); the reader then decides on that
    // line alone as it would on the whole file. Bytes, not characters: C.
    static const std::string pass = " \t\r%\x7f\xff\x1a";
    GitCall call;
    call.dir = repo.dir;
    call.args = {"grep", "-I", "-z", "-m", "1", "-E", "-e",
                 "^[" + pass + "]*(\\([^)]*\\)[" + pass + "]*)*[^" + pass + "(;&]", commit, "--"};
    call.env = {{"LC_ALL", "C"}};
    GitResult r = run_git(call);
    if (r.status > 1) {
        *error = r.reason();
        return false;
    }
    // "commit:path\0text\n" per file with -z; the path as stored, and it
    // may hold a line end, the text never.
    const std::string lead = commit + ":";
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nul = r.out.find('\0', at);
        if (nul == std::string::npos || r.out.compare(at, lead.size(), lead) != 0) break;
        size_t end = r.out.find('\n', nul + 1);
        if (end == std::string::npos) end = r.out.size();
        const std::string path = r.out.substr(at + lead.size(), nul - at - lead.size());
        const std::string o = o_number_of(r.out.substr(nul + 1, end - nul - 1));
        if (!o.empty()) out->emplace_back(o, path);
        at = end + 1;
    }
    return true;
}

}  // namespace vault
