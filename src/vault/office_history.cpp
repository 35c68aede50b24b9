// Releasing files from main, and the history of a program: its revisions
// on main and on the release, and which machine got which revision, from
// every station's audit branch.
#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "vault/office_internal.h"

namespace vault {

namespace {

// Guards paths that are pasted after "REF:" and put into commits. An empty path, a leading '/' or
// '-', a trailing '/' and any ".." are refused, so "prog/O1234.nc" passes while "prog/" and even
// "a..b.nc" do not. The set of line ends is built with its length, 3, because a plain literal
// would stop before the NUL.
bool path_ok(const std::string& p) {
    return !p.empty() && p.front() != '/' && p.front() != '-' && p.back() != '/' && p.find("..") == std::string::npos &&
           p.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

// Appends to out what git log tells of one path on one branch and leaves what is there already, so
// the caller clears it.
bool revisions_on(const OfficeRepo& repo, const std::string& branch, const std::string& path,
                  std::vector<Revision>* out, std::string* error) {
    const std::string ref = branch_ref(repo, branch);
    // A branch with no commit yet has no revisions, which is not an error: nothing may have been
    // released so far.
    if (resolve_commit(repo.dir, ref).empty()) return true;
    // The \x1e and \x1f marks are what log_records looks for. The subject needs its closing \x1f
    // too, since text after the last one is dropped and the record would then have four fields.
    // Without renames a moved file shows as removed under its old name.
    GitResult r = git(repo.dir, {"log", "-z", DATE_FORMAT, "--format=%x1e%H%x1f%an%x1f%ae%x1f%ad%x1f%s%x1f",
                                 "--name-status", "--no-renames", ref, "--", literal_path(path)});
    if (!r.ok()) {
        *error = r.reason();
        return false;
    }
    for (const LogRecord& record : log_records(r.out)) {
        const std::vector<std::string>& f = record.fields;
        // Guards f[4] below. The names need no such guard: log_records stores no empty name, so
        // the first character of names[0] exists.
        if (f.size() < 5) continue;
        Revision v;
        v.commit = f[0];
        v.branch = branch;
        v.author = f[1];
        v.email = f[2];
        v.time = f[3];
        v.reason = f[4];
        // Status, then the name.
        v.removed = !record.names.empty() && record.names[0][0] == 'D';
        out->push_back(std::move(v));
    }
    return true;
}

// Reads one station's audit.txt: the header's names, then a record a line.
// keep, when given, sees each record's line first: only those it keeps are
// taken apart (a history wants a few of 100,000).
void parse_audit(const std::string& station, const std::string& text, std::vector<AuditEntry>* out,
                 const std::function<bool(std::string_view)>& keep = nullptr) {
    // Column names of the header last seen; the fields of a record are told by their place in it.
    std::vector<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // A view into text, so a line that keep turns down costs no copy. It is good only as long
        // as text is.
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The first line that is not empty is the header whatever it holds; later, a line whose
        // first field is "kind" is a header again, so columns may change midway. This is settled
        // before keep is asked, as a filter looking for a program's name would drop the header and
        // leave the records without column names.
        const bool header = names.empty() || line.substr(0, line.find('\t')) == "kind";
        if (!header && keep && !keep(line)) continue;
        std::vector<std::string> f = split_fields(std::string(line), '\t');
        if (header) {
            names = f;
            continue;
        }
        AuditEntry e;
        e.station = station;
        // Stops at the shorter of the two: a record cut short leaves the remaining members as they
        // were, and fields beyond the header are dropped.
        for (size_t i = 0; i < f.size() && i < names.size(); ++i) {
            const std::string& n = names[i];
            // Each named column is stored here as well, so one that the chain below does not know
            // still reaches the caller.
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

// The audit branches' refs and their stations' names.
bool audit_refs(const OfficeRepo& repo, std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
    // Also gives the length to cut off: "refs/heads/audit/ST1" leaves the station name "ST1".
    const std::string prefix = repo.remote.empty() ? "refs/heads/audit/" : "refs/remotes/" + repo.remote + "/audit/";
    GitResult refs = git(repo.dir, {"for-each-ref", "--format=%(refname)", prefix});
    if (!refs.ok()) {
        *error = refs.reason();
        return false;
    }
    for (const std::string& ref : split_lines(refs.out)) out->emplace_back(ref, ref.substr(prefix.size()));
    return true;
}

// Orders by end time, or by start time while there is no end. Times are compared as text, which
// follows the clock only where they are written alike with the largest unit first. Equal times
// count as newer neither way, as std::stable_sort requires, and so keep the order they were read
// in.
bool newer(const AuditEntry& a, const AuditEntry& b) {
    return (a.end.empty() ? a.start : a.end) > (b.end.empty() ? b.start : b.end);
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
    // Done before change_branch, so a bad path is reported without a fetch and before any commit
    // is made.
    for (const std::string& p : paths)
        if (!path_ok(p)) {
            result.error = "not a path in the library: " + p;
            return result;
        }
    // change_branch may call this again after a lost race, each time after a fetch. Main's ref and
    // blobs are therefore looked up inside, so that a retry releases what main holds then.
    // Returning "" ends the retries with *error.
    return change_branch(repo, repo.release_branch, [&](const std::string& tip, std::string* error) {
        const std::string main_ref = branch_ref(repo, repo.main_branch);
        std::vector<PathChange> changes;
        for (const std::string& p : paths) {
            GitResult r = git(repo.dir, {"rev-parse", "--verify", "--quiet", main_ref + ":" + p});
            const std::string blob = r.ok() ? trimmed(r.out) : "";
            // A path gone from main but still in the release goes on with an empty blob, so that
            // its removal can be released too. It is an error only when neither has it.
            if (blob.empty() && (tip.empty() || !git(repo.dir, {"rev-parse", "--verify", "--quiet", tip + ":" + p}).ok())) {
                *error = "no such file on " + repo.main_branch + ": " + p;
                return std::string();
            }
            // A directory also resolves under "REF:path", but to a tree. The line end belongs to
            // git's output and so to the comparison.
            if (!blob.empty() && git(repo.dir, {"cat-file", "-t", blob}).out != "blob\n") {
                *error = "not a file: " + p;
                return std::string();
            }
            changes.push_back({p, blob});
        }
        // The blank line ends the subject, which revisions_on reads back as the revision's reason.
        std::string message = reason + "\n\nReleased from " + repo.main_branch + " " +
                              resolve_commit(repo.dir, main_ref).substr(0, 12) + ":\n";
        for (const std::string& p : paths) message += "  " + p + "\n";
        std::string commit = make_commit(repo.dir, tip, changes, identity_of(author), identity_of(author), message,
                                         false, error);
        // Matches make_commit's error text word for word; if that text changes, the plainer
        // message here is lost.
        if (commit.empty() && *error == "nothing to commit")
            *error = "nothing to release: the release has these files as they are on " + repo.main_branch;
        return commit;
    });
}

// An empty station means all of them. Reads the refs as last fetched and does not fetch itself; a
// branch whose audit.txt cannot be read is passed over.
bool office_audit(const OfficeRepo& repo, const std::string& station, std::vector<AuditEntry>* out,
                  std::string* error) {
    out->clear();
    std::vector<std::pair<std::string, std::string>> refs;
    if (!audit_refs(repo, &refs, error)) return false;
    for (const auto& [ref, name] : refs) {
        if (!station.empty() && name != station) continue;
        std::string text;
        if (read_blob(repo.dir, ref + ":audit.txt", &text)) parse_audit(name, text, out);
    }
    std::stable_sort(out->begin(), out->end(), newer);
    return true;
}

bool audit_names_path(const AuditEntry& e, const std::string& path) {
    // As paths.ini names it, DOS separators likely.
    std::string f = e.file;
    for (char& c : f)
        if (c == '\\') c = '/';
    // Equal, or ending in the path right after a '/'. "D:\NC\prog\O1234.nc" has 19 characters and
    // "prog/O1234.nc" 13, so the tail from 6 is compared and character 5 must be '/'. Without
    // that, "xprog/O1234.nc" would match too. The size test keeps the subtractions from wrapping.
    return f == path || (f.size() > path.size() && f.compare(f.size() - path.size(), path.size(), path) == 0 &&
                         f[f.size() - path.size() - 1] == '/');
}

bool office_revisions(const OfficeRepo& repo, const std::string& path, std::vector<Revision>* out,
                      std::string* error) {
    out->clear();
    if (!path_ok(path)) {
        *error = "not a path in the library: " + path;
        return false;
    }
    std::vector<Revision> on_main;
    if (!revisions_on(repo, repo.release_branch, path, out, error)) return false;
    if (!revisions_on(repo, repo.main_branch, path, &on_main, error)) return false;
    // A commit reachable from both branches is listed once, under the release, which was read
    // first.
    std::set<std::string> released;
    for (const Revision& v : *out) released.insert(v.commit);
    for (Revision& v : on_main)
        if (!released.count(v.commit)) out->push_back(std::move(v));
    // Newest first by the time's text; at equal times the release's revisions stay ahead of
    // main's.
    std::stable_sort(out->begin(), out->end(), [](const Revision& a, const Revision& b) { return a.time > b.time; });
    return true;
}

bool office_history(const OfficeRepo& repo, const std::string& path, History* out, std::string* error) {
    *out = History{};
    // Also checks the path, on which the name below relies: with a trailing '/' it would be empty,
    // and an empty name is found in every line.
    if (!office_revisions(repo, path, &out->revisions, error)) return false;
    // One pass over each audit branch: only the lines that hold the
    // program's file name are taken apart, then told by their file field.
    const std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::pair<std::string, std::string>> refs;
    if (!audit_refs(repo, &refs, error)) return false;
    for (const auto& [ref, station] : refs) {
        std::string text;
        if (!read_blob(repo.dir, ref + ":audit.txt", &text)) continue;
        std::vector<AuditEntry> some;
        // A coarse filter: the name may stand in another field or inside a longer name, as
        // O1234.nc does in AO1234.nc. Hence the check of kind and file on what is left.
        parse_audit(station, text, &some, [&](std::string_view line) { return line.find(name) != line.npos; });
        for (AuditEntry& e : some)
            if (e.kind == "send" && audit_names_path(e, path)) out->deliveries.push_back(std::move(e));
    }
    std::stable_sort(out->deliveries.begin(), out->deliveries.end(), newer);
    return true;
}

}  // namespace vault
