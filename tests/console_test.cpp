// Console services: windows, wrap and scroll, control bytes, colours, cells,
// text modes and the key byte protocol.
#include <gtest/gtest.h>

#include "console/console.h"
#include "pc/host/test_host.h"
#include "pc/pc.h"

namespace {

// Each test starts from a newly installed host and a reset console, makes console calls and reads
// back the screen. Window edges count from 1 on the screen, move_cursor counts from 1 inside the
// window, and pc_video holds the cursor from 0 on the whole screen. test_host_row takes the row
// first, then two columns; test_host_char and test_host_cell take column, then row.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host_install();
        console_reset();
    }
};

TEST_F(ConsoleTest, output_wraps_at_the_right_column_and_scrolls_the_window_only) {
    set_window(11, 5, 15, 6);  // five columns, two rows
    put_text("abcdefghijklm");
    // abcde / fghij, then klm forces a scroll: fghij / klm
    EXPECT_EQ(test_host_row(5, 11, 15), "fghij");
    // The scroll blanks the bottom row, so the cells after klm read as spaces.
    EXPECT_EQ(test_host_row(6, 11, 15), "klm  ");
    EXPECT_EQ(test_host_row(4, 11, 15), "     ");  // outside the window: untouched
    EXPECT_EQ(test_host_row(7, 11, 15), "     ");
    // Column 14 is the left edge 11 plus the three letters of klm.
    EXPECT_EQ(pc_video.cursor_x + 1, 14);
    EXPECT_EQ(pc_video.cursor_y + 1, 6);
}

TEST_F(ConsoleTest, writing_the_last_cell_of_the_window_scrolls_at_once) {
    set_window(1, 1, 80, 25);
    move_cursor(80, 25);
    put_text("X");
    // The scroll comes with the write itself, not with the next character, so X already stands one
    // row higher.
    EXPECT_EQ(test_host_char(80, 24), 'X');
    EXPECT_EQ(test_host_char(80, 25), ' ');
}

TEST_F(ConsoleTest, control_bytes_move_the_cursor_as_dos_did) {
    set_window(10, 3, 30, 8);
    put_text("abc\r\nde\nf");
    EXPECT_EQ(test_host_row(3, 10, 13), "abc ");
    EXPECT_EQ(test_host_row(4, 10, 13), "de  ");
    EXPECT_EQ(test_host_row(5, 12, 13), "f ");  // LF keeps the column
    put_text("\r\b\bZ");                        // BS stops at the left edge, erases nothing
    EXPECT_EQ(test_host_char(10, 5), 'Z');
    // Z left the cursor at column 11; one step back puts Y over it.
    put_text("\bY");
    EXPECT_EQ(test_host_row(5, 10, 13), "Y f ");
}

TEST_F(ConsoleTest, windows_and_positions_off_the_screen_are_ignored) {
    set_window(2, 4, 79, 23);
    set_window(1, 1, 81, 10);  // ignored
    set_window(5, 5, 4, 10);   // ignored
    set_window(1, 20, 80, 30); // off the 25-row screen: ignored
    EXPECT_EQ(console.left, 2);
    EXPECT_EQ(console.bottom, 23);
    move_cursor(3, 2);
    move_cursor(79, 1);  // beyond the window: ignored
    put_text("Q");
    // With left 2 and top 4, position (3, 2) is column 2 + 3 - 1 = 4, row 4 + 2 - 1 = 5.
    EXPECT_EQ(test_host_char(4, 5), 'Q');
}

TEST_F(ConsoleTest, colours_form_the_attribute_and_background_keeps_three_bits) {
    set_text_colour(14);
    set_text_background(9);  // only 1 counts
    EXPECT_EQ(console.attribute, 0x1E);
    set_text_colour(128 + 4);
    // 128 sets the top bit: 0x80, the kept background 0x10 and colour 4 make 0x94.
    EXPECT_EQ(console.attribute, 0x94);
    clear_window();
    EXPECT_EQ(test_host_cell(40, 12), 0x9420);
    EXPECT_EQ(pc_video.cursor_x, 0);
}

TEST_F(ConsoleTest, cells_are_saved_and_restored_without_moving_the_cursor) {
    put_text("hello");
    uint16_t buf[3];
    save_cells(2, 1, 4, 1, buf);
    // A cell holds the attribute in its high byte and the character in its low one: 0x07 and 'e'
    // (0x65).
    EXPECT_EQ(buf[0], 0x0765);
    restore_cells(10, 2, 12, 2, buf);
    EXPECT_EQ(test_host_row(2, 10, 12), "ell");
    EXPECT_EQ(pc_video.cursor_x, 5);
    uint16_t corner = 0x17D9;
    restore_cells(80, 25, 80, 25, &corner);  // the last cell, without a scroll
    EXPECT_EQ(test_host_cell(80, 25), 0x17D9);
    EXPECT_EQ(test_host_row(1, 1, 5), "hello");
}

TEST_F(ConsoleTest, a_mode_change_clears_and_restores_the_cursor_but_the_same_mode_does_not) {
    put_text("keep");
    set_cursor_shape(0);
    set_text_colour(3);
    // Setting the current mode again keeps the screen and cursor shape, yet still resets the
    // attribute to 0x07.
    set_text_mode(3);
    EXPECT_EQ(test_host_row(1, 1, 4), "keep");
    EXPECT_EQ(pc_video.cursor_shape, 0);
    EXPECT_EQ(console.attribute, 0x07);
    set_text_mode(64);
    EXPECT_EQ(pc_video.rows, 50);
    EXPECT_EQ(console.bottom, 50);
    EXPECT_EQ(test_host_row(1, 1, 4), "    ");
    EXPECT_EQ(pc_video.cursor_shape, 2);
    set_window(1, 40, 80, 50);  // fits the 50-row screen now
    EXPECT_EQ(console.top, 40);
}

TEST_F(ConsoleTest, an_extended_key_gives_zero_then_its_scan_code) {
    // 315 is 256 + 59, hence the bytes 0 and 59 below.
    test_host_push_key_now(315);  // F1
    test_host_push_key_now('a');
    ASSERT_TRUE(key_pressed());
    EXPECT_EQ(get_key_byte(), 0);
    EXPECT_TRUE(key_pressed());  // the scan code still waits
    EXPECT_EQ(get_key_byte(), 59);
    EXPECT_EQ(get_key_byte(), 'a');
    EXPECT_FALSE(key_pressed());
}

TEST_F(ConsoleTest, clock_and_date_come_from_the_virtual_clock) {
    test_host_set_time(2026, 12, 31, 23, 59, 58);
    TimeRecord t{};
    DateRecord d{};
    get_clock(&t);
    get_date(&d);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.second, 58);
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.day, 31);
    int32_t s0 = now_seconds();
    // Two seconds before midnight, 2500 ms carry the date into the new year.
    pause_ms(2500);
    EXPECT_GE(now_seconds() - s0, 2);
    get_date(&d);
    EXPECT_EQ(d.year, 2027);
    EXPECT_EQ(d.month, 1);
}

}  // namespace
