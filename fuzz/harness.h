// What every fuzz target shares: a scratch working directory on the test
// host, emptied before each input, and a check that fails loudly. The same
// target bodies are replayed by the regression tests over the kept corpus,
// with FUZZ_FAIL redefined to report through GoogleTest instead of aborting.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "station/station.h"  // the targets set the station state
#include "catalogue/catalogue.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"

#ifndef FUZZ_FAIL
#define FUZZ_FAIL(what)                                                         \
    do {                                                                        \
        std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, \
                     __LINE__);                                                 \
        std::abort();                                                           \
    } while (0)
#endif

#define FUZZ_CHECK(cond)                 \
    do {                                 \
        if (!(cond)) FUZZ_FAIL(#cond);   \
    } while (0)

namespace fuzz {

inline void enter_scratch_dir() {
    static std::string dir;
    if (!dir.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/veldar-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) {
        std::perror("veldar fuzz: scratch directory");
        std::abort();
    }
    dir = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
}

// The fuzzer process works in one directory of its own under /tmp. The
// corpus folders and files named on the command line, and the place for
// crash inputs, are made absolute first so they still point where meant.
inline void initialize(int* argc, char*** argv) {
    std::string here = std::filesystem::current_path().string() + "/";
    static std::vector<std::string> owned;
    static std::vector<char*> args;
    bool artifact_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') a = here + a;
        if (a.rfind("-artifact_prefix=", 0) == 0) {
            artifact_prefix = true;
            std::string p = a.substr(17);
            if (p.empty() || p[0] != '/') a = "-artifact_prefix=" + here + p;
        }
        if (a.rfind("-exact_artifact_path=", 0) == 0 && a.size() > 21 && a[21] != '/')
            a = "-exact_artifact_path=" + here + a.substr(21);
        owned.push_back(a);
    }
    if (!artifact_prefix) owned.insert(owned.begin() + 1, "-artifact_prefix=" + here);
    for (auto& a : owned) args.push_back(a.data());
    args.push_back(nullptr);
    *argc = int(owned.size());
    *argv = args.data();
    enter_scratch_dir();
}

// Empties the working directory, which must be one of our scratch folders:
// an input may leave files behind, and the next one starts from nothing.
inline void clear_dir() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::string name = cwd.filename().string();
    if (ec || (name.rfind("veldar-fuzz-", 0) != 0 && name.rfind("veldar-test-", 0) != 0)) {
        std::fprintf(stderr, "veldar fuzz: refusing to empty %s\n", cwd.c_str());
        std::abort();
    }
    for (auto& e : std::filesystem::directory_iterator(cwd, ec)) std::filesystem::remove_all(e.path(), ec);
}

// A fresh station: test host, state as at program start, nothing loaded.
inline void fresh_station() {
    clear_dir();
    test_host_install();
    free_nc_part_list();
    free_part_catalogue();
    reset_station_state();
}

inline void write(const std::string& name, const std::string& bytes) {
    std::filesystem::path p(name);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(name, std::ios::binary) << bytes;
}

inline std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Occurrences of a text in a file (log lines, say).
inline int count_in(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// Lines of log.txt at a level whose event text starts with a given text.
inline int count_log(const std::string& log, const std::string& level, const std::string& text) {
    int n = 0;
    std::string want = level + ": " + text;
    size_t from = 0;
    while (from < log.size()) {
        size_t end = log.find("\r\n", from);
        if (end == std::string::npos) end = log.size();
        // After the time stamp yyyymmdd-hhmmss and its ':'.
        if (end - from > 16 && log.compare(from + 16, want.size(), want) == 0) ++n;
        from = end + 2;
    }
    return n;
}

// The input split at a marker line, for targets that take several files.
inline std::vector<std::string> split(const std::string& in, const std::string& marker, size_t most) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() + 1 < most) {
        size_t at = in.find(marker, from);
        if (at == std::string::npos) break;
        parts.push_back(in.substr(from, at - from));
        from = at + marker.size();
    }
    parts.push_back(in.substr(from));
    return parts;
}

}  // namespace fuzz
