// The configuration loader over a random veldar.ini, against a model of the
// file's rules: every number and text value, the settings that cannot work
// replaced, and the stop on two equal names.
#pragma once

#include <cctype>
#include <iterator>
#include <map>

#include "config/settings.h"
#include "harness.h"
#include "model.h"

namespace fuzz {

// Feeds a random veldar.ini both to the station's loader and to a small model of it, then demands
// the same result from the two. settings_model() starts from the default values, applies the file
// line by line and ends early when two NC names meet. settings_one() resets the station, writes
// the file, runs the model and then load_settings(), and compares the numbers, names and editor as
// well as whether the loader stopped. The loader's results are read from the globals settings,
// nc_table and setting_keys, so the reset has to come first.
struct SettingsModel {
    std::map<std::string, int16_t> numbers;
    std::string names[4];
    std::string editor;
    int stop_line = -1;  // content line at which two names met, or -1
};

inline SettingsModel settings_model(const std::string& raw, const std::string& editor_before) {
    SettingsModel m;
    const char* per_nc[] = {"COMM",  "BAUD",    "DATA",   "STOP",    "PARITY", "TRANSFERMODE",
                            "DELAY", "ENABLE",  "HANDSHAKE", "WAITXON", "LEADER", "LINEEND", "XON", "XOFF",
                            "CHECK", "DECIMALS"};
    // Paired with per_nc by position, and the loop below takes its bound from per_nc alone, so a
    // key added there needs its default at the same place here.
    const int16_t per_nc_default[] = {2, 9600, 7, 1, 2, 0, 0, 1, 0, 0, 0, 0, 17, 19, 0, 4};
    for (int n = 1; n <= 4; ++n) {
        for (int k = 0; k < int(std::size(per_nc)); ++k)
            m.numbers["NC" + std::to_string(n) + per_nc[k]] = per_nc_default[k];
        m.names[n - 1] = "NC" + std::to_string(n);
    }
    const std::pair<const char*, int16_t> general[] = {
        {"FOREGROUND", 7},     {"BACKGROUND", 1},       {"LINES", 25},         {"INTERDELAY", 0},
        {"REBUILD", 1},        {"TERM", 0},             {"RESTARTDELAY", 30},  {"KEYTIMEOUT", 60},
        {"TRANSFERTIMEOUT", 10}, {"SELECTTIMEOUT", 120}, {"EDITENABLE", 1},    {"FIRSTLAST", 0},
        {"KEYDELAY", 4},       {"SOUND", 1},            {"ERRLEVEL", 1},      {"AUDIT", 0},
        {"SHOWSUM", 0}};
    for (auto& g : general) m.numbers[g.first] = g.second;
    m.editor = editor_before;

    int index = 0;
    for (const std::string& line : model::reader_lines(raw, true)) {
        size_t i = 0;
        std::string key;
        // The key is the leading run of ASCII letters and digits, put in upper case. "nc1baud =
        // 4800" gives NC1BAUD, the separators are skipped in whatever mix they come, and the value
        // is "4800".
        while (i < line.size() && std::isalnum(static_cast<unsigned char>(line[i])) &&
               static_cast<unsigned char>(line[i]) < 128)
            key += char(std::toupper(static_cast<unsigned char>(line[i++])));
        while (i < line.size() && (line[i] == ' ' || line[i] == '=' || line[i] == '\t')) ++i;
        std::string value = line.substr(i);
        // The map was seeded with the known number keys, so it doubles as the key list: an unknown
        // or empty key changes nothing, and the last of several equal keys wins.
        if (m.numbers.count(key)) {
            int16_t v = model::number(value);
            // A handshake the driver does not have is refused line by line.
            if (key.size() > 3 && key.compare(3, std::string::npos, "HANDSHAKE") == 0 && (v < 0 || v > 3)) v = 0;
            m.numbers[key] = v;
        } else if (key == "EDITOR") {
            m.editor = value.substr(0, 255);
        } else if (key.size() == 7 && key.compare(0, 2, "NC") == 0 && key.compare(3, 4, "NAME") == 0 &&
                   key[2] >= '1' && key[2] <= '4') {
            int nc = key[2] - '1';
            // Cut before the comparison, so two names that differ only after their 29th character
            // count as equal.
            m.names[nc] = value.substr(0, 29);
            // Names not yet set still hold their defaults: NC1NAME=NC2 stops the load at once,
            // even if a later line would rename NC2.
            for (int other = 0; other < 4; ++other)
                if (other != nc && m.names[other] == m.names[nc]) {
                    // The early return leaves the rest of the file unapplied and skips the
                    // XON/XOFF repair below. The new name is already stored, and the caller
                    // compares this half-loaded state too.
                    m.stop_line = index;
                    return m;
                }
        }
        ++index;
    }
    // Once the file is read: one character for XON and XOFF is DC1 and DC3.
    for (int n = 1; n <= 4; ++n) {
        std::string nc = "NC" + std::to_string(n);
        int16_t& xon = m.numbers[nc + "XON"];
        int16_t& xoff = m.numbers[nc + "XOFF"];
        // A value outside 1 to 255 is compared as its default but is not rewritten for that alone.
        // XON=19 with XOFF=0 compares 19 with 19, so the pair becomes 17 and 19; XON=300 with
        // XOFF=20 compares 17 with 20, and 300 stays.
        if ((xon > 0 && xon < 256 ? xon : 17) == (xoff > 0 && xoff < 256 ? xoff : 19)) {
            xon = 17;
            xoff = 19;
        }
    }
    return m;
}

inline int16_t number_field(const std::string& key) {
    for (int i = 0; i < setting_key_count; ++i)
        if (key == setting_keys[i].key && setting_keys[i].number) return *setting_keys[i].number;
    FUZZ_FAIL("no such number key");
    return 0;
}

inline int settings_one(const uint8_t* data, size_t size) {
    fresh_station();
    std::string raw(reinterpret_cast<const char*>(data), size);
    // A reload keeps EDITOR from before: start from a known one.
    std::snprintf(settings.editor, sizeof settings.editor, "%s", "ed-before");
    write("veldar.ini", raw);
    SettingsModel m = settings_model(raw, "ed-before");

    bool stopped = false;
    try {
        FUZZ_CHECK(load_settings() == 1);
    } catch (const ProcessExit& e) {
        stopped = true;
        FUZZ_CHECK(e.code == 1);
        FUZZ_CHECK(e.fatal_text.rfind("NC name identical: ", 0) == 0);
    }
    // Checked both ways: a stop the model did not foresee fails, and so does a load that runs
    // through despite two equal names.
    FUZZ_CHECK(stopped == (m.stop_line >= 0));
    for (int n = 0; n < 4; ++n) {
        // The terminator is looked for first, because the comparison on the next line reads the
        // name as a C string.
        FUZZ_CHECK(std::memchr(nc_table[n].name, 0, sizeof nc_table[n].name) != nullptr);
        FUZZ_CHECK(m.names[n] == nc_table[n].name);
    }
    FUZZ_CHECK(std::memchr(settings.editor, 0, sizeof settings.editor) != nullptr);
    FUZZ_CHECK(m.editor == settings.editor);
    for (auto& [key, value] : m.numbers) FUZZ_CHECK(number_field(key) == value);
    return 0;
}

}  // namespace fuzz
