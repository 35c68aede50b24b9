// Both line readers over a random file, against the model of the file rules.
#pragma once

#include <memory>

#include "config/line_readers.h"
#include "harness.h"
#include "model.h"

namespace fuzz {

inline std::vector<std::string> read_all(bool content) {
    std::vector<std::string> got;
    PcFile* f = pc_fopen("input.txt", "r");
    FUZZ_CHECK(f != nullptr);
    // Exactly the size callers give, on the heap, so one byte too many is seen.
    std::unique_ptr<char[]> buffer(new char[LINE_BUFFER_SIZE]);
    while (char* line = content ? read_content_line(buffer.get(), f) : read_program_line(buffer.get(), f)) {
        FUZZ_CHECK(line == buffer.get());
        got.emplace_back(line);
        FUZZ_CHECK(got.size() <= 100000);
    }
    pc_fclose(f);
    return got;
}

inline int line_readers_one(const uint8_t* data, size_t size) {
    fresh_station();
    std::string raw(reinterpret_cast<const char*>(data), size);
    write("input.txt", raw);
    FUZZ_CHECK(read_all(true) == model::reader_lines(raw, true));
    FUZZ_CHECK(read_all(false) == model::reader_lines(raw, false));
    return 0;
}

}  // namespace fuzz
