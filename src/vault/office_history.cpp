// Releasing files from main, and the history of a program: its revisions
// on main and on the release, and which machine got which revision, from
// every station's audit branch.
#include <algorithm>
#include <set>

#include "vault/office_internal.h"

namespace vault {

namespace {

constexpr char DATE_FORMAT[] = "--date=format-local:%Y-%m-%d %H:%M:%S";

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t to = s.find(at, from);
        parts.push_back(s.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

bool path_ok(const std::string& p) {
    return !p.empty() && p.front() != '/' && p.front() != '-' && p.back() != '/' && p.find("..") == std::string::npos &&
           p.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

bool revisions_on(const OfficeRepo& repo, const std::string& branch, const std::string& path,
                  std::vector<Revision>* out, std::string* error) {
    const std::string ref = branch_ref(repo, branch);
    if (resolve_commit(repo.dir, ref).empty()) return true;
    GitResult r = git(repo.dir, {"log", DATE_FORMAT, "--format=%x1e%H%x1f%an%x1f%ae%x1f%ad%x1f%s%x1f",
                                 "--name-status", "--no-renames", ref, "--", path});
    if (!r.ok()) {
        *error = r.reason();
        return false;
    }
    for (const std::string& record : split(r.out, '\x1e')) {
        std::vector<std::string> f = split(record, '\x1f');
        if (f.size() < 6) continue;
        Revision v;
        v.commit = f[0];
        v.branch = branch;
        v.author = f[1];
        v.email = f[2];
        v.time = f[3];
        v.reason = f[4];
        const size_t b = f[5].find_first_not_of('\n');
        v.removed = b != std::string::npos && f[5][b] == 'D';
        out->push_back(std::move(v));
    }
    return true;
}

// Reads one station's audit.txt: the header's names, then a record a line.
void parse_audit(const std::string& station, const std::string& text, std::vector<AuditEntry>* out) {
    std::vector<std::string> names;
    for (std::string line : split_lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, '\t');
        if (names.empty() || f[0] == "kind") {
            names = f;
            continue;
        }
        AuditEntry e;
        e.station = station;
        for (size_t i = 0; i < f.size() && i < names.size(); ++i) {
            const std::string& n = names[i];
            e.fields.emplace_back(n, f[i]);
            if (n == "kind") e.kind = f[i];
            else if (n == "start") e.start = f[i];
            else if (n == "end") e.end = f[i];
            else if (n == "nc") e.nc = std::atoi(f[i].c_str());
            else if (n == "nc_name") e.nc_name = f[i];
            else if (n == "part") e.part = f[i];
            else if (n == "file") e.file = f[i];
            else if (n == "sha256") e.sha256 = f[i];
            else if (n == "outcome") e.outcome = f[i];
            else if (n == "revision") e.revision = f[i];
        }
        out->push_back(std::move(e));
    }
}

}  // namespace

OfficeResult office_release(const OfficeRepo& repo, const std::vector<std::string>& paths, const Author& author,
                            const std::string& reason) {
    OfficeResult result;
    if (!author_and_reason_ok(author, reason, &result.error)) return result;
    if (paths.empty()) {
        result.error = "no file to release";
        return result;
    }
    for (const std::string& p : paths)
        if (!path_ok(p)) {
            result.error = "not a path in the library: " + p;
            return result;
        }
    return change_branch(repo, repo.release_branch, [&](const std::string& tip, std::string* error) {
        const std::string main_ref = branch_ref(repo, repo.main_branch);
        std::vector<PathChange> changes;
        for (const std::string& p : paths) {
            GitResult r = git(repo.dir, {"rev-parse", "--verify", "--quiet", main_ref + ":" + p});
            const std::string blob = r.ok() ? trimmed(r.out) : "";
            if (blob.empty() && (tip.empty() || !git(repo.dir, {"rev-parse", "--verify", "--quiet", tip + ":" + p}).ok())) {
                *error = "no such file on " + repo.main_branch + ": " + p;
                return std::string();
            }
            if (!blob.empty() && git(repo.dir, {"cat-file", "-t", blob}).out != "blob\n") {
                *error = "not a file: " + p;
                return std::string();
            }
            changes.push_back({p, blob});
        }
        std::string message = reason + "\n\nReleased from " + repo.main_branch + " " +
                              resolve_commit(repo.dir, main_ref).substr(0, 12) + ":\n";
        for (const std::string& p : paths) message += "  " + p + "\n";
        std::string commit = make_commit(repo.dir, tip, changes, identity_of(author), identity_of(author), message,
                                         false, error);
        if (commit.empty() && *error == "nothing to commit")
            *error = "nothing to release: the release has these files as they are on " + repo.main_branch;
        return commit;
    });
}

bool office_audit(const OfficeRepo& repo, const std::string& station, std::vector<AuditEntry>* out,
                  std::string* error) {
    out->clear();
    const std::string prefix = repo.remote.empty() ? "refs/heads/audit/" : "refs/remotes/" + repo.remote + "/audit/";
    GitResult refs = git(repo.dir, {"for-each-ref", "--format=%(refname)", prefix});
    if (!refs.ok()) {
        *error = refs.reason();
        return false;
    }
    for (const std::string& ref : split_lines(refs.out)) {
        const std::string name = ref.substr(prefix.size());
        if (!station.empty() && name != station) continue;
        std::string text;
        if (read_blob(repo.dir, ref + ":audit.txt", &text)) parse_audit(name, text, out);
    }
    std::stable_sort(out->begin(), out->end(), [](const AuditEntry& a, const AuditEntry& b) {
        return (a.end.empty() ? a.start : a.end) > (b.end.empty() ? b.start : b.end);
    });
    return true;
}

bool office_history(const OfficeRepo& repo, const std::string& path, History* out, std::string* error) {
    *out = History{};
    if (!path_ok(path)) {
        *error = "not a path in the library: " + path;
        return false;
    }
    std::vector<Revision> on_release, on_main;
    if (!revisions_on(repo, repo.release_branch, path, &on_release, error)) return false;
    if (!revisions_on(repo, repo.main_branch, path, &on_main, error)) return false;
    std::set<std::string> released;
    for (const Revision& v : on_release) released.insert(v.commit);
    out->revisions = on_release;
    for (Revision& v : on_main)
        if (!released.count(v.commit)) out->revisions.push_back(std::move(v));
    std::stable_sort(out->revisions.begin(), out->revisions.end(),
                     [](const Revision& a, const Revision& b) { return a.time > b.time; });
    // A station names the file inside its clone: the path's end, at a folder boundary.
    std::vector<AuditEntry> all;
    if (!office_audit(repo, "", &all, error)) return false;
    for (AuditEntry& e : all) {
        if (e.kind != "send") continue;
        // As paths.ini names it, DOS separators likely.
        std::string f = e.file;
        for (char& c : f)
            if (c == '\\') c = '/';
        const bool same = f == path || (f.size() > path.size() && f.compare(f.size() - path.size(), path.size(), path) == 0 &&
                                        f[f.size() - path.size() - 1] == '/');
        if (same) out->deliveries.push_back(std::move(e));
    }
    return true;
}

}  // namespace vault
