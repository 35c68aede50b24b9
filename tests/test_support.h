// Shared test helpers: a fresh working directory per test and small file tools.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "console/keys.h"
#include "catalogue/catalogue.h"
#include "pc/host/test_host.h"
#include "pc/host/test_line.h"

// Runs each test in a new empty directory on the test host, with the
// station's state as at program start, and removes it all after.
class StationDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veldar-test-XXXXXX";
        char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        test_host_install();
        reset_station_state();
        free_nc_part_list();
        free_part_catalogue();
        widest_part_name = 15;
    }
    void TearDown() override {
        test_nc_detach_all();
        free_nc_part_list();
        free_part_catalogue();
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
    std::filesystem::path old_;
};

inline void write_file(const std::string& name, const std::string& content) {
    std::filesystem::path p(name);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(name, std::ios::binary) << content;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Writes veldar.ini, lets the station run wait_ms on the virtual clock, then
// quits it as the operator does (Ctrl+E F4, and Enter when transfers still
// run and the quit asks): the real main cycle's exit code.
inline int run_station_until_quit(const std::string& veldar_ini, int64_t wait_ms, bool confirm = false) {
    write_file("veldar.ini", veldar_ini);
    test_host_wait_ms(wait_ms);
    test_host_type_key(KEY_PREFIX);
    test_host_type_key(KEY_F4);
    if (confirm) test_host_type_key(KEY_ENTER);
    return run_main_cycle();
}

// A station of one receiving mill on COM1 at 115200 8N1, with one library
// program; returns its veldar.ini text for the test to extend.
inline std::string write_receiving_mill_folder() {
    write_file("paths.ini", ":F:progs\\*.nc\r\n");
    write_file("progs/bracket.nc", "%\r\nO1001 (BRACKET)\r\nG0 X10.0\r\nM30\r\n%\r\n");
    write_file("parts.ini", ":F:BRACKET\r\nprogs/bracket.nc\r\n");
    return "NC1NAME=MILL-A\r\nNC1COMM=1\r\nNC1BAUD=115200\r\nNC1DATA=8\r\nNC1PARITY=0\r\nNC1RECEIVE=1\r\n"
           "NC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\nSOUND=0\r\n";
}

inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
}

// log.txt lines as "LEVEL: text", time stamps and CR dropped, LF line ends.
inline std::string log_texts() {
    std::istringstream in(read_file("log.txt"));
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line.substr(line.size() < 16 ? line.size() : 16) + "\n";
    }
    return out;
}

// The texts of the log lines at one level, in file order.
inline std::vector<std::string> logged(const char* level) {
    std::vector<std::string> out;
    std::istringstream in(read_file("log.txt"));
    std::string line;
    std::string prefix = std::string(level) + ": ";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 16 && line.compare(16, prefix.size(), prefix) == 0)
            out.push_back(line.substr(16 + prefix.size()));
    }
    return out;
}

// Runs fn, which must end the process; gives the exit code.
inline int exit_code_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ProcessExit& e) {
        return e.code;
    }
    ADD_FAILURE() << "the process did not end";
    return -1;
}

// What the NC receives for a stored program file with the default settings:
// no '%' or CR from the file, LF line ends, a closing '%'.
inline std::string sent_for(const std::string& program) {
    std::string out;
    for (char c : program)
        if (c != '%' && c != '\r') out += c;
    return out + "%";
}

// 400 lines, about 8 s on the line at 9600 baud: long enough for a fault or a
// broker to strike in the middle.
inline std::string long_program() {
    std::string p = "%\r\nO1001 (BRACKET)\r\n";
    char line[32];
    for (int i = 0; i < 400; ++i) {
        std::snprintf(line, sizeof line, "G1 X%03d.000 Y%03d.000\r\n", i, 399 - i);
        p += line;
    }
    return p + "M30\r\n%\r\n";
}

// The transfer window (columns 2 to 79, rows 4 to 24), blanks at the ends of
// rows and empty rows at the bottom dropped.
inline std::string window_text() {
    std::string out;
    for (int row = 4; row <= 24; ++row) {
        std::string s = test_host_row(row, 2, 79);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out += s + "\n";
    }
    while (out.size() >= 2 && out[out.size() - 2] == '\n') out.pop_back();
    return out;
}

// The pieces of s between the separators; one piece more than separators.
inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

// What a shell command prints on standard output.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}
