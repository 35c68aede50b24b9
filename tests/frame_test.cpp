// The frame's cells for 25 and 50 lines, the 12-hour clock in the licence
// row, and key input: read_key, wait_key's time-out on the virtual clock and
// flush_keys.
#include <string>

#include "app/main_cycle.h"
#include "config/settings.h"
#include "console/keys.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "test_support.h"

namespace {

// One screen row as code page 437 bytes.
std::string row_bytes(int row, int from = 1, int to = 80) {
    // Columns and rows count from 1 and both ends are included, so the defaults give the full 80
    // cells.
    std::string out;
    for (int c = from; c <= to; ++c) out += char(test_host_char(c, row));
    return out;
}

// With the default count, a corner, 78 line characters and another corner make 80. A last of 0
// leaves the closing character out and gives 79, for a row compared without its column 80.
std::string line_row(char first, char last, int count = 78) {
    return std::string(1, first) + std::string(size_t(count), '\xC4') + (last ? std::string(1, last) : "");
}

class FrameTest : public StationDirTest {
protected:
    // The empty veldar.ini has to be written before load_settings runs, so that the tests start
    // from the values it gives without entries.
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
        write_file("veldar.ini", "");
        load_settings();
    }
};

TEST_F(FrameTest, frame_cells_for_25_and_50_lines) {
    for (int lines : {25, 50}) {
        SCOPED_TRACE(lines);
        settings.lines = int16_t(lines);
        settings.foreground = 14;
        settings.background = 2;
        draw_frame();
        EXPECT_EQ(pc_video.mode, lines == 50 ? 64 : 3);
        EXPECT_EQ(pc_video.rows, lines);
        EXPECT_EQ(row_bytes(1), line_row('\xDA', '\xBF'));
        EXPECT_EQ(row_bytes(2, 1, 14), "\xB3 VELDAR v1.7 ");
        EXPECT_EQ(row_bytes(2, 55, 80), "Program Transfer Station \xB3");
        EXPECT_EQ(row_bytes(3), line_row('\xC3', '\xB4'));
        // Rows 4 to 23 of 25, or 4 to 48 of 50, are blank between the borders; ASSERT stops at the
        // first wrong row instead of repeating the failure for the rest.
        for (int r = 4; r <= lines - 2; ++r) ASSERT_EQ(row_bytes(r), "\xB3" + std::string(78, ' ') + "\xB3") << r;
        const std::string licence = "Licensed for use in this workshop only.";
        // The text has 39 characters, so 38 blanks follow it: bar, blank, 39, 38 and bar make 80.
        EXPECT_EQ(row_bytes(lines - 1), "\xB3 " + licence + std::string(77 - licence.size(), ' ') + "\xB3");
        EXPECT_LT(2 + licence.size(), 67u);  // ends before the clock's columns
        EXPECT_EQ(row_bytes(lines), line_row('\xC0', '\xD9'));
        // Background 2 is the high half of the attribute and foreground 14 the low half: 2 * 16 +
        // 14 = 0x2E.
        for (int r = 1; r <= lines; ++r)
            for (int c = 1; c <= 80; ++c) ASSERT_EQ(test_host_attr(c, r), 0x2E) << c << "," << r;
        // The cursor stands after the bottom border, nothing scrolled.
        EXPECT_EQ(pc_video.cursor_x + 1, 80);
        // The cursor's fields count from 0, the screen's cells from 1: for 25 lines, 79 and 24 are
        // the lower right corner.
        EXPECT_EQ(pc_video.cursor_y + 1, lines);
    }
}

// Background 9 is binary 1001. Its low three bits leave 1, hence 0x17, while the cell at column 80
// of row 25 keeps the fourth bit and shows 0x97.
TEST_F(FrameTest, bright_background_keeps_three_bits_but_the_corner_four) {
    settings.foreground = 7;
    settings.background = 9;
    draw_frame();
    EXPECT_EQ(test_host_attr(1, 1), 0x17);
    EXPECT_EQ(test_host_attr(79, 25), 0x17);
    EXPECT_EQ(test_host_attr(80, 25), 0x97);
}

TEST_F(FrameTest, lines_that_do_not_fit_use_25_rows_without_harm) {
    settings.lines = 30;  // the frame's rows scroll through the screen: its last two stay
    draw_frame();
    EXPECT_EQ(pc_video.rows, 25);
    // Of the 30 rows drawn, row 29 (the licence) ends on screen row 24 and row 30 (the bottom
    // border) on row 25.
    EXPECT_EQ(row_bytes(24, 1, 3), "\xB3 L");
    EXPECT_EQ(row_bytes(25, 1, 79), line_row('\xC0', 0));
    // Only the mode and the row count are checked here, from zero and the lowest int16_t up to far
    // too many lines.
    for (int16_t lines : {int16_t(43), int16_t(4), int16_t(0), int16_t(-32768), int16_t(1000)}) {
        SCOPED_TRACE(lines);
        settings.lines = lines;
        draw_frame();
        EXPECT_EQ(pc_video.mode, 3);
        EXPECT_EQ(pc_video.rows, 25);
    }
}

TEST_F(FrameTest, clock_shows_twelve_hour_time_in_the_licence_row) {
    // Hours 0 and 12 both show as 12, and 13 as 1. Each text is 13 characters wide, the width of
    // columns 67 to 79, with a blank before a one-digit hour.
    const struct {
        uint8_t hour, minute, second;
        const char* shown;  // columns 67 to 79
    } cases[] = {
        {0, 5, 9, " 12:05:09 am "},  {1, 0, 0, "  1:00:00 am "},  {11, 59, 59, " 11:59:59 am "},
        {12, 0, 0, " 12:00:00 pm "}, {12, 30, 5, " 12:30:05 pm "}, {13, 7, 2, "  1:07:02 pm "},
        {23, 59, 59, " 11:59:59 pm "},
    };
    for (int lines : {25, 50}) {
        settings.lines = int16_t(lines);
        draw_frame();
        // Set after the frame is drawn, so that the clock's cells (0x14) can be told from the
        // frame's (0x17) beside them.
        set_text_colour(4);
        // The frame is not redrawn between cases, so each time must cover the one before: 1:00:00
        // follows 12:05:09 and needs its blank to wipe the old digit.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            TimeRecord t{c.hour, c.minute, c.second, 0};
            show_clock(&t);
            EXPECT_EQ(row_bytes(lines - 1, 66, 80), std::string(" ") + c.shown + "\xB3");
            EXPECT_EQ(test_host_attr(67, lines - 1), 0x14);
            EXPECT_EQ(test_host_attr(66, lines - 1), 0x17);
            EXPECT_EQ(row_bytes(lines), line_row('\xC0', '\xD9'));  // nothing scrolled below
            // The clock's window stays the active one.
            EXPECT_EQ(console.left, 67);
            EXPECT_EQ(console.right, 79);
            EXPECT_EQ(console.top, lines - 1);
            EXPECT_EQ(console.bottom, lines - 1);
        }
    }
}

class KeyInputTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        reset_station_state();
    }
};

TEST_F(KeyInputTest, read_key_gives_bytes_and_extended_codes) {
    // 255 would come back as -1 if the byte were widened as a signed one.
    for (int16_t code : {int16_t(97), KEY_F1, KEY_ENTER, KEY_PGDN, int16_t(255), KEY_PREFIX}) {
        test_host_push_key_now(code);
        EXPECT_EQ(read_key(), code);
    }
}

TEST_F(KeyInputTest, wait_key_times_out_after_the_seconds_have_passed) {
    const struct {
        int16_t seconds;
        // Whole seconds are compared, so a wait may run up to a second over. Begun half way
        // through second s, a wait of 1 cannot end before s + 2 begins, some 1500 ms later.
        int64_t min_ms, max_ms;  // virtual time from the call to the 0 result
    } cases[] = {
        {60, 60000, 61000}, {1, 1000, 2000}, {0, 1, 1000}, {-1, 0, 3}, {-32768, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        test_host_advance_ms(500);  // not on a second's edge
        int32_t start_s = now_seconds();
        int64_t start = test_host_now_ms();
        EXPECT_EQ(wait_key(c.seconds), 0);
        int64_t waited = test_host_now_ms() - start;
        EXPECT_GE(waited, c.min_ms);
        EXPECT_LE(waited, c.max_ms);
        // A negative time-out gives up at once, so no second needs to have passed.
        if (c.seconds >= 0) {
            EXPECT_GT(now_seconds(), start_s + c.seconds);
        }
    }
}

TEST_F(KeyInputTest, wait_key_returns_a_key_whatever_the_time_out) {
    test_host_push_key_now(KEY_F1);
    int64_t start = test_host_now_ms();
    // The time-out is already over, yet the waiting key must win over it.
    EXPECT_EQ(wait_key(-1), KEY_F1);
    EXPECT_LE(test_host_now_ms() - start, 2);
    // A key typed during the wait ends it.
    test_host_at(test_host_now_ms() + 5000, [] { test_host_push_key_now('x'); });
    EXPECT_EQ(wait_key(60), 'x');
    // start still dates from the first wait, which took 2 ms at most; the key comes 5000 ms after
    // that, which leaves just under 100 ms to notice it.
    EXPECT_LT(test_host_now_ms() - start, 5100);
}

TEST_F(KeyInputTest, flush_keys_removes_both_bytes_of_an_extended_key) {
    test_host_push_key_now('a');
    test_host_push_key_now(KEY_DOWN);
    flush_keys();
    EXPECT_EQ(key_pressed(), 0);
    test_host_push_key_now('b');
    // A second byte left over from KEY_DOWN would come out here instead of 'b'.
    EXPECT_EQ(read_key(), 'b');
    // Also when the 0 byte was already taken.
    test_host_push_key_now(KEY_F2);
    // Takes only the first half of the extended key, so flush_keys has to drop a lone second byte.
    EXPECT_EQ(get_key_byte(), 0);
    flush_keys();
    EXPECT_EQ(key_pressed(), 0);
}

}  // namespace
