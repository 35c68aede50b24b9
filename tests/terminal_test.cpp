// The terminal bridge: what the terminal sends becomes PC key pairs, and
// video memory becomes what reaches the terminal (glyphs, colours, only the
// cells that changed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pc/host/linux_host.h"
#include "pc/host/terminal.h"
#include "pc/host/terminal_keys.h"
#include "pc/host/terminal_picture.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------- key decoder

struct KeyCase {
    // Goes into SCOPED_TRACE, so a failing row is reported under this name.
    const char* name;
    std::string bytes;
    // True means the wait for further bytes has run out, which forces a decision on a prefix that
    // could still grow. A single Esc byte gives no key and 0 bytes used when false, but the key
    // {27, 0x01} with the byte taken when true.
    bool timed_out;
    std::vector<std::pair<int, int>> keys;  // (character, scan code)
    size_t used;                            // bytes taken; npos for all
};

// Stands for bytes.size(), which the test puts in its place when it compares. It differs from 0,
// which expects that nothing was taken and the bytes stay for the next read.
const size_t ALL = std::string::npos;
const std::string ESC = "\x1b";

std::vector<KeyCase> key_cases() {
    // ESC is a std::string, so + joins it to the literals beside it. Two rows need care with C++
    // literals: the euro sign is split from its "a" because a hex escape would take the letter as
    // one more digit, and the NUL row gives its length because a plain C string would end at the
    // zero byte.
    return {
        {"letters_digits_space", "aZ1 /", false, {{'a', 0x1E}, {'Z', 0x2C}, {'1', 0x02}, {' ', 0x39}, {'/', 0x35}}, ALL},
        {"enter_tab", "\r\t", false, {{13, 0x1C}, {9, 0x0F}}, ALL},
        {"backspace_as_8_and_127", "\x08\x7f", false, {{8, 0x0E}, {8, 0x0E}}, ALL},
        {"ctrl_letters", "\x01\x05\x1a", false, {{1, 0x1E}, {5, 0x12}, {26, 0x2C}}, ALL},
        {"xterm_f1_to_f4", ESC + "OP" + ESC + "OQ" + ESC + "OR" + ESC + "OS", false,
         {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}}, ALL},
        {"xterm_tmux_f5", ESC + "[15~", false, {{0, 0x3F}}, ALL},
        {"vt220_rxvt_f1_to_f4", ESC + "[11~" + ESC + "[12~" + ESC + "[13~" + ESC + "[14~", false,
         {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}}, ALL},
        {"linux_console_f1_to_f5", ESC + "[[A" + ESC + "[[B" + ESC + "[[C" + ESC + "[[D" + ESC + "[[E", false,
         {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}, {0, 0x3F}}, ALL},
        {"cursor_keys_normal_mode", ESC + "[A" + ESC + "[B" + ESC + "[C" + ESC + "[D", false,
         {{0, 0x48}, {0, 0x50}, {0, 0x4D}, {0, 0x4B}}, ALL},
        {"cursor_keys_application_mode", ESC + "OA" + ESC + "OB", false, {{0, 0x48}, {0, 0x50}}, ALL},
        {"home_end_every_form",
         ESC + "[H" + ESC + "[F" + ESC + "OH" + ESC + "OF" + ESC + "[1~" + ESC + "[4~" + ESC + "[7~" + ESC + "[8~",
         false, {{0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}}, ALL},
        {"page_up_down", ESC + "[5~" + ESC + "[6~", false, {{0, 0x49}, {0, 0x51}}, ALL},
        {"shifted_and_ctrl_function_keys", ESC + "[1;2P" + ESC + "[15;5~" + ESC + "[1;5H", false,
         {{0, 0x54}, {0, 0x62}, {0, 0x77}}, ALL},
        {"keypad_enter", ESC + "OM", false, {{13, 0x1C}}, ALL},
        {"lone_esc_waits", ESC, false, {}, 0},
        {"lone_esc_after_the_wait", ESC, true, {{27, 0x01}}, ALL},
        {"esc_esc_is_esc_then_waits", ESC + ESC, false, {{27, 0x01}}, 1},
        {"esc_then_enter", ESC + "\r", false, {{27, 0x01}, {13, 0x1C}}, ALL},
        {"alt_letter", ESC + "x", false, {{0, 0x2D}}, ALL},
        {"unfinished_sequence_waits", ESC + "[1", false, {}, 0},
        {"unfinished_sequence_dropped_after_the_wait", ESC + "[1", true, {}, ALL},
        {"unknown_sequences_dropped", ESC + "[99~" + ESC + "[?1;2c" + "x", false, {{'x', 0x2D}}, ALL},
        {"broken_sequence_keeps_the_next_key", ESC + "[1\r", false, {{13, 0x1C}}, ALL},
        {"keys_in_one_read", "ab" + ESC + "[A\r", false, {{'a', 0x1E}, {'b', 0x30}, {0, 0x48}, {13, 0x1C}}, ALL},
        {"utf8_to_code_page_437", "\xc3\xa9\xc3\x9c", false, {{0x82, 0}, {0x9A, 0}}, ALL},
        {"utf8_without_pc_glyph_dropped", "\xe2\x82\xac" "a", false, {{'a', 0x1E}}, ALL},
        {"utf8_split_waits", "\xc3", false, {}, 0},
        {"nul_byte_dropped", std::string("\0a", 2), false, {{'a', 0x1E}}, ALL},
    };
}

TEST(TerminalKeys, table_of_byte_sequences_to_key_pairs) {
    for (const KeyCase& c : key_cases()) {
        SCOPED_TRACE(c.name);
        // A value that no row expects (the longest row has 28 bytes), so a decoder that leaves it
        // unwritten fails the comparison below.
        size_t used = 99;
        std::vector<PcKey> got = decode_terminal_keys(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                      c.bytes.size(), true, c.timed_out, &used);
        std::vector<std::pair<int, int>> pairs;
        // Flattened to integer pairs so that one EXPECT_EQ compares the number, order and content
        // of the keys, and prints them as numbers on failure.
        for (PcKey k : got) pairs.emplace_back(k.ch, k.scan);
        EXPECT_EQ(pairs, c.keys);
        // The count tells a caller where the undecided rest begins. Esc Esc yields one key and 1,
        // so the second Esc is kept because it may still start a sequence.
        EXPECT_EQ(used, c.used == ALL ? c.bytes.size() : c.used);
    }
}

TEST(TerminalKeys, every_byte_sequence_makes_progress) {
    // Whatever arrives, the decoder either waits (and then decides once the
    // wait is over) or takes at least one byte: input can never stall.
    for (int a = 0; a < 256; ++a)
        for (int b : {0, 0x1b, int('['), int('O'), int('1'), int(';'), int('~'), int('A'), 0x80, 0xc3, 0xff}) {
            // The second byte is picked from values that steer the decoder: sequence introducers,
            // a parameter digit, a separator, final bytes, and bytes at or above 0x80 that are
            // broken or unfinished UTF-8.
            uint8_t bytes[3] = {uint8_t(a), uint8_t(b), '['};
            // Each prefix is tried as if the input ended there, so 256 x 11 x 3 = 8448 calls are
            // made. With that many, ASSERT is used to stop at the first failure.
            for (size_t n = 1; n <= 3; ++n) {
                KeyDecodeStep s = decode_terminal_key(bytes, n, true, true);
                ASSERT_NE(s.status, KeyDecodeStatus::need_more) << a << " " << b << " " << n;
                ASSERT_GE(s.consumed, 1);
                // The upper bound matters as well: a step that claims more than n bytes would make
                // its caller skip input that has not arrived.
                ASSERT_LE(size_t(s.consumed), n);
            }
        }
}

// ---------------------------------------------------------------- picture

TEST(TerminalPicture, pc_colours_swap_red_and_blue) {
    // PC: 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown; +8 bright.
    const int ansi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    // The mapping exchanges bits 0 and 2 and keeps bits 1 and 3: 6 (0110) becomes 3 (0011), and 9
    // (1001) becomes 12 (1100).
    for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(pc_to_ansi_colour(pc), ansi[pc]) << pc;
}

// In the attribute byte the low four bits are the foreground, bits 4 to 6 the background and bit 7
// is blink. 0x9E is therefore blink, background 1 (ANSI 4) and foreground 14 (ANSI 11). With 8
// colours the bright bit has no colour of its own and turns into bold, so 0x4E gives foreground 3
// plus bold.
TEST(TerminalPicture, attribute_to_style) {
    struct Case {
        uint8_t attr;
        int colours;
        int fg, bg;
        bool bold, blink, reverse, blank;
    } cases[] = {
        {0x1F, 16, 15, 4, false, false, false, false},  // bright white on blue
        {0x9E, 16, 11, 4, false, true, false, false},   // blinking yellow on blue
        {0x4E, 8, 3, 1, true, false, false, false},     // yellow on red: bold brown on 8 colours
        {0x07, 8, 7, 0, false, false, false, false},
        {0x11, 16, 4, 4, false, false, false, true},    // blue on blue shows nothing
        {0x19, 8, 4, 4, true, false, false, false},     // bright on the same dark colour: bold
        {0x08, 8, 0, 0, true, false, false, false},     // dark grey on black stays visible
        {0x7F, 8, 0, 7, true, false, false, true},      // the one combination without a pair
        {0x70, 0, 0, 7, false, false, true, false},     // highlight without colours: reverse video
        {0x07, 0, 7, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.attr) << " colours " << std::dec << c.colours);
        CellStyle s = attribute_style(c.attr, c.colours);
        // The foreground of a blank style is not compared because nothing is drawn with it. The
        // 0x7F row lists 0 there although the attribute asks for bright white.
        if (!c.blank) {
            EXPECT_EQ(s.fg, c.fg);
        }
        EXPECT_EQ(s.bg, c.bg);
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.blink, c.blink);
        EXPECT_EQ(s.reverse, c.reverse);
        EXPECT_EQ(s.blank, c.blank);
    }
}

TEST(TerminalPicture, visible_combinations_get_distinct_pairs_within_the_terminals_limit) {
    for (int colours : {16, 8}) {
        std::set<std::tuple<int, int>> seen_combo;
        std::set<int> pairs;
        // Stops at 127 because bit 7 only adds blink and does not choose a colour.
        for (int attr = 0; attr < 128; ++attr) {
            CellStyle s = attribute_style(uint8_t(attr), colours);
            // Pair 0 is the terminal's default pair in ncurses and cannot be freely defined, so
            // usable numbers start at 1.
            EXPECT_GE(s.pair, 1);
            EXPECT_LT(s.pair, colour_pairs_needed(colours)) << attr;
            // Blank styles show no glyph, so they may share a pair with another combination and
            // are left out of the uniqueness check.
            if (s.blank) continue;
            // A pair stands for one combination of colours only.
            if (seen_combo.insert(std::make_tuple(s.fg, s.bg)).second) {
                // Runs only the first time a combination is met, when its pair number must be new
                // too. Bold is not part of the combination: on 8 colours 0x41 and 0x49 are both
                // foreground 4 on background 1 and count once.
                EXPECT_TRUE(pairs.insert(s.pair).second) << attr;
            }
        }
    }
    // xterm offers 64 pairs, pair 0 included.
    EXPECT_LE(colour_pairs_needed(8), 64);
}

TEST(TerminalPicture, glyphs_of_code_page_437) {
    struct Case {
        uint8_t ch;
        bool utf8;
        Glyph::Kind kind;
        char32_t code;
    } cases[] = {
        {'A', true, Glyph::unicode, U'A'},      {0, true, Glyph::unicode, U' '},
        {196, true, Glyph::unicode, 0x2500},    {218, true, Glyph::unicode, 0x250C},
        {217, true, Glyph::unicode, 0x2518},    {1, true, Glyph::unicode, 0x263A},
        {30, true, Glyph::unicode, 0x25B2},     {130, true, Glyph::unicode, 0x00E9},
        {'A', false, Glyph::unicode, U'A'},     {196, false, Glyph::line_drawing, U'q'},
        {179, false, Glyph::line_drawing, U'x'}, {218, false, Glyph::line_drawing, U'l'},
        {191, false, Glyph::line_drawing, U'k'}, {192, false, Glyph::line_drawing, U'm'},
        {217, false, Glyph::line_drawing, U'j'}, {195, false, Glyph::line_drawing, U't'},
        {180, false, Glyph::line_drawing, U'u'}, {205, false, Glyph::line_drawing, U'q'},
        {201, false, Glyph::line_drawing, U'l'}, {219, false, Glyph::line_drawing, U'0'},
        {130, false, Glyph::unicode, U'?'},     {255, false, Glyph::unicode, U' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.ch) << (c.utf8 ? " utf8" : " ascii"));
        Glyph g = cell_glyph(c.ch, c.utf8);
        EXPECT_EQ(g.kind, c.kind);
        EXPECT_EQ(uint32_t(g.code), uint32_t(c.code));
    }
    // A single-byte locale that has the character shows it.
    auto latin1 = [](char32_t cp) { return cp < 0x100; };
    // The predicate says whether the locale can show a code point. Character 130 is U+00E9, below
    // 0x100, so it is kept here, while the table row without a predicate falls back to a question
    // mark.
    EXPECT_EQ(uint32_t(cell_glyph(130, false, latin1).code), 0xE9u);
}

TEST(TerminalPicture, changed_cells_lists_only_what_differs_in_the_visible_rows) {
    static uint16_t prev[PC_MAX_ROWS][PC_COLUMNS], cur[PC_MAX_ROWS][PC_COLUMNS];
    // A cell keeps the attribute in the high byte and the character in the low byte: 0x0720 is a
    // space in attribute 0x07. Both pictures start equal, so later differences come only from the
    // writes below.
    for (int r = 0; r < PC_MAX_ROWS; ++r)
        for (int c = 0; c < PC_COLUMNS; ++c) prev[r][c] = cur[r][c] = 0x0720;
    // A null previous picture means nothing is known to be on the screen, so every cell of the
    // rows in use is listed.
    EXPECT_EQ(changed_cells(nullptr, cur, 25).size(), size_t(25 * 80));
    EXPECT_EQ(changed_cells(nullptr, cur, 50).size(), size_t(50 * 80));
    EXPECT_TRUE(changed_cells(prev, cur, 50).empty());

    cur[0][0] = 0x1F41;    // character change
    cur[24][79] = 0x1720;  // attribute-only change in the last visible cell
    cur[30][5] = 0x0741;   // below row 25: not visible in mode 3
    // Changes come out row by row, which is why the indexes below can be fixed: (0,0) first,
    // (24,79) second.
    std::vector<CellChange> ch = changed_cells(prev, cur, 25);
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].row, 0);
    EXPECT_EQ(ch[0].col, 0);
    EXPECT_EQ(ch[0].cell, 0x1F41);
    EXPECT_EQ(ch[1].row, 24);
    EXPECT_EQ(ch[1].col, 79);
    // The same two pictures with 50 rows in use also bring in the cell in row 30.
    EXPECT_EQ(changed_cells(prev, cur, 50).size(), 3u);
}

TEST(TerminalPicture, terminal_must_hold_80_columns_and_the_rows_in_use) {
    EXPECT_TRUE(terminal_fits(80, 25, 25));
    EXPECT_TRUE(terminal_fits(132, 60, 50));
    EXPECT_FALSE(terminal_fits(79, 25, 25));
    // The arguments are terminal columns, terminal rows and rows in use. An exact fit is enough,
    // and one row or column less is refused.
    EXPECT_FALSE(terminal_fits(80, 24, 25));
    EXPECT_FALSE(terminal_fits(80, 49, 50));
}

TEST(TerminalPicture, updates_send_what_changed_and_the_notice_once) {
    static PcVideo video;
    // The objects are static, so they are set back here to keep a repeated run in the same process
    // independent of the last one.
    video = PcVideo{};
    video.rows = 25;
    video.cursor_shape = 2;
    for (auto& row : video.cells)
        for (auto& cell : row) cell = 0x0720;
    static ShownPicture shown;
    // The state of a terminal on which nothing has been drawn. The initialiser is positional, so
    // it depends on the order of the fields in ShownPicture. update_picture changes this object on
    // each call, which makes the order of the steps below part of the test.
    shown = ShownPicture{{}, false, false, 0, 0, -1, -1, -1};

    // First: the whole screen, the cursor shown and placed.
    PictureUpdate u = update_picture(&shown, video, 80, 25);
    EXPECT_TRUE(u.erase);
    EXPECT_EQ(u.cells.size(), size_t(25 * 80));
    // The update has its own numbering: shape 2 in the video state becomes 1 here. A value of -1,
    // as expected further down, means that the shape needs no change.
    EXPECT_EQ(u.cursor_shape, 1);
    EXPECT_TRUE(u.refresh);
    // Nothing written since: nothing to send.
    u = update_picture(&shown, video, 80, 25);
    EXPECT_FALSE(u.refresh);
    EXPECT_TRUE(u.cells.empty());
    // A cell and the cursor: that cell and a cursor move, no erase.
    video.cells[3][4] = 0x1F41;
    video.cursor_x = 5;
    video.cursor_y = 3;
    // Covers the cell and both cursor coordinates at once. Code that writes the video state
    // directly has to advance this counter, as put() does for the bridge tests.
    ++video.generation;
    u = update_picture(&shown, video, 80, 25);
    EXPECT_FALSE(u.erase);
    ASSERT_EQ(u.cells.size(), 1u);
    EXPECT_EQ(u.cells[0].cell, 0x1F41);
    EXPECT_EQ(u.cursor_shape, -1);
    EXPECT_TRUE(u.move_cursor);
    EXPECT_EQ(u.cursor_x, 5);
    EXPECT_EQ(u.cursor_y, 3);
    // Too small a terminal: the notice once, then nothing while it stays small.
    u = update_picture(&shown, video, 80, 24);
    EXPECT_TRUE(u.notice);
    // The same size is passed again, so only what the previous call stored in shown can hold the
    // notice back.
    EXPECT_FALSE(update_picture(&shown, video, 80, 24).notice);
    // Large enough again: everything anew, the cursor shape included.
    u = update_picture(&shown, video, 80, 25);
    EXPECT_FALSE(u.notice);
    EXPECT_TRUE(u.erase);
    EXPECT_EQ(u.cells.size(), size_t(25 * 80));
    // The shape is sent although the video state did not change, because the notice replaced the
    // picture and nothing sent earlier is relied on.
    EXPECT_EQ(u.cursor_shape, 1);
}

// ---------------------------------------------------------------- through ncurses

int64_t fake_clock_us = 1000000000;
// Time in microseconds, moved only by the tests. It is shared by the bridge tests and never set
// back, so the bridge sees a clock that does not run backwards from one test to the next.
int64_t fake_clock() { return fake_clock_us; }

// The bridge driven over two pipes with a known terminal type; what ncurses
// writes is read back from the output pipe.
class TerminalBridge : public ::testing::Test {
protected:
    // The environment, locale and clock must be in place before terminal_open_streams, since
    // ncurses reads the size and character set while it starts.
    void SetUp() override {
        test_host_install();
        ASSERT_EQ(pipe(in_), 0);
        ASSERT_EQ(pipe(out_), 0);
        // The write end stays open during a test, so a blocking read would hang once the pipe is
        // empty. Non-blocking, it returns -1 and drain() ends.
        fcntl(out_[0], F_SETFL, O_NONBLOCK);
        // One thread both writes and reads this pipe. If a picture did not fit, the write would
        // block with nobody left to empty the pipe, so the capacity is raised to 1 MiB.
        fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
        // Copied into a string because the next setlocale call may overwrite the text this pointer
        // refers to.
        old_locale_ = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, "C.UTF-8");
        // A pipe has no window size to ask for, so ncurses takes the size from COLUMNS and LINES.
        setenv("COLUMNS", "80", 1);
        setenv("LINES", rows_env(), 1);
        terminal_use_clock(fake_clock);
        in_file_ = fdopen(in_[0], "r");
        out_file_ = fdopen(out_[1], "w");
        const char* why = nullptr;
        ASSERT_EQ(terminal_open_streams(in_file_, out_file_, term_type(), &why), 1) << (why ? why : "");
        // Throws away the start-up sequences, so that later reads contain only what the test
        // caused.
        drain();
    }
    void TearDown() override {
        // Comes before the streams are closed, because shutting down ncurses still writes to them.
        terminal_close();
        terminal_use_clock(nullptr);
        unsetenv("COLUMNS");
        unsetenv("LINES");
        std::setlocale(LC_ALL, old_locale_.c_str());
        // The streams are null if SetUp stopped at a failed ASSERT, as TearDown runs even then.
        // fclose also closes in_[0] and out_[1], which leaves only the test's own two ends to
        // close by hand.
        if (in_file_) fclose(in_file_);
        if (out_file_) fclose(out_file_);
        close(in_[1]);
        close(out_[0]);
    }
    // This and rows_env() are virtual so that a derived fixture can choose another terminal. SetUp
    // reads them, since a base constructor would not reach the overrides.
    virtual const char* term_type() { return "xterm-256color"; }
    virtual const char* rows_env() { return "25"; }
    std::string drain() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_[0], buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        return s;
    }
    std::string present_now() {
        // Moves on by a whole frame first, so a later empty result means there was nothing to send
        // and not that the picture came too soon.
        fake_clock_us += TERMINAL_FRAME_US;
        terminal_present(true);
        return drain();
    }
    void type(const std::string& bytes) { ASSERT_EQ(write(in_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    static void put(int row, int col, const char* text, uint8_t attr) {
        // Packs attribute and character into one cell: 'A' with 0x07 is 0x0741. The column is not
        // checked, so the text must end within its row.
        for (; *text; ++text) pc_video.cells[row][col++] = uint16_t(attr << 8 | uint8_t(*text));
        ++pc_video.generation;  // writers of video memory say so
    }
    // Index 0 is the read end and 1 the write end. The bridge holds in_[0] and out_[1], the test
    // the opposite ends.
    int in_[2]{-1, -1}, out_[2]{-1, -1};
    FILE* in_file_ = nullptr;
    FILE* out_file_ = nullptr;
    std::string old_locale_;
};

TEST_F(TerminalBridge, first_picture_sends_glyphs_and_colours_then_only_changes) {
    // 218 is the upper left box corner, U+250C, which is e2 94 8c in UTF-8, the bytes looked for
    // below.
    pc_video.cells[0][0] = uint16_t(0x1F << 8 | 218);  // ┌ bright white on blue
    ++pc_video.generation;
    put(2, 10, "HELLO", 0x4E);                         // yellow on red
    std::string first = present_now();
    EXPECT_NE(first.find("\xe2\x94\x8c"), std::string::npos) << "box corner as Unicode";
    EXPECT_NE(first.find("HELLO"), std::string::npos);
    EXPECT_NE(first.find("\x1b[44m"), std::string::npos) << "PC blue background is ANSI 4";
    EXPECT_NE(first.find("\x1b[41m"), std::string::npos) << "PC red background is ANSI 1";
    EXPECT_NE(first.find("\x1b[97m"), std::string::npos) << "bright white foreground";

    EXPECT_EQ(present_now(), "") << "nothing changed, nothing sent";

    put(2, 12, "Z", 0x4E);
    std::string second = present_now();
    EXPECT_NE(second.find('Z'), std::string::npos);
    EXPECT_EQ(second.find("HEL"), std::string::npos) << "unchanged cells are not sent again";
}

TEST_F(TerminalBridge, unforced_pictures_are_rate_limited) {
    // Sets the time of the last picture, from which the frame time is counted.
    present_now();
    put(0, 0, "A", 0x07);
    terminal_present(false);  // within the frame time of the last picture
    EXPECT_EQ(drain(), "");
    // Nothing is written again here: the change held back above must still be pending and go out
    // once the frame time has passed.
    fake_clock_us += TERMINAL_FRAME_US;
    terminal_present(false);
    EXPECT_NE(drain().find('A'), std::string::npos);
}

TEST_F(TerminalBridge, keys_reach_the_keyboard_buffer_and_a_lone_esc_waits_its_time) {
    type("a" + ESC + "OP");
    terminal_poll_input();
    // ASSERT, because the pops below rely on the keys being there.
    ASSERT_EQ(pc_key_count(), 2);
    EXPECT_EQ(pc_key_pop().ch, 'a');
    PcKey f1 = pc_key_pop();
    EXPECT_EQ(f1.ch, 0);
    EXPECT_EQ(f1.scan, 0x3B);

    type(ESC);
    terminal_poll_input();
    EXPECT_EQ(pc_key_count(), 0) << "an Esc may start a sequence";
    // INT64_MAX means that no decision is pending. Any other value is the time by which input must
    // be polled again even if no byte arrives.
    EXPECT_NE(terminal_input_deadline_us(), INT64_MAX);
    // Checks the exact limit: one microsecond short still waits, and the full ESCAPE_WAIT_US
    // decides for the Esc key.
    fake_clock_us += ESCAPE_WAIT_US - 1;
    terminal_poll_input();
    EXPECT_EQ(pc_key_count(), 0);
    fake_clock_us += 1;
    terminal_poll_input();
    ASSERT_EQ(pc_key_count(), 1);
    EXPECT_EQ(pc_key_pop().ch, 27);
    EXPECT_EQ(terminal_input_deadline_us(), INT64_MAX);

    // A late byte after a decided Esc is a key of its own, not Alt+key.
    type(ESC);
    terminal_poll_input();
    // The wait runs out before "x" is written, though one poll sees both facts. The Esc must be
    // decided first; the same two bytes in one read would give Alt+X, {0, 0x2D}.
    fake_clock_us += ESCAPE_WAIT_US;
    type("x");
    terminal_poll_input();
    ASSERT_EQ(pc_key_count(), 2);
    EXPECT_EQ(pc_key_pop().ch, 27);
    EXPECT_EQ(pc_key_pop().ch, 'x');
}

TEST_F(TerminalBridge, input_end_means_the_terminal_is_gone) {
    EXPECT_FALSE(terminal_input_lost());
    // This is the pipe's only write end, so the bridge's next read reports end of file.
    close(in_[1]);
    // Gives TearDown a valid descriptor to close, instead of a number already closed that
    // something else might have taken over.
    in_[1] = open("/dev/null", O_WRONLY);
    terminal_poll_input();
    EXPECT_TRUE(terminal_input_lost());
}

class SmallTerminal : public TerminalBridge {
    const char* rows_env() override { return "24"; }
};

TEST_F(SmallTerminal, too_small_terminal_shows_a_notice_instead_of_the_picture) {
    put(0, 0, "STATION", 0x07);
    std::string s = present_now();
    EXPECT_NE(s.find("at least 80 x 25"), std::string::npos);
    EXPECT_EQ(s.find("STATION"), std::string::npos);
    // The clock has moved on a frame, so it is the remembered notice and not the rate limit that
    // keeps this empty.
    EXPECT_EQ(present_now(), "") << "the notice is not redrawn on every frame";
}

class EightColourTerminal : public TerminalBridge {
    const char* term_type() override { return "xterm"; }
};

TEST_F(EightColourTerminal, bright_foreground_is_bold_and_every_pair_fits) {
    // Row r is the foreground and c the background, which puts all 128 combinations without blink
    // on the screen in one picture.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 8; ++c) put(r, c * 2, "#", uint8_t(c << 4 | r));
    std::string s = present_now();
    EXPECT_NE(s.find("\x1b[0;1m"), std::string::npos) << "bold for bright colours";
    EXPECT_NE(s.find("\x1b[41m"), std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------- editor and process end
namespace {

using LinuxEditor = StationDirTest;

TEST_F(LinuxEditor, file_name_is_one_argument_never_command_text) {
    struct Case {
        const char* file;
        const char* argument;
    } cases[] = {
        {"o1234.nc", "o1234.nc"},
        {"a b; touch pwned $(touch pwned2) `touch pwned3`", "a b; touch pwned $(touch pwned2) `touch pwned3`"},
        {"-rf", "./-rf"},          // not an option to the editor
        {"+!touch pwned", "./+!touch pwned"},  // not an editor command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The editor line is shell text, so its redirection works, while the file name arrives as
        // an argument. printf repeats its format for each argument, so a name split at spaces
        // would show up as several bracketed parts.
        EXPECT_EQ(linux_host()->run_editor("printf '[%s]' >args.txt", c.file), 0);
        EXPECT_EQ(read_file("args.txt"), std::string("[") + c.argument + "]");
    }
    EXPECT_FALSE(file_exists("pwned") || file_exists("pwned2") || file_exists("pwned3"));
    // The semicolon ends the command, so the file name that follows is not taken as a second
    // argument of exit.
    EXPECT_EQ(linux_host()->run_editor("exit 3;", "f"), 3) << "the editor's exit status comes back";
}

TEST_F(LinuxEditor, empty_editor_line_runs_nothing) {
    // "" "$1" would make the shell run the file itself.
    write_file("prog.sh", "touch ran\n");
    // The file must be executable, or "ran" would be missing even if the shell had tried to run
    // it.
    chmod("prog.sh", 0755);
    for (const char* editor : {"", "   ", "\t"}) EXPECT_EQ(linux_host()->run_editor(editor, "./prog.sh"), -1);
    // An empty file name is refused as well, even with a working editor. The result -1 cannot be
    // confused with an exit status, which is 0 to 255.
    EXPECT_EQ(linux_host()->run_editor("true", ""), -1);
    EXPECT_FALSE(file_exists("ran"));
}

TEST(LinuxExit, fatal_text_reaches_standard_error_and_the_code_is_kept) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // The exit call ends the whole process, so it is made in a child whose standard error is the
    // pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        linux_host()->exit(1, "No NCs enabled!");
    }
    // The parent's copy of the write end has to go, or the read loop would never see end of file
    // after the child exits.
    close(err[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(err[0]);
    int status = 0;
    // Waits only after the pipe is read to its end, so a child with much to write cannot block on
    // a full pipe while the parent waits for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a normal exit from death by a signal; WEXITSTATUS has a meaning only for the former.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("FATAL: No NCs enabled!"), std::string::npos) << text;
}

}  // namespace
