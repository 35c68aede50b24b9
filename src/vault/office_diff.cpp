// Line by line as the station's compare counts lines: line-end style,
// leader and fill characters, blanks at line ends, empty lines and lines of
// '%' alone do not count; on request neither do sequence numbers. The
// lines that count are matched by the shortest edit script (Myers).
#include <cctype>

#include "vault/office_internal.h"

namespace vault {

namespace {

struct Counted {
    int number;        // in its file, from 1
    std::string text;  // as stored, without its line end
    std::string key;   // as compared
};

bool is_fill(unsigned char c) { return c == 0 || c == 127 || c == 255; }

std::string without_sequence(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const bool word_start = i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t';
        if ((s[i] == 'N' || s[i] == 'n') && word_start && i + 1 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            continue;
        }
        out += s[i++];
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

std::vector<Counted> counted_lines(const std::string& bytes, const DiffOptions& options) {
    std::vector<Counted> lines;
    int number = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == 26) break;  // end of file as a DOS file marks it
        std::string text;
        while (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n' && bytes[i] != 26) {
            if (!is_fill(static_cast<unsigned char>(bytes[i]))) text += bytes[i];
            ++i;
        }
        // One line end: CR LF, LF CR, or one of them alone.
        if (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) {
            const char first = bytes[i++];
            if (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n') && bytes[i] != first) ++i;
        }
        ++number;
        std::string key = text;
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        size_t b = key.find_first_not_of(" \t");
        if (b == std::string::npos) continue;  // empty
        if (key.substr(b) == "%" ) continue;
        if (options.ignore_sequence) key = without_sequence(key);
        if (key.find_first_not_of(" \t") == std::string::npos) continue;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        lines.push_back({number, text, key});
    }
    return lines;
}

}  // namespace

Diff diff_texts(const std::string& left_bytes, const std::string& right_bytes, const DiffOptions& options) {
    const std::vector<Counted> a = counted_lines(left_bytes, options);
    const std::vector<Counted> b = counted_lines(right_bytes, options);
    const int n = int(a.size()), m = int(b.size()), max = n + m;
    Diff d;
    // Myers: v[k] the furthest x on diagonal k, one copy kept per step.
    std::vector<std::vector<int>> trace;
    std::vector<int> v(size_t(2 * max + 2), 0);
    const int offset = max + 1;
    int found_d = -1;
    for (int step = 0; step <= max && found_d < 0; ++step) {
        for (int k = -step; k <= step; k += 2) {
            int x = (k == -step || (k != step && v[size_t(offset + k - 1)] < v[size_t(offset + k + 1)]))
                        ? v[size_t(offset + k + 1)]
                        : v[size_t(offset + k - 1)] + 1;
            int y = x - k;
            while (x < n && y < m && a[size_t(x)].key == b[size_t(y)].key) ++x, ++y;
            v[size_t(offset + k)] = x;
            if (x >= n && y >= m) {
                found_d = step;
                break;
            }
        }
        trace.push_back(v);
    }
    // Back from the end, one step at a time.
    std::vector<DiffLine> reversed;
    int x = n, y = m;
    for (int step = found_d; step > 0; --step) {
        const std::vector<int>& pv = trace[size_t(step - 1)];
        const int k = x - y;
        const int prev_k = (k == -step || (k != step && pv[size_t(offset + k - 1)] < pv[size_t(offset + k + 1)]))
                               ? k + 1
                               : k - 1;
        const int prev_x = pv[size_t(offset + prev_k)], prev_y = prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            --x, --y;
            reversed.push_back({' ', a[size_t(x)].number, b[size_t(y)].number, a[size_t(x)].text});
        }
        if (x == prev_x) {
            --y;
            reversed.push_back({'+', 0, b[size_t(y)].number, b[size_t(y)].text});
        } else {
            --x;
            reversed.push_back({'-', a[size_t(x)].number, 0, a[size_t(x)].text});
        }
        d.differs = true;
    }
    while (x > 0 && y > 0) {
        --x, --y;
        reversed.push_back({' ', a[size_t(x)].number, b[size_t(y)].number, a[size_t(x)].text});
    }
    d.lines.assign(reversed.rbegin(), reversed.rend());
    return d;
}

bool office_diff_revisions(const OfficeRepo& repo, const std::string& left, const std::string& right,
                           const DiffOptions& options, Diff* out, std::string* error) {
    std::string l, r;
    // A revision is never taken for an option of git's.
    for (const std::string* side : {&left, &right})
        if (side->empty() || side->front() == '-') {
            *error = "not a revision: " + *side;
            return false;
        }
    if (!read_blob(repo.dir, left, &l)) {
        *error = "no such file: " + left;
        return false;
    }
    if (!read_blob(repo.dir, right, &r)) {
        *error = "no such file: " + right;
        return false;
    }
    *out = diff_texts(l, r, options);
    out->left = left;
    out->right = right;
    return true;
}

bool office_diff_reception(const OfficeRepo& repo, const std::string& which, const std::string& library_path,
                           const DiffOptions& options, Diff* out, std::string* error) {
    Reception c;
    if (!office_find_reception(repo, which, &c, error)) return false;
    const std::string path = library_path.empty() ? c.library_path : library_path;
    const std::string right = c.commit + ":" + c.path;
    if (path.empty()) {
        // Nothing to set it against: every line is new.
        std::string r;
        if (!read_blob(repo.dir, right, &r)) {
            *error = "reception " + c.id + " cannot be read";
            return false;
        }
        *out = diff_texts("", r, options);
        out->left = "";
        out->right = right;
        return true;
    }
    return office_diff_revisions(repo, branch_ref(repo, repo.main_branch) + ":" + path, right, options, out, error);
}

}  // namespace vault
