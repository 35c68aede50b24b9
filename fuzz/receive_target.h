// The line service receiving random bytes an NC punches, on the virtual
// clock. What lands in the NC's folder is checked against a model of the
// receptions written from the rules themselves: leader skipped, a '&'
// header of up to 16 bytes through its ';' dropped (one without a ';' there,
// or with ETX or EOT before it, is no header and is stored whole), stripped
// bytes gone, CR dropped and LF stored as CR LF, the end at ETX or EOT (not
// stored), at a '%' after the program's first other byte (stored), or at the
// silence after the last byte; a reception without such a byte stores
// nothing. Programs named by an O number must be there under it, the newest
// as .nc and each earlier other content as .001, .002, ...; nothing else but
// time-named files may be there.
#pragma once

#include <map>
#include <regex>

#include "config/settings.h"
#include "console/console.h"
#include "harness.h"
#include "lines/lines.h"
#include "model.h"
#include "pc/host/test_line.h"

namespace fuzz {

struct ModelReception {
    std::string base;  // "o123", or "" when named after the time
    std::string content;
};

inline std::vector<ModelReception> receive_model(const std::string& in) {
    std::string b;
    for (char c : in)
        if (c != '\0' && c != '\x7f' && c != '\xff' && c != '\x1a') b += c;
    std::vector<ModelReception> out;
    size_t i = 0;
    const std::string leader = "\r\n \t\x03\x04";
    for (;;) {
        while (i < b.size() && leader.find(b[i]) != std::string::npos) ++i;
        if (i >= b.size()) break;
        if (b[i] == '&') {
            size_t j = i + 1;
            while (j < b.size() && j < i + 16 && b[j] != ';' && b[j] != '\x03' && b[j] != '\x04') ++j;
            if (j < b.size() && j < i + 16 && b[j] == ';') i = j + 1;  // a header, dropped through its ';'
        }
        std::string stored, line, first_o;
        bool content = false;
        bool numbered = false;  // the number, or the first block without one, was seen
        auto note = [&] {
            if (numbered) return;
            const int found = model::program_number_line(line, &first_o);
            numbered = found != 0;
        };
        for (; i < b.size(); ++i) {
            char c = b[i];
            if (c == '\x03' || c == '\x04') {
                ++i;
                break;
            }
            if (c == '\r') continue;
            if (c == '\n') {
                stored += "\r\n";
                note();
                line.clear();
            } else if (c == '%') {
                stored += '%';
                if (content) {
                    stored += "\r\n";
                    ++i;
                    break;
                }
            } else {
                stored += c;
                content = true;
                if (line.size() < 127) line += c;
            }
        }
        note();
        if (!content) continue;
        out.push_back({first_o.size() >= 1 && first_o.size() <= 7 ? "o" + first_o : "", stored});
    }
    return out;
}

inline int receive_one(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fresh_station();
    write("veldar.ini", "NC1COMM=1\nNC1BAUD=19200\nNC1DATA=8\nNC1PARITY=0\nNC1RECEIVE=1\nSOUND=0\nERRLEVEL=6\n");
    TestNc* nc = test_nc_attach(1);
    load_settings();
    configure_lines();
    std::string input(reinterpret_cast<const char*>(data), size);
    test_nc_punch(nc, std::vector<uint8_t>(input.begin(), input.end()));
    while (test_nc_punch_left(nc) > 0) pause_ms(20);
    pause_ms(6000);  // RECEIVEIDLE ends what has no end marker
    stop_lines();
    test_nc_detach_all();

    std::map<std::string, std::vector<std::string>> versions;  // by base, oldest first
    for (const ModelReception& r : receive_model(input)) {
        if (r.base.empty()) continue;
        std::vector<std::string>& v = versions[r.base];
        if (v.empty() || v.back() != r.content) v.push_back(r.content);
    }
    std::map<std::string, bool> expected;
    for (const auto& [base, v] : versions) {
        for (size_t k = 0; k + 1 < v.size(); ++k) {
            char ext[8];
            std::snprintf(ext, sizeof ext, ".%03zu", k + 1);
            FUZZ_CHECK(read("received/nc1/" + base + ext) == v[k]);
            expected[base + ext] = true;
        }
        FUZZ_CHECK(read("received/nc1/" + base + ".nc") == v.back());
        expected[base + ".nc"] = true;
    }
    static const std::regex time_named("n1[0-9]{6}\\.(nc|[0-9]{3})");
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("received/nc1", ec)) {
        std::string name = e.path().filename().string();
        FUZZ_CHECK(expected.count(name) || std::regex_match(name, time_named));
    }
    for (auto& e : std::filesystem::directory_iterator("received", ec)) FUZZ_CHECK(e.path().filename() == "nc1");
    return 0;
}

}  // namespace fuzz
