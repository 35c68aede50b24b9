// The line service receiving random bytes an NC punches, on the virtual
// clock. What lands in the NC's folder is checked against a model of the
// receptions written from the rules themselves: leader (line ends, blanks,
// ETX, EOT, XON, XOFF) skipped, a '&' header of up to 16 bytes through its
// ';' dropped (one without a ';' there, or with ETX or EOT before it, is no
// header and is stored whole), stripped bytes gone, CR dropped and LF stored
// as CR LF, blank lines before the program's first other byte dropped; the
// end at ETX or EOT, at a '%' after the program's first other byte, or at
// the silence after the last byte; each stored program opens and closes
// with its own '%' line whichever end it had; a reception without such a
// byte stores nothing. Programs named by an O number must be there under it,
// the newest as .nc and each earlier other content as .001, .002, ...; one
// without is there under n and seven hex digits of its digest.
//
// One input in four meets a disk that fills within a write (part of it
// lands, the rest waits 3 s): the folder must still be the model's exactly.
// One in four comes as a burst beyond the ring from an NC that ignores XOFF,
// the input repeated past 9 KB, while the first write stalls 6 s: bytes are
// lost then, and whatever is under a good name must still be a program of
// the model, byte for byte; the rest is kept apart.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <regex>

#include "config/settings.h"
#include "console/console.h"
#include "harness.h"
#include "lines/lines.h"
#include "model.h"
#include "pc/host/test_host.h"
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
    const std::string leader = std::string("\r\n \t\x03\x04\x11\x13");
    for (;;) {
        while (i < b.size() && leader.find(b[i]) != std::string::npos) ++i;
        if (i >= b.size()) break;
        if (b[i] == '&') {
            size_t j = i + 1;
            while (j < b.size() && j < i + 16 && b[j] != ';' && b[j] != '\x03' && b[j] != '\x04') ++j;
            if (j < b.size() && j < i + 16 && b[j] == ';') i = j + 1;  // a header, dropped through its ';'
        }
        std::string stored = "%\r\n", line, first_o;
        bool content = false;
        bool numbered = false;  // the number, or the first block without one, was seen
        auto note = [&] {
            if (numbered) return;
            const int found = model::program_number_line(line, &first_o);
            numbered = found != 0;
        };
        bool line_open = false;  // a line of the program not yet ended
        for (; i < b.size(); ++i) {
            char c = b[i];
            if (c == '\x03' || c == '\x04') {
                ++i;
                break;
            }
            if (c == '\r') continue;
            if (c == '\n') {
                if (!content) continue;
                stored += "\r\n";
                note();
                line.clear();
                line_open = false;
            } else if (c == '%') {
                if (content) {
                    ++i;
                    break;
                }
            } else {
                stored += c;
                content = true;
                line_open = true;
                if (line.size() < 127) line += c;
            }
        }
        if (!content) continue;
        if (line_open) stored += "\r\n";
        note();
        stored += "%\r\n";
        out.push_back({first_o.size() >= 1 && first_o.size() <= 7 ? "o" + first_o : "", stored});
    }
    return out;
}

// n and the low 28 bits of the first four bytes of the SHA-256, in hex.
inline std::string numberless_name(const std::string& content) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "n%07x.nc",
                  unsigned((uint32_t(md[0]) << 24 | uint32_t(md[1]) << 16 | uint32_t(md[2]) << 8 | md[3]) & 0xFFFFFFF));
    return name;
}

enum ReceiveFault { FAULT_NONE, FAULT_WRITE_CUT, FAULT_BURST };

// The fault an input meets, from its own bytes, so that a kept input always
// meets the same one.
inline ReceiveFault receive_fault_of(const std::string& input, uint32_t* hash) {
    uint32_t h = 2166136261u;
    for (unsigned char c : input) h = (h ^ c) * 16777619u;
    *hash = h;
    switch (h % 4) {
    case 2: return FAULT_WRITE_CUT;
    case 3: return FAULT_BURST;
    default: return FAULT_NONE;
    }
}

inline int receive_one(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fresh_station();
    write("veldar.ini", "NC1COMM=1\nNC1BAUD=19200\nNC1DATA=8\nNC1PARITY=0\nNC1RECEIVE=1\nSOUND=0\nERRLEVEL=6\n");
    TestNc* nc = test_nc_attach(1);
    load_settings();
    configure_lines();
    std::string input(reinterpret_cast<const char*>(data), size);
    uint32_t hash = 0;
    const ReceiveFault fault = receive_fault_of(input, &hash);
    if (fault == FAULT_BURST && !input.empty()) {
        const std::string once = input;
        while (input.size() < 9216) input += once;
        test_disk_fault.stall_ms = 6000;
        test_nc_send(nc, std::vector<uint8_t>(input.begin(), input.end()));
        pause_ms(uint16_t(input.size() * 1000 / 1920 + 1000));  // at most 8 s at 19200
    } else {
        if (fault == FAULT_WRITE_CUT) test_disk_fault.cut_after = int32_t(1 + hash % 3000);
        // The disk that filled within a write has room again 3 s later.
        int64_t full_since = -1;
        auto step = [&full_since] {
            pause_ms(20);
            if (!test_disk_fault.full) return;
            if (full_since < 0) full_since = test_host_now_ms();
            else if (test_host_now_ms() - full_since >= 3000) test_disk_fault.full = 0;
        };
        test_nc_punch(nc, std::vector<uint8_t>(input.begin(), input.end()));
        while (test_nc_punch_left(nc) > 0) step();
        for (int waited = 0; waited < 10000; waited += 20) step();  // RECEIVEIDLE ends what has no end marker
    }
    pause_ms(6000);
    stop_lines();
    test_nc_detach_all();
    test_disk_fault = TestDiskFault{};

    const std::vector<ModelReception> model = receive_model(input);
    std::error_code ec;
    if (fault == FAULT_BURST) {
        // What was lost may cut any program anywhere: only its good copies are checked.
        std::map<std::string, bool> contents;
        for (const ModelReception& r : model) contents[r.content] = true;
        static const std::regex good("[on][0-9a-f]{1,7}\\.(nc|[0-9]{3})");
        static const std::regex apart("[on][0-9a-f]{1,7}\\.(err|cut|e[0-9]{2}|c[0-9]{2})");
        for (auto& e : std::filesystem::directory_iterator("received/nc1", ec)) {
            std::string name = e.path().filename().string();
            if (std::regex_match(name, apart)) continue;
            if (name == "receive.tmp") {
                // Only a reception that found every name for a kept-apart copy taken is lost.
                bool used_up = false;
                for (auto& f : std::filesystem::directory_iterator("received/nc1", ec)) {
                    const std::string n = f.path().filename().string();
                    used_up = used_up || (n.size() > 4 && (n.substr(n.size() - 4) == ".e99" || n.substr(n.size() - 4) == ".c99"));
                }
                FUZZ_CHECK(used_up);
                continue;
            }
            FUZZ_CHECK(std::regex_match(name, good));
            std::string got = read("received/nc1/" + name);
            FUZZ_CHECK(contents.count(got) == 1);
            if (name[0] == 'n') FUZZ_CHECK(name == numberless_name(got));
        }
        for (auto& e : std::filesystem::directory_iterator("received", ec)) FUZZ_CHECK(e.path().filename() == "nc1");
        return 0;
    }

    std::map<std::string, std::vector<std::string>> versions;  // by base, oldest first
    std::map<std::string, bool> expected;
    for (const ModelReception& r : model) {
        if (r.base.empty()) {
            const std::string name = numberless_name(r.content);
            FUZZ_CHECK(read("received/nc1/" + name) == r.content);
            expected[name] = true;
            continue;
        }
        std::vector<std::string>& v = versions[r.base];
        if (v.empty() || v.back() != r.content) v.push_back(r.content);
    }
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
    for (auto& e : std::filesystem::directory_iterator("received/nc1", ec)) {
        std::string name = e.path().filename().string();
        FUZZ_CHECK(expected.count(name));
    }
    for (auto& e : std::filesystem::directory_iterator("received", ec)) FUZZ_CHECK(e.path().filename() == "nc1");
    return 0;
}

}  // namespace fuzz
