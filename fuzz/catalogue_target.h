// The catalogue load over a random parts.ini, against a model: which lines
// are entries, the stop on an entry of the wrong length, one warning per
// earlier equal copy, the stable sort by part name and each NC's list.
#pragma once

#include <algorithm>

#include "config/settings.h"
#include "harness.h"
#include "model.h"

namespace fuzz {

inline int catalogue_one(const uint8_t* data, size_t size) {
    fresh_station();
    std::string raw(reinterpret_cast<const char*>(data), size);
    write("parts.ini", raw);
    load_settings();  // no veldar.ini: the defaults, REBUILD 1
    settings.sound = 0; hand_over_settings();

    std::vector<std::string> entries;
    bool bad_length = false;
    int duplicates = 0;
    for (const std::string& line : model::reader_lines(raw, true)) {
        if (line[0] != ':') continue;
        std::string e = line.substr(1);
        duplicates += int(std::count(entries.begin(), entries.end(), e));
        if (e.size() < 2 || e.size() > 62) {
            bad_length = true;
            break;
        }
        entries.push_back(e);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return a.compare(2, std::string::npos, b, 2, std::string::npos) < 0;
    });
    int16_t widest_before = widest_part_name;

    bool stopped = false;
    try {
        FUZZ_CHECK(load_part_catalogue() == 1);
        FUZZ_CHECK(sort_part_catalogue() == 1);
    } catch (const ProcessExit& e) {
        stopped = true;
        FUZZ_CHECK(e.code == 1);
        FUZZ_CHECK(e.fatal_text.rfind("Part name too long (>60): ", 0) == 0);
        // Nothing of the refused load is kept.
        FUZZ_CHECK(part_catalogue.count == 0 && part_catalogue.entries == nullptr);
    }
    FUZZ_CHECK(stopped == bad_length);
    FUZZ_CHECK(count_log(read("log.txt"), "WARNING", "duplicate warning: ") == duplicates);
    if (stopped) return 0;

    FUZZ_CHECK(part_catalogue.count == int16_t(entries.size()));
    FUZZ_CHECK((part_catalogue.entries == nullptr) == entries.empty());
    size_t widest = size_t(widest_before);
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(entries[i] == part_catalogue.entries[i]);
        widest = std::max(widest, entries[i].size() - 2);
    }
    FUZZ_CHECK(widest_part_name == int16_t(widest));

    for (int16_t nc = 0; nc < 4; ++nc) {
        current_nc = nc;
        std::vector<std::string> expected;
        for (const std::string& e : entries) {
            char m = e[0];
            int v = m >= '0' && m <= '9' ? m - '0' : m >= 'A' && m <= 'F' ? m - 'A' + 10 : 0;
            if (v >> nc & 1) expected.push_back(e);
        }
        FUZZ_CHECK(build_nc_part_list() == (expected.empty() ? 0 : 1));
        FUZZ_CHECK(nc_part_list.count == int16_t(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            FUZZ_CHECK(expected[i] == nc_part_list.entries[i]);
            // A reference into the catalogue, not a copy of its own.
            FUZZ_CHECK(std::find(part_catalogue.entries, part_catalogue.entries + part_catalogue.count,
                                 nc_part_list.entries[i]) != part_catalogue.entries + part_catalogue.count);
        }
    }
    free_nc_part_list();
    free_part_catalogue();
    return 0;
}

}  // namespace fuzz
