/*
 * Builds two maps of a commit from git's output: path to blob id, and path to part name. Given an
 * earlier result, blobs_at and parts_at copy its map and apply what diff-tree lists; without one,
 * or when the diff fails or reads oddly, they list the whole commit instead. An empty commit id
 * gives an empty result. The earlier result is never altered, so a thread still holding it goes on
 * reading a consistent state.
 */
#include "pc/host/vault_tree.h"

#include <cctype>
#include <vector>

#include "vault/git_run.h"

namespace vault_tree {

namespace {

// Bounds the length of one command line: 1000 paths take three calls of 400, 400 and 200.
constexpr size_t PATHS_PER_CALL = 400;

struct Change {
    std::string path;
    std::string blob;  // empty: gone
};

// What changed from one commit to the other: "-r -z" raw records,
// ":old_mode new_mode old_id new_id status\0path\0".
bool changes_between(const std::string& clone, const std::string& from, const std::string& to,
                     std::vector<Change>* out) {
    // With --no-renames a moved file comes as one deletion and one addition, each with a single
    // path. A rename record would carry two paths and break the stepping by pairs below.
    vault::GitResult r = vault::git(clone, {"diff-tree", "-r", "-z", "--no-renames", from, to});
    if (!r.ok()) return false;
    const std::vector<std::string> f = vault::split_lines(r.out, '\0');
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
        const std::string& meta = f[i];
        // Fixed columns, for 40-digit ids: the new mode starts at 8, the old id at 15, the new id
        // at 56 and the status at 97. Anything else returns false, and the callers then list the
        // commit in full.
        if (meta.size() < 97 || meta[0] != ':') return false;
        const bool gone = meta.back() == 'D';
        // Plain files, executables and symbolic links count; a path that turned into something
        // else, such as a submodule, is treated as gone.
        const bool file = meta.compare(8, 6, "100644") == 0 || meta.compare(8, 6, "100755") == 0 ||
                          meta.compare(8, 6, "120000") == 0;
        out->push_back({f[i + 1], gone || !file ? "" : meta.substr(56, 40)});
    }
    return true;
}

// The part name of each program among paths (all of them when empty): the
// first O line's text after its '(' up to the ')', as the path scan takes it.
void grep_parts(const std::string& clone, const std::string& commit, const std::vector<std::string>& paths,
                std::unordered_map<std::string, std::string>* by_path) {
    size_t at = 0;
    // The body runs once even for an empty list: no path after "--" makes git search the whole
    // commit.
    do {
        std::vector<std::string> args{"grep", "-I", "-z", "-m", "1", "-E", "-e", "^[ \t]*O", commit, "--"};
        // ":(literal)" keeps brackets and stars in a file name from being read as a pattern.
        for (size_t n = 0; n < PATHS_PER_CALL && at < paths.size(); ++n) args.push_back(":(literal)" + paths[at++]);
        // grep exits with 1 when nothing matches; the output is then empty and no entry is added.
        vault::GitResult r = vault::git(clone, args);
        for (const std::string& line : vault::split_lines(r.out)) {
            // "commit:path\0text"
            const size_t nul = line.find('\0');
            if (nul == std::string::npos || nul <= commit.size() + 1) continue;
            const std::string path = line.substr(commit.size() + 1, nul - commit.size() - 1);
            const std::string text = line.substr(nul + 1);
            const size_t open = text.find('(');
            if (open == std::string::npos) continue;
            // For "O1(shaft)" open is 2 and close is 8, which gives "SHAFT". Without a ')' the
            // rest of the line is taken.
            const size_t close = text.find(')', open + 1);
            (*by_path)[path] = capitals(text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
        }
    } while (at < paths.size());
}

}  // namespace

std::string capitals(std::string s) {
    // toupper is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::shared_ptr<const Blobs> blobs_at(const std::string& clone, const std::string& commit,
                                      const std::shared_ptr<const Blobs>& previous) {
    auto b = std::make_shared<Blobs>();
    b->commit = commit;
    if (commit.empty()) return b;
    std::vector<Change> changes;
    if (previous && !previous->commit.empty() && changes_between(clone, previous->commit, commit, &changes)) {
        b->by_path = previous->by_path;
        for (const Change& c : changes) {
            if (c.blob.empty()) b->by_path.erase(c.path);
            else b->by_path[c.path] = c.blob;
        }
        return b;
    }
    vault::GitResult r = vault::git(clone, {"ls-tree", "-r", "-z", "--full-tree", commit});
    for (const std::string& entry : vault::split_lines(r.out, '\0')) {
        // "mode type id\tpath"
        const size_t tab = entry.find('\t');
        // In "100644 blob ID" the type starts at 7 and the id at 12, running up to the tab.
        if (tab == std::string::npos || entry.size() < 12 || entry.compare(7, 5, "blob ") != 0) continue;
        b->by_path[entry.substr(tab + 1)] = entry.substr(12, tab - 12);
    }
    return b;
}

Parts parts_at(const std::string& clone, const std::string& commit, const Parts& previous) {
    Parts p;
    p.commit = commit;
    if (commit.empty()) return p;
    std::vector<Change> changes;
    if (!previous.commit.empty() && changes_between(clone, previous.commit, commit, &changes)) {
        p.by_path = previous.by_path;
        std::vector<std::string> look;
        for (const Change& c : changes) {
            // Erased even when the file still exists: if its new text has no O line, grep adds
            // nothing and the old name must not remain.
            p.by_path.erase(c.path);
            if (!c.blob.empty()) look.push_back(c.path);
        }
        // An empty list would mean the whole commit to grep_parts, so a change of deletions alone
        // must not call it.
        if (!look.empty()) grep_parts(clone, commit, look, &p.by_path);
    } else {
        grep_parts(clone, commit, {}, &p.by_path);
    }
    // Made anew from the map rather than edited: two programs may share a part name, and removing
    // one of them must not remove the name.
    auto names = std::make_shared<PartNames>();
    for (const auto& [path, name] : p.by_path) names->insert(name);
    p.names = names;
    return p;
}

}  // namespace vault_tree
