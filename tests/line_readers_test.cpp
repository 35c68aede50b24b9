// The line readers: comments, blanks, line ends and long lines, read from
// real files through the PC's text-mode streams.
#include <cstring>
#include <string>
#include <vector>

#include "config/line_readers.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// Every line a reader gives for the file content, until it returns null.
Lines read_all(const std::string& content, bool program) {
    write_file("in.txt", content);
    PcFile* f = pc_fopen("in.txt", "r");
    EXPECT_NE(f, nullptr);
    Lines out;
    // The eight bytes beyond LINE_BUFFER_SIZE hold a fixed pattern, so a reader that writes even
    // one byte too far changes it.
    char buf[LINE_BUFFER_SIZE + 8];
    const std::string guard(8, '\x7f');
    // A reader that did not come to null would loop here for good, so 100 calls is the limit;
    // content given to this helper must yield fewer lines than that.
    for (int i = 0; i < 100; ++i) {
        std::memcpy(buf + LINE_BUFFER_SIZE, guard.data(), 8);
        char* r = program ? read_program_line(buf, f) : read_content_line(buf, f);
        // Nothing is ever written past the 128-byte buffer.
        EXPECT_EQ(std::string(buf + LINE_BUFFER_SIZE, 8), guard);
        if (!r) break;
        EXPECT_EQ(r, buf);
        // The reader hands back the caller's buffer, which the next call overwrites, so the text
        // is copied here; the copy stops at the first NUL.
        out.push_back(r);
    }
    pc_fclose(f);
    return out;
}

// The content is read twice: content_lines is what read_content_line must give, program_lines what
// read_program_line must give, where a # is kept as text.
struct ReaderCase {
    const char* name;
    std::string content;
    Lines content_lines;
    Lines program_lines;
};

class LineReadersTest : public StationDirTest {};

TEST_F(LineReadersTest, lines_as_each_reader_gives_them) {
    const std::string l127(127, 'a'), l200 = std::string(127, 'b') + std::string(73, 'c');
    const ReaderCase cases[] = {
        {"comment keeps the blank before it", "KEY=5 # note\n", {"KEY=5 "}, {"KEY=5 # note"}},
        {"comment in the middle of a word", "a#b\n", {"a"}, {"a#b"}},
        {"empty and blank lines are skipped", "\n \t \n   # comment\n", {}, {"# comment"}},
        {"a lone hash", "#\n", {}, {"#"}},
        {"leading blanks and tabs only", "   X\n\tX\n\x0bX\n", {"X", "X", "\x0bX"}, {"X", "X", "\x0bX"}},
        {"last line without a line end", "one\r\nABC", {"one", "ABC"}, {"one", "ABC"}},
        {"CR LF reads as a line end", "A\r\nB\r\n", {"A", "B"}, {"A", "B"}},
        {"byte 26 ends the file", "A\n\x1a" "B\n", {"A"}, {"A"}},
        {"127 characters are one line", l127 + "\n" + "next\n", {l127, "next"}, {l127, "next"}},
        {"128 characters are two lines", l127 + "Z\n", {l127, "Z"}, {l127, "Z"}},
        {"200 characters give 127 and 73", l200 + "\n", {std::string(127, 'b'), std::string(73, 'c')},
         {std::string(127, 'b'), std::string(73, 'c')}},
        {"each piece is a line of its own", std::string(127, ' ') + "  x#y\n", {"x"}, {"x#y"}},
        {"empty file", "", {}, {}},
        {"only comments and blanks", "# a\n\n  #b\n", {}, {"# a", "#b"}},
        {"trailing blanks stay", "A  \t\n", {"A  \t"}, {"A  \t"}},
    };
    // A blank piece is skipped like a blank line: 127 blanks followed by "  x#y" give nothing for
    // the first piece, then "x" or "x#y".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.content, false), c.content_lines);
        EXPECT_EQ(read_all(c.content, true), c.program_lines);
    }
}

TEST_F(LineReadersTest, a_thousand_character_line_comes_in_pieces_of_127) {
    std::string line;
    // The letters repeat every 26, which does not divide 127, so a piece lost or given twice shows
    // in the joined text.
    for (int i = 0; i < 1000; ++i) line += char('a' + i % 26);
    Lines got = read_all(line + "\nEND\n", true);
    ASSERT_EQ(got.size(), 9u);  // 7 x 127 + 111, then END
    std::string joined;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_LE(got[i].size(), 127u);
        joined += got[i];
    }
    EXPECT_EQ(joined, line);
    EXPECT_EQ(got.back(), "END");
}

TEST_F(LineReadersTest, binary_bytes_neither_crash_nor_overrun) {
    std::string junk;
    // 37 is odd, so the sum runs through all 256 byte values every 256 steps; 26 is replaced by 1
    // because it would end the file before the tail.
    for (int i = 0; i < 5000; ++i) junk += char((i * 37 + 11) % 256 == 26 ? 1 : (i * 37 + 11) % 256);
    // The length is given because the literal begins with NULs; its line end closes any junk line
    // still open, so tail stands alone.
    junk += std::string("\0\0X\n", 4) + "tail\n";
    Lines got = read_all(junk, false);
    for (const auto& l : got) EXPECT_LE(l.size(), 127u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "tail");
}

TEST_F(LineReadersTest, stream_stands_at_the_next_line_after_a_result) {
    write_file("in.txt", "first\nsecond\n");
    PcFile* f = pc_fopen("in.txt", "r");
    char buf[LINE_BUFFER_SIZE];
    ASSERT_NE(read_content_line(buf, f), nullptr);
    // The reader may consume the first line's end but nothing of the second line, so whoever reads
    // the stream next misses no byte.
    EXPECT_EQ(pc_fgetc(f), 's');
    pc_fclose(f);
}

}  // namespace
