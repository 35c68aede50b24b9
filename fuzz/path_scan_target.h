// The path scan over random program files: one catalogue entry per file,
// named from its header line, with a warning for each header that lacks its
// '%' or its 'O', against a model of the header rules.
#pragma once

#include "config/settings.h"
#include "harness.h"
#include "model.h"

namespace fuzz {

// Program files in the input are separated by this line.
constexpr char PROGRAM_MARKER[] = "\n@@\n";

inline int path_scan_one(const uint8_t* data, size_t size) {
    fresh_station();
    std::vector<std::string> programs =
        split(std::string(reinterpret_cast<const char*>(data), size), PROGRAM_MARKER, 6);
    write("paths.ini", "# the workshop's programs\r\n:F:progs/*.nc\r\n");
    std::string expected;
    int no_tape_start = 0, no_program_number = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        std::string path = "progs/p" + std::to_string(i) + ".nc";
        write(path, programs[i]);
        std::vector<std::string> lines = model::reader_lines(programs[i], false);
        std::string first = lines.size() > 0 ? lines[0] : "";
        std::string second = lines.size() > 1 ? lines[1] : "";
        no_tape_start += first.empty() || first[0] != '%';
        no_program_number += second.empty() || second[0] != 'O';
        std::string name;
        size_t open = second.find('(');
        if (open != std::string::npos) name = second.substr(open + 1, second.find(')', open + 1) - open - 1);
        expected += model::text_write(":F:" + name + "\n" + path + "\n");
    }
    load_settings();
    settings.sound = 0; hand_over_settings();

    try {
        FUZZ_CHECK(scan_part_paths() == 1);
    } catch (const ProcessExit& e) {
        FUZZ_FAIL(e.fatal_text.c_str());
    }
    FUZZ_CHECK(read("parts.ini") == expected);
    std::string log = read("log.txt");
    FUZZ_CHECK(count_log(log, "WARNING", "Program format error '%' ") == no_tape_start);
    FUZZ_CHECK(count_log(log, "WARNING", "Program format error 'O' ") == no_program_number);
    FUZZ_CHECK(!std::filesystem::exists("temp.tmp"));
    return 0;
}

}  // namespace fuzz
