// The import queue: the receptions on every received/STATION branch, the
// decisions about them on main, and accepting or rejecting one.
#include <algorithm>
#include <map>
#include <set>

#include "vault/office_internal.h"

namespace vault {

namespace {

// These keys are the whole record of a decision: office_accept and office_reject write them into
// commit messages on main, and decisions looks for them there. With a changed key, receptions
// decided earlier would show as pending again.
constexpr char ACCEPTED[] = "Accepted-Reception";
constexpr char REJECTED[] = "Rejected-Reception";

// Without a line end find gives npos, and the whole text is returned.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The receptions of one station's branch, oldest first.
bool branch_receptions(const OfficeRepo& repo, const std::string& ref, const std::string& station,
                       std::vector<Reception>* out, std::string* error) {
    // %B is the whole message and may hold line ends, so records are told apart by NUL and \x1e
    // and fields by \x1f. The closing \x1f makes the message a field of its own, the fourth.
    GitResult r = git(repo.dir, {"log", "--reverse", "--no-renames", "-z", DATE_FORMAT,
                                 "--format=%x1e%H%x1f%an%x1f%ad%x1f%B%x1f", "--name-only", ref, "--"});
    if (!r.ok()) {
        *error = r.reason();
        return false;
    }
    for (LogRecord& record : log_records(r.out)) {
        const std::vector<std::string>& f = record.fields;
        if (f.size() < 4) continue;
        Reception c;
        c.commit = f[0];
        // Twelve digits for showing; office_find_reception takes them back, since it matches by
        // the start of the commit id.
        c.id = c.commit.substr(0, 12);
        c.station = station;
        c.nc_name = f[1];
        c.time = f[2];
        c.message = first_line(f[3]);
        // The one file the commit added or changed.
        if (record.names.empty()) continue;  // not a reception (the branch's first commit, say)
        c.path = record.names.front();
        std::vector<std::string> parts = split_fields(c.path, '/');
        // "ST1/nc2/O1234.nc" splits into three parts; "nc2" has three characters, and '2' - '0'
        // gives 2. A longer part such as "nc12" does not fit and leaves c.nc as it was.
        if (parts.size() >= 3 && parts[1].size() == 3 && parts[1].rfind("nc", 0) == 0) c.nc = parts[1][2] - '0';
        c.file = parts.back();
        out->push_back(std::move(c));
    }
    return true;
}

// Decisions on main: reception commit -> (decision, deciding commit).
bool decisions(const OfficeRepo& repo, std::map<std::string, std::pair<std::string, std::string>>* out,
               std::string* error) {
    const std::string main_ref = branch_ref(repo, repo.main_branch);
    // No main branch yet means that nothing has been decided, which is not an error.
    if (resolve_commit(repo.dir, main_ref).empty()) return true;
    // Oldest first, so that when two commits decide the same reception the later one overwrites
    // the earlier in the map. Several trailers of one key in a commit come joined by commas and
    // are split again below.
    GitResult r = git(repo.dir, {"log", "--reverse",
                                 std::string("--format=%H%x1f%(trailers:key=") + ACCEPTED +
                                     ",valueonly,separator=%x2c)%x1f%(trailers:key=" + REJECTED +
                                     ",valueonly,separator=%x2c)%x1e",
                                 main_ref, "--"});
    if (!r.ok()) {
        *error = r.reason();
        return false;
    }
    for (const std::string& record : split_fields(r.out, '\x1e')) {
        // git log puts a line end after each record, so the next one starts with it and the last
        // piece may hold nothing else.
        const size_t begin = record.find_first_not_of('\n');
        if (begin == std::string::npos) continue;
        std::vector<std::string> f = split_fields(trimmed(record.substr(begin)), '\x1f');
        if (f.size() < 3) continue;
        // Field 1 holds the accepted ids, field 2 the rejected ones; f[0] is the deciding commit.
        for (int k = 1; k <= 2; ++k)
            for (const std::string& id : split_fields(f[size_t(k)], ','))
                if (!id.empty()) (*out)[trimmed(id)] = {k == 1 ? "accepted" : "rejected", f[0]};
    }
    return true;
}

// Finds the library program a reception belongs to by its O number and compares the two. When the
// reception itself cannot be read, c is left untouched.
void fill_library(const OfficeRepo& repo, const std::vector<std::pair<std::string, std::string>>& index,
                  Reception* c) {
    std::string bytes;
    if (!read_blob(repo.dir, c->commit + ":" + c->path, &bytes)) return;
    c->o_number = o_number_of(bytes);
    // Set before the early returns: a program without an O number, without a match or whose match
    // cannot be read counts as differing. Only a comparison that finds no difference clears it.
    c->differs = true;
    if (c->o_number.empty()) return;
    // The first match in index order wins when several library files carry the same O number.
    for (const auto& [o, path] : index)
        if (o == c->o_number) {
            c->library_path = path;
            break;
        }
    if (c->library_path.empty()) return;
    std::string library;
    // Compared as diff_texts counts lines with default options, so a program that came back with
    // other line ends or blanks at line ends is not reported as changed.
    if (read_blob(repo.dir, branch_ref(repo, repo.main_branch) + ":" + c->library_path, &library))
        c->differs = diff_texts(library, bytes, DiffOptions{}).differs;
}

// Gathers the receptions of all stations, then joins the decisions and the library to them.
// Nothing is fetched here. If one branch cannot be read the whole call fails, so that a short list
// is not taken for a full one.
bool all_receptions(const OfficeRepo& repo, bool pending_only, std::vector<Reception>* out, std::string* error) {
    out->clear();
    const std::string prefix = repo.remote.empty() ? "refs/heads/received/" : "refs/remotes/" + repo.remote + "/received/";
    GitResult refs = git(repo.dir, {"for-each-ref", "--format=%(refname)", prefix});
    if (!refs.ok()) {
        *error = refs.reason();
        return false;
    }
    std::vector<Reception> all;
    for (const std::string& ref : split_lines(refs.out))
        if (!branch_receptions(repo, ref, ref.substr(prefix.size()), &all, error)) return false;
    // Decisions and index are read once for all receptions; what remains per reception is reading
    // its blob and its library program.
    std::map<std::string, std::pair<std::string, std::string>> decided;
    if (!decisions(repo, &decided, error)) return false;
    std::vector<std::pair<std::string, std::string>> index;
    if (!o_number_index(repo, branch_ref(repo, repo.main_branch), &index, error)) return false;
    for (Reception& c : all) {
        auto d = decided.find(c.commit);
        if (d != decided.end()) {
            c.decision = d->second.first;
            c.decision_commit = d->second.second;
        }
        // Comes before fill_library, which spares reading and comparing programs that are not
        // going to be listed.
        if (pending_only && !c.decision.empty()) continue;
        fill_library(repo, index, &c);
        out->push_back(std::move(c));
    }
    // Within one station and NC the stable sort keeps the oldest-first order of branch_receptions.
    std::stable_sort(out->begin(), out->end(), [](const Reception& a, const Reception& b) {
        if (a.station != b.station) return a.station < b.station;
        return a.nc < b.nc;
    });
    return true;
}

}  // namespace

// Works on the refs as last fetched, as office_receptions does; call office_fetch first to see
// what stations have pushed since.
bool office_pending(const OfficeRepo& repo, std::vector<Reception>* out, std::string* error) {
    return all_receptions(repo, true, out, error);
}

bool office_receptions(const OfficeRepo& repo, std::vector<Reception>* out, std::string* error) {
    return all_receptions(repo, false, out, error);
}

// Looks through decided receptions as well as pending ones, so callers must check decision
// themselves, as find_undecided does.
bool office_find_reception(const OfficeRepo& repo, const std::string& which, Reception* out, std::string* error) {
    std::vector<Reception> all;
    if (!office_receptions(repo, &all, error)) return false;
    const Reception* found = nullptr;
    int matches = 0;
    // A commit id holds no '/', so one slash is enough to tell a path from an id.
    const bool by_path = which.find('/') != std::string::npos;
    if (!by_path && which.size() < 7) {
        *error = "a reception is named by 7 hex digits at least, or by STATION/ncN/NAME";
        return false;
    }
    for (const Reception& c : all) {
        // rfind from position 0 tests only the beginning. Git prints ids in lower case, so digits
        // given in upper case do not match.
        if (by_path ? c.path == which : c.commit.rfind(which, 0) == 0) {
            // By path: the newest; by id: it must be unique.
            if (!by_path || !found || c.time >= found->time) found = &c;
            ++matches;
        }
    }
    if (!found) {
        *error = "no reception " + which;
        return false;
    }
    // Several matches are normal for a path, as a program may be received again and again. For an
    // id they mean that it is too short, and guessing could decide the wrong reception.
    if (!by_path && matches > 1) {
        *error = "more than one reception starts with " + which;
        return false;
    }
    *out = *found;
    return true;
}

namespace {

// A decision is taken once: the reception must be pending, after a fresh fetch.
bool find_undecided(const OfficeRepo& repo, const std::string& which, const Author& author,
                    const std::string& reason, Reception* c, std::string* error) {
    // Needs no repository, so a missing name or reason is told before the fetch.
    if (!author_and_reason_ok(author, reason, error)) return false;
    if (!office_fetch(repo, error)) return false;
    if (!office_find_reception(repo, which, c, error)) return false;
    // Decisions come from main's log as just fetched, so one published by another office is seen
    // here.
    if (!c->decision.empty()) {
        *error = "reception " + c->id + " was " + c->decision + " already (" + c->decision_commit.substr(0, 12) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Puts the received bytes into the library under as_path or, when that is empty, under the path
// found by O number. An as_path therefore also serves to add a program that the library does not
// have yet.
OfficeResult office_accept(const OfficeRepo& repo, const std::string& which, const std::string& as_path,
                           const Author& author, const std::string& reason) {
    OfficeResult result;
    Reception c;
    if (!find_undecided(repo, which, author, reason, &c, &result.error)) return result;
    std::string path = as_path.empty() ? c.library_path : as_path;
    // Either the program has no O number or no library file carries it; the message tells which.
    if (path.empty()) {
        result.error = "no library program " + (c.o_number.empty() ? std::string("of its O number") : c.o_number) +
                       " on " + repo.main_branch + ": give --as PATH";
        return result;
    }
    // The path goes into an index line: no line end, no NUL, nothing above the library.
    if (path.front() == '/' || path.front() == '-' || path.find("..") != std::string::npos || path.back() == '/' ||
        path.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        result.error = "not a path in the library: " + path;
        return result;
    }
    // Read once, ahead of the retries: the bytes belong to a fixed commit and stay the same
    // however often main moves.
    std::string bytes;
    if (!read_blob(repo.dir, c.commit + ":" + c.path, &bytes)) {
        result.error = "reception " + c.id + " cannot be read";
        return result;
    }
    // Runs again after a lost race, on the new tip. Writing the blob again does no harm, as Git
    // names it by its content and the same bytes give the same id.
    return change_branch(repo, repo.main_branch, [&](const std::string& tip, std::string* error) {
        const std::string blob = write_blob(repo.dir, bytes, error);
        if (blob.empty()) return std::string();
        // The trailer stands after a blank line because git reads trailers from the last paragraph
        // of a message. It carries the full commit id, since all_receptions looks decisions up by
        // that and the short id would not be found.
        const std::string message = reason + "\n\nFrom " + c.nc_name + " at " + c.station + ", " + c.time + ": " +
                                    c.path + "\n\n" + ACCEPTED + ": " + c.commit + "\n";
        // Bytes the same as the library's: the decision is still a commit.
        return make_commit(repo.dir, tip, {{path, blob}}, identity_of(author), identity_of(author), message, true,
                           error);
    });
}

// Leaves the library's files as they are; the rejection is just a commit on main with the trailer.
OfficeResult office_reject(const OfficeRepo& repo, const std::string& which, const Author& author,
                           const std::string& reason) {
    OfficeResult result;
    Reception c;
    if (!find_undecided(repo, which, author, reason, &c, &result.error)) return result;
    return change_branch(repo, repo.main_branch, [&](const std::string& tip, std::string* error) {
        const std::string message = reason + "\n\nFrom " + c.nc_name + " at " + c.station + ", " + c.time + ": " +
                                    c.path + "\n\n" + REJECTED + ": " + c.commit + "\n";
        // No path changes, so the commit is empty by design. The true permits that; without it
        // there would be no commit to hold the decision and the reception would stay pending.
        return make_commit(repo.dir, tip, {}, identity_of(author), identity_of(author), message, true, error);
    });
}

}  // namespace vault
