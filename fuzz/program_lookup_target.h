// The program lookup over a random parts.ini and a random selected part:
// the first record line equal to ':' and the whole entry wins, its next
// content line is the path, and every other case is a warning that leaves
// the program path as it was.
#pragma once

#include "config/line_readers.h"
#include "config/settings.h"
#include "harness.h"
#include "model.h"
#include "transfer/transfer.h"

namespace fuzz {

constexpr char LOOKUP_MARKER[] = "\n@@\n";

inline int program_lookup_one(const uint8_t* data, size_t size) {
    fresh_station();
    // Input: the selected entry, marker, parts.ini (none without a marker).
    std::vector<std::string> parts =
        split(std::string(reinterpret_cast<const char*>(data), size), LOOKUP_MARKER, 2);
    static char entry[LINE_BUFFER_SIZE];
    std::snprintf(entry, sizeof entry, "%s", parts[0].c_str());
    selected_part = entry;
    const bool have_list = parts.size() == 2;
    if (have_list) write("parts.ini", parts[1]);
    write("veldar.ini", "SOUND=0\r\n");
    load_settings();
    std::snprintf(program_path, sizeof program_path, "%s", "before");

    // The model's answer: the path, or the warning that ends the lookup.
    std::string path, warning;
    if (have_list) {
        std::vector<std::string> lines = model::reader_lines(parts[1], true);
        size_t i = 0;
        while (i < lines.size() && !(lines[i][0] == ':' && lines[i].substr(1) == entry)) ++i;
        if (i == lines.size()) warning = "Part not found in list: ";
        else if (i + 1 == lines.size()) warning = "Unexpected EOF on read of parts.ini";
        else if (lines[i + 1][0] == ':') warning = "Format error in parts.ini at ";
        else if (lines[i + 1].size() > 63) warning = "Program path too long in parts.ini";
        else path = lines[i + 1];
    }

    int16_t outcome = find_part_program();
    std::string log = read("log.txt");
    if (!have_list) {
        FUZZ_CHECK(outcome == 1);
        FUZZ_CHECK(std::strcmp(rebuild_notice, "Transfer: Rebuilding Part list.") == 0);
        FUZZ_CHECK(std::strcmp(program_path, "before") == 0);
        return 0;
    }
    FUZZ_CHECK(outcome == 0);
    if (!warning.empty()) {
        FUZZ_CHECK(count_log(log, "WARNING", warning) == 1);
        FUZZ_CHECK(std::strcmp(program_path, "before") == 0);
        FUZZ_CHECK(count_log(log, "STATUS", "Transfering \"") == 0);
    } else {
        FUZZ_CHECK(path == program_path);
        FUZZ_CHECK(count_log(log, "STATUS", "Transfering \"") == 1);
    }
    return 0;
}

}  // namespace fuzz
