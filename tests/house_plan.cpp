// Reads docs/architecture.md's tables and the includes of the sources, and
// says where the two disagree.
#include "house_plan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Only quoted in the findings; the page that is read is the path given to read_house_plan.
const char PAGE[] = "docs/architecture.md";

// Expects the row to begin with a bar, which it skips. "| `a/` | 1 |" gives the cells " `a/` " and
// " 1 ", blanks kept. A bar inside backticks splits a cell too.
std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    // A row without its closing bar still gives its last cell, while blanks after a closing bar
    // make no extra one.
    if (cell.find_first_not_of(" \t") != std::string::npos) cells.push_back(cell);
    return cells;
}

// Text outside the backticks is ignored, so a cell may carry remarks. An empty pair gives nothing,
// which means callers can take back() of a result without checking it.
std::vector<std::string> in_backticks(const std::string& cell) {
    std::vector<std::string> out;
    static const std::regex code("`([^`]+)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), code), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

bool is_source(const fs::path& p) {
    static const std::set<std::string> endings = {".h", ".hpp", ".cpp", ".cc", ".c", ".cxx"};
    return endings.count(p.extension().string()) != 0;
}

// The slash at the end stays on, so that a prefix test for "src/pc/" cannot also match a folder
// such as "src/pcx/". A file in the root itself belongs to "./".
std::string room_of(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

// A header and its source share one module: "src/pc/pc.h" and "src/pc/pc.cpp" both become
// "src/pc/pc". The circle search therefore sees the includes of both as one node's.
std::string module_of(const std::string& file) { return fs::path(file).replace_extension().generic_string(); }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "`" : ", `") + s + "`";
    return out;
}

// A file's includes of the form "x", each with its line.
std::vector<std::pair<int, std::string>> includes_of(const fs::path& file) {
    // The pattern itself contains )" and so needs the delimiter re to keep the raw string from
    // ending early. Includes in angle brackets do not match.
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::pair<int, std::string>> out;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, m, include)) out.emplace_back(n, m[1]);
    return out;
}

// The strongly connected components of more than one module.
std::vector<std::vector<std::string>> circles_of(const std::map<std::string, std::set<std::string>>& graph) {
    // Tarjan's algorithm: index is the order of the first visit, low the smallest index known to
    // be reachable among modules still on the stack. For a -> b -> a, a gets 0 and b gets 1; b
    // then finds a on the stack and takes low 0, so both come off together when the visit returns
    // to a.
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::vector<std::string>> out;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        // A module that includes nothing has no entry in the graph, though others may lead to it.
        auto edges = graph.find(v);
        if (edges != graph.end())
            for (const std::string& w : edges->second) {
                if (!index.count(w)) {
                    visit(w);
                    low[v] = std::min(low[v], low[w]);
                } else if (on_stack.count(w)) {
                    // Only modules still on the stack count. One that has left it belongs to a
                    // finished component, and lowering v by it would wrongly join the two.
                    low[v] = std::min(low[v], index[w]);
                }
            }
        // v can reach an earlier module, so it stays on the stack until that one's visit collects
        // the component.
        if (low[v] != index[v]) return;
        std::vector<std::string> component;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            component.push_back(w);
        } while (w != v);
        // A module alone is no circle; check_house never enters an edge from a module to itself.
        if (component.size() > 1) {
            // check_house compares these lists with ones made from a std::set, so the members must
            // be in the same sorted order.
            std::sort(component.begin(), component.end());
            out.push_back(component);
        }
    };
    for (const auto& [v, edges] : graph)
        if (!index.count(v)) visit(v);
    std::sort(out.begin(), out.end());
    return out;
}

// The text with comments and literals blanked, line ends kept.
std::string code_only(const std::string& text) {
    // Blanks are written to a copy of the same length while the scan reads the original, so line
    // numbers still hold and blanking cannot change what the scan sees.
    std::string out = text;
    size_t i = 0;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    // Each comment or literal is jumped over whole. That way a quote inside a comment opens no
    // literal, and // inside a string starts no comment.
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            size_t end = text.find('\n', i);
            if (end == std::string::npos) end = text.size();
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            // The delimiter stands between the quote and the parenthesis: for R"re( the literal
            // ends at )re" and not at the first quote. With no parenthesis at all the scan stops,
            // and the rest stays as written.
            size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t end = text.find(close, open);
            end = end == std::string::npos ? text.size() : end + close.size();
            blank(i, end);
            i = end;
        } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A literal; a digit separator (1'000) is no quote.
            const char quote = text[i];
            // A backslash takes the next character with it, so \" does not end the string. A line
            // end does, which keeps an unclosed quote from swallowing the following lines.
            size_t end = i + 1;
            while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            // end + 1 takes in the closing quote. It may also lie past the text or on a line end;
            // blank stops at the size and leaves line ends alone.
            blank(i, end + 1);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

// file_calls_in builds its pattern from these names, so a name added here is looked for in the
// sources at the next run and needs a row in the page wherever it is already called.
const std::vector<std::string>& host_file_calls() {
    static const std::vector<std::string> calls = {
        "open",   "openat",   "creat",   "fopen",   "fdopen",   "freopen", "close",   "rename", "renameat",
        "renameat2", "link",  "linkat",  "symlink", "unlink",   "unlinkat", "remove", "rmdir",  "mkdir",
        "mkdirat", "opendir", "fdopendir", "readdir", "closedir", "scandir", "stat",  "lstat",  "fstat",
        "fstatat", "statx",   "access",  "faccessat", "truncate", "ftruncate", "fsync", "fdatasync",
        "pread",  "pwrite",   "chmod",   "fchmod",  "mkstemp",  "tmpfile",
    };
    return calls;
}

// Works on the text line by line after code_only, so a name in a comment or string does not count,
// nor does one whose parenthesis stands on the next line. "std::remove (p)" and "remove(p)" both
// give remove, because only the third group is kept.
std::vector<std::pair<int, std::string>> file_calls_in(const std::string& text) {
    static const std::regex call = [] {
        // The order of the names does not matter: "open" fails on "openat(" for want of a
        // parenthesis, and the match goes on to the longer name.
        std::string names;
        for (const std::string& n : host_file_calls()) names += (names.empty() ? "" : "|") + n;
        // A plain, std:: or :: call; a member (x.open, p->stat) or another
        // namespace's function (fs::remove) is not the host's.
        return std::regex("(^|[^A-Za-z0-9_.>:])(std::|::)?(" + names + ")\\s*\\(");
    }();
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(code_only(text));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end; ++it) out.emplace_back(n, (*it)[3]);
    return out;
}

// The last "## " heading decides how a table row is read; a "### " heading does not change the
// section. Faulty rows go to problems and reading goes on, so one run shows them together.
HousePlan read_house_plan(const fs::path& page) {
    HousePlan plan;
    std::ifstream in(page);
    if (!in) {
        plan.problems.push_back(page.string() + " cannot be read");
        return plan;
    }
    std::string line, section;
    while (std::getline(in, line)) {
        // With CR LF line ends the leftover CR would count as one more cell after the closing bar.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("## ", 0) == 0) {
            section = line;
            continue;
        }
        if (line.empty() || line[0] != '|') continue;
        std::vector<std::string> cells = cells_of(line);
        if (cells.size() < 2) continue;
        std::vector<std::string> first = in_backticks(cells[0]);
        if (first.empty()) continue;  // the heading row and the rule under it
        if (section.rfind(PLAN_ROOMS, 0) == 0) {
            // strtol skips the cell's leading blanks, so " 3 " gives 3; end still at the start
            // means that no number was found. If a room is named twice, the first row's layer
            // stands.
            const std::string& room = first[0];
            char* end = nullptr;
            long layer = std::strtol(cells[1].c_str(), &end, 10);
            if (room.back() != '/' || end == cells[1].c_str())
                plan.problems.push_back("the Rooms row of `" + room + "` wants a folder ending in / and a layer number");
            else if (!plan.rooms.emplace(room, int(layer)).second)
                plan.problems.push_back("the Rooms table names `" + room + "` twice");
        } else if (section.rfind(PLAN_UPWARD, 0) == 0) {
            std::vector<std::string> files = in_backticks(cells[1]);
            if (first.size() != 1 || files.empty())
                plan.problems.push_back("a row of the upward arrows wants one header, then the files including it: " + line);
            // The table puts the header first, but the pair is stored as file, then header, the
            // order in which check_house looks it up.
            for (const std::string& f : files) plan.known_upward.emplace(f, first[0]);
        } else if (section.rfind(PLAN_CIRCLES, 0) == 0) {
            // Stored as a set, so the order of the modules in the row is free. They must be
            // written as module_of gives them, without an extension.
            plan.known_circles.emplace_back(first.begin(), first.end());
        } else if (section.rfind(PLAN_FILE_CALLS, 0) == 0) {
            // A name ending in / frees a whole room, so its second cell is not searched for calls.
            if (first[0].back() == '/') {
                plan.rooms_off_the_pc.insert(first[0]);
                continue;
            }
            std::vector<std::string> calls = in_backticks(cells[1]);
            if (first.size() != 1 || calls.empty())
                plan.problems.push_back("a row of the file calls wants one file (or a room), then its calls: " + line);
            for (const std::string& c : calls) plan.known_file_calls.emplace(first[0], c);
        }
    }
    // Without rooms there are no layers, and check_house would pass over the includes of each file
    // without a word.
    if (plan.rooms.empty()) plan.problems.push_back(page.string() + " has no Rooms table under \"" + PLAN_ROOMS + "\"");
    return plan;
}

// Gathers the sources, then checks rooms without a row, includes that run upward, circles between
// rooms and calls to the host's file system. A debt listed in the plan silences its finding, but a
// listed debt that is no longer met becomes a finding itself, so the page cannot fall behind the
// code.
HouseCheck check_house(const fs::path& root, const HousePlan& plan) {
    HouseCheck check;
    // The sources: all under src/ and tools/, and in every room named.
    std::set<std::string> files;
    // The folders may overlap, as a room under src/ is walked twice; files is a set, so each
    // source still counts once.
    std::vector<fs::path> tops = {root / "src", root / "tools"};
    for (const auto& [room, layer] : plan.rooms) tops.push_back(root / room);
    for (const fs::path& top : tops) {
        // With the error code a missing folder is skipped, and a failing step ends the walk of
        // that folder instead of throwing.
        std::error_code ec;
        if (!fs::is_directory(top, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && is_source(it->path()))
                files.insert(fs::relative(it->path(), root).generic_string());
    }
    std::set<std::string> unnamed;
    for (const std::string& f : files) {
        std::string room = room_of(f);
        // Rooms elsewhere, such as under tests/, are checked only if the page names them.
        bool must_be_named = room.rfind("src/", 0) == 0 || room.rfind("tools/", 0) == 0;
        if (must_be_named && !plan.rooms.count(room) && unnamed.insert(room).second)
            check.findings.push_back(room + " holds sources but " + PAGE +
                                     " names no such room: add a row for it to the Rooms table (its layer above "
                                     "every room it includes, below every room that includes it)");
    }

    std::map<std::string, std::set<std::string>> modules;  // module -> modules it includes
    std::set<std::pair<std::string, std::string>> upward_seen;
    for (const std::string& f : files) {
        // A file in a room without a layer cannot be compared; if it is under src/ or tools/, its
        // room has been reported above.
        auto from = plan.rooms.find(room_of(f));
        if (from == plan.rooms.end()) continue;
        for (const auto& [line, name] : includes_of(root / f)) {
            // As the build finds them: beside the file, then under src/ and tests/.
            std::string header;
            for (const fs::path& base : {(root / f).parent_path(), root / "src", root / "tests"}) {
                // For "pc/pc.h" in src/app/x.cpp this tries src/app/pc/pc.h, then src/pc/pc.h.
                // Normalising resolves "../", so that the path can match an entry in files.
                std::string candidate = fs::relative((base / name).lexically_normal(), root).generic_string();
                if (files.count(candidate)) {
                    header = candidate;
                    break;
                }
            }
            if (header.empty()) continue;  // not one of ours
            // The count covers src/ alone, while the checks below also take in tools/ and the
            // other named rooms.
            if (f.rfind("src/", 0) == 0) ++check.includes;
            // A source including its own header would otherwise make an edge from the module to
            // itself.
            if (module_of(f) != module_of(header)) modules[module_of(f)].insert(module_of(header));
            auto to = plan.rooms.find(room_of(header));
            // A higher number is a higher layer: from layer 2, a header of layer 2 or 1 is fine
            // and one of layer 3 is an upward arrow.
            if (to == plan.rooms.end() || to->second <= from->second) continue;
            // Listed debts are recorded too; only the finding depends on whether the page knows
            // the arrow.
            check.upward.push_back({f, line, header});
            check.upward_rooms.emplace(from->first, to->first);
            upward_seen.emplace(f, header);
            if (!plan.known_upward.count({f, header}))
                check.findings.push_back(f + ":" + std::to_string(line) + " includes " + header + ", from " +
                                         from->first + " (layer " + std::to_string(from->second) + ") up to " +
                                         to->first + " (layer " + std::to_string(to->second) +
                                         "): include something of the same layer or below instead, or list it as a debt under \"" +
                                         PLAN_UPWARD + "\" with what would remove it");
        }
    }
    // The reverse check: an arrow still on the list after its include has gone is reported.
    for (const auto& [f, header] : plan.known_upward)
        if (!upward_seen.count({f, header}))
            check.findings.push_back(std::string(PAGE) + " lists " + f + " including " + header +
                                     " as an arrow that runs upward, but it does not (any more): take it off the list");

    for (const std::vector<std::string>& circle : circles_of(modules)) {
        std::set<std::string> rooms;
        for (const std::string& m : circle) rooms.insert(room_of(m));
        // A circle within one room is kept for the caller but makes no finding.
        if (rooms.size() == 1) {
            check.room_circles.push_back(circle);
            continue;
        }
        check.circles.push_back(circle);
        // The whole circle must match. If a listed one gains a module, the larger circle is
        // reported as unknown here and the old row as outdated at the end.
        std::set<std::string> members(circle.begin(), circle.end());
        if (std::find(plan.known_circles.begin(), plan.known_circles.end(), members) == plan.known_circles.end())
            check.findings.push_back("a circle of files joins " + std::to_string(rooms.size()) +
                                     " rooms and is not among the known circles of " + PAGE + ": " + joined(circle));
    }
    // The host's file system, reached around the PC.
    std::set<std::pair<std::string, std::string>> calls_seen;
    for (const std::string& f : files) {
        const std::string room = room_of(f);
        // The PC's own room, with its subfolders, is where host calls belong, so it is left out.
        if (f.rfind("src/", 0) != 0 || room.rfind(PC_ROOM, 0) == 0) continue;
        if (std::any_of(plan.rooms_off_the_pc.begin(), plan.rooms_off_the_pc.end(),
                        [&](const std::string& r) { return room.rfind(r, 0) == 0; }))
            continue;
        // The text is read whole because code_only must see a block comment from its start to its
        // end, over several lines.
        std::ifstream in(root / f);
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& [line, name] : file_calls_in(text.str())) {
            ++check.file_calls;
            // A set of file and name, so one row in the page covers repeated calls of that name in
            // the file, while file_calls counts them singly.
            calls_seen.emplace(f, name);
            if (!plan.known_file_calls.count({f, name}))
                check.findings.push_back(f + ":" + std::to_string(line) + " calls " + name +
                                         "() on the host's file system: use the PC's file services (pc/pc.h: "
                                         "pc_create_new, pc_rename, pc_remove, pc_file_info...) instead, or list it "
                                         "under \"" + PLAN_FILE_CALLS + "\" with what would remove it");
        }
    }
    // Files in the rooms left out above never reach calls_seen, so a row for one of them is
    // reported here as well.
    for (const auto& [f, name] : plan.known_file_calls)
        if (!calls_seen.count({f, name}))
            check.findings.push_back(std::string(PAGE) + " lists " + f + " calling " + name +
                                     "() on the host's file system, but it does not (any more): take it off the list");

    // Only circles between rooms are searched, so a listed circle that has shrunk into a single
    // room also counts as gone.
    for (const std::set<std::string>& known : plan.known_circles) {
        std::vector<std::string> members(known.begin(), known.end());
        if (std::find(check.circles.begin(), check.circles.end(), members) == check.circles.end())
            check.findings.push_back(std::string(PAGE) + " lists a circle that no longer stands as listed: " +
                                     joined(members));
    }
    return check;
}
