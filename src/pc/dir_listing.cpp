// The command interpreter's bare recursive listing, DIR /ON /B /S spec > file.
// Built in so that nothing a file name holds ever reaches a shell.
//
// The directory part of spec is taken literally ('/' or '\' separate
// directories); its last component is the pattern, '*' and '?' matched
// without regard to case as the DOS file system did, "*.*" matching names
// without an extension too. Each directory lists its matching entries
// (directories included) ordered by name, then walks its subdirectories in
// the same order. Names are ordered by their bytes with 'a' to 'z' taken as
// upper case, the raw bytes breaking ties, so the order never depends on the
// host's locale. Every line is "C:" and the path as formed from spec.
//
// Left out, as DOS never showed them: hidden names (starting with '.'), and
// names that cannot be written as one line of a text file or opened again
// through a DOS name (holding CR, LF, byte 26 or '\').
//
// A DOS tree had no links and no mounts: a link to a folder is listed but
// not walked (a loop back up, or /proc/N/cwd to the root, would never end),
// and a folder of another file system is not walked unless the bounds say
// so. A listing that passes its bound of lines stops there.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pc/pc.h"

namespace {

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool glob_match(const char* pat, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || (*pat && upper(*pat) == upper(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    return *pat == 0;
}

bool name_matches(const std::string& pattern, const char* name) {
    if (glob_match(pattern.c_str(), name)) return true;
    // DOS: "X.*" also matches a name that has no extension at all.
    size_t n = pattern.size();
    if (n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 && !std::strchr(name, '.'))
        return glob_match(pattern.substr(0, n - 2).c_str(), name);
    return false;
}

bool name_before(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

bool listable(const char* name) {
    if (name[0] == '.') return false;
    for (const char* p = name; *p; ++p)
        if (*p == '\n' || *p == '\r' || *p == 26 || *p == '\\') return false;
    return true;
}

int32_t max_lines = 0;
bool cross_file_systems = true;
std::vector<std::string> unreadable;

struct Walk {
    std::string pattern;
    char separator;
    PcFile* out;
    bool failed = false;
    bool too_long = false;
    int32_t lines = 0;
    dev_t start_dev = 0;
    bool started = false;
    // Directories on the way down, so a link back up cannot loop forever.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
};

// base: the host path of the directory with its trailing '/', or "" for the
// working directory.
void walk(Walk& w, const std::string& base, const std::string& shown_dir) {
    std::string host_dir = base.empty() ? "." : base;
    struct stat self {};
    if (w.too_long || stat(host_dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return;
    for (const auto& a : w.ancestors)
        if (a.first == self.st_dev && a.second == self.st_ino) return;
    if (!w.started) {
        w.started = true;
        w.start_dev = self.st_dev;
    } else if (!cross_file_systems && self.st_dev != w.start_dev) {
        return;
    }
    DIR* d = opendir(host_dir.c_str());
    if (!d) {
        std::string name = shown_dir.empty() ? "." : shown_dir;
        if (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
        unreadable.push_back(name);
        return;
    }
    struct Entry {
        std::string name;
        bool is_dir;
    };
    std::vector<Entry> entries;
    while (struct dirent* e = readdir(d)) {
        if (!listable(e->d_name)) continue;
        // lstat: a link, even to a folder, is walked no further.
        struct stat st {};
        bool is_dir = lstat((base + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({e->d_name, is_dir});
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return name_before(a.name, b.name); });

    for (const auto& e : entries) {
        if (!name_matches(w.pattern, e.name.c_str())) continue;
        if (max_lines > 0 && w.lines >= max_lines) {
            w.too_long = true;
            return;
        }
        std::string line = "C:" + shown_dir + e.name + "\n";
        if (pc_fputs(line.c_str(), w.out) < 0) w.failed = true;
        ++w.lines;
    }
    w.ancestors.push_back({self.st_dev, self.st_ino});
    for (const auto& e : entries)
        if (e.is_dir) walk(w, base + e.name + "/", shown_dir + e.name + w.separator);
    w.ancestors.pop_back();
}

}  // namespace

void pc_set_listing_bounds(int32_t lines, bool cross) {
    max_lines = lines;
    cross_file_systems = cross;
}

int pc_listing_unreadable_count() { return int(unreadable.size()); }

const char* pc_listing_unreadable(int i) {
    return i >= 0 && i < int(unreadable.size()) ? unreadable[size_t(i)].c_str() : "";
}

int pc_dir_listing(const char* spec, const char* out_file) {
    unreadable.clear();
    if (!spec || !out_file) return -1;
    std::string s = spec;
    size_t cut = s.find_last_of("/\\");
    std::string shown_dir = cut == std::string::npos ? "" : s.substr(0, cut + 1);
    Walk w;
    w.pattern = cut == std::string::npos ? s : s.substr(cut + 1);
    if (w.pattern.empty()) w.pattern = "*";  // "DIR dir\" lists everything in it
    w.separator = cut == std::string::npos ? '/' : s[cut];

    std::string base;
    if (!shown_dir.empty()) {
        std::vector<char> buf(shown_dir.size() + 1);
        pc_host_path(shown_dir.c_str(), buf.data(), int(buf.size()));
        base = buf.data();
    }

    w.out = pc_fopen(out_file, "w");
    if (!w.out) return -1;
    walk(w, base, shown_dir);
    if (pc_fclose(w.out) != 0) w.failed = true;
    if (w.failed) return -1;
    return w.too_long ? PC_LISTING_TOO_LONG : 0;
}
