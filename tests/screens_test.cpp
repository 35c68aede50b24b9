// The selection screens on the test host: the NC menu's and the part
// selection screen's geometry cell by cell, the scroll bar, the search and
// navigation keys as a table, the idle duties and the maintenance commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/main_cycle.h"
#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cue_trace.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"
#include "test_support.h"

namespace {

// An attribute byte holds the background in its high four bits and the foreground in its low four,
// so 1 and 7 give 0x17. The checks compare whole bytes, so a change of either colour shows.
constexpr uint8_t NORMAL = 0x17;     // FOREGROUND 7 on BACKGROUND 1
constexpr uint8_t HIGHLIGHT = 0x71;  // the two swapped

// Tests here follow one order: configure, load_parts, open_list, queue the keys, then call
// select_part or select_nc. The keys are queued first because the call returns only when a key, a
// time-out or a restart ends it. The painted screen stays in place afterwards, so cells can be
// read once the call is back.
class ScreensTest : public StationDirTest {
protected:
    void SetUp() override {
        StationDirTest::SetUp();
        configure("");
    }
    void TearDown() override {
        // The NC's list is built from the loaded catalogue, so it is released first. The loops
        // that reload parts between their cases keep the same order.
        free_nc_part_list();
        free_part_catalogue();
        StationDirTest::TearDown();
    }
    // veldar.ini with SOUND 0 and every log level, plus these lines; then the frame.
    void configure(const std::string& lines) {
        // The extra lines come after the two defaults, and a later line for the same key wins: a
        // test that passes SOUND=1 does hear its tones. The file is written afresh, so settings
        // from an earlier call are gone, and configure("") brings REBUILD back on after REBUILD=0.
        write_file("veldar.ini", "SOUND=0\r\nERRLEVEL=0\r\n" + lines);
        // A failed ASSERT leaves just this helper, not the calling test, which then goes on with
        // the settings it has.
        ASSERT_EQ(load_settings(), 1);
        draw_frame();
    }
    // parts.ini with these part names for the NCs of the mask, loaded and sorted.
    void load_parts(const std::vector<std::string>& names, char mask = 'F') {
        std::string text;
        // The mask is a hex digit with one bit per NC: '1' is NC1, '2' is NC2 and 'F' is all four.
        // The path carries the index of the name, so an edited path tells which entry was meant:
        // the fourth name, index 3, gets prog\p3.nc.
        for (size_t i = 0; i < names.size(); ++i)
            text += std::string(":") + mask + ":" + names[i] + "\r\nprog\\p" + std::to_string(i) + ".nc\r\n";
        write_file("parts.ini", text);
        ASSERT_EQ(load_part_catalogue(), 1);
        ASSERT_EQ(sort_part_catalogue(), 1);
    }
    // The argument counts from 0, so 0 stands for NC1. The catalogue must be loaded before this
    // call, and the list has to be rebuilt after a new load.
    void open_list(int16_t nc = 0) {
        current_nc = nc;
        ASSERT_EQ(build_nc_part_list(), 1);
    }
    // Keys are put in a queue and read later by the screen under test. Waits and script steps
    // queued between them run when the reading gets that far, not at the time of this call.
    void type(const std::vector<int>& keys) {
        for (int k : keys) test_host_type_key(k);
    }
};

// The zeros in front make text order the same as number order: with 3 digits, P002 sorts before
// P010. A list of 40 therefore runs from P000 to P039, and the first entry on a page gives its
// offset.
std::vector<std::string> numbered(const char* prefix, int count, int digits = 3) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%0*d", prefix, digits, i);
        out.push_back(name);
    }
    return out;
}

std::string trim(const std::string& s) {
    // For an all-blank row find_last_not_of gives npos, which is turned into an empty text.
    // Leading blanks stay, so a name painted one column too far right still fails the comparison.
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// Characters of a screen row as code page 437 bytes, columns from..to.
std::string chars(int row, int from, int to) {
    // Columns and rows count from 1, and both ends are included. Bytes above 127 go through char
    // here and in the expected texts alike, so box characters such as 196 compare equal whether
    // char is signed or not.
    std::string out;
    for (int c = from; c <= to; ++c) out += char(test_host_char(c, row));
    return out;
}

// The count must not be negative: as a size_t it would become huge and the string constructor
// would throw.
std::string repeat(int ch, int n) { return std::string(size_t(n), char(ch)); }

// What the part selection screen shows, read from its cells.
struct ListView {
    std::string field;
    std::vector<std::string> rows;  // every list row, trailing blanks cut
    int highlight = -1;             // list row in the highlight colours
    bool cursor_visible = false;
};

// The position comes from the global part_screen, which select_part fills, so call this after
// select_part or from a script step during it. From the top border at y0 the field is one row
// down, the divider two, and the list starts at y0 + 3.
ListView view() {
    const PartScreen& s = part_screen;
    ListView v;
    v.field = trim(chars(s.y0 + 1, s.x0 + 1, s.x0 + s.width));
    for (int i = 0; i < s.rows; ++i) {
        v.rows.push_back(trim(chars(s.y0 + 3 + i, s.x0 + 1, s.x0 + s.width)));
        // The first cell of a row is enough, as the highlight starts with the name. With no row
        // highlighted the value stays -1, which the tests read as "searching".
        if (test_host_attr(s.x0 + 1, s.y0 + 3 + i) == HIGHLIGHT) v.highlight = i;
    }
    v.cursor_visible = pc_video.cursor_shape != 0;
    return v;
}

// The scroll track as '.' for track and '#' for thumb cells.
std::string track() {
    const PartScreen& s = part_screen;
    std::string out;
    // The arrows take the first and last rows of the scroll column, which leaves rows - 2 cells:
    // 14 for a page of 16. One or two rows leave none, and the result is an empty text.
    for (int j = 0; j < s.rows - 2; ++j) {
        uint8_t c = test_host_char(s.x0 + s.width + 2, s.y0 + 4 + j);
        // Any other character becomes '?', so a damaged track fails with a readable text instead
        // of passing for track or thumb.
        out += c == 219 ? '#' : c == 176 ? '.' : '?';
    }
    return out;
}

// ------------------------------------------------------------------ rounding

TEST(RoundHalfDown, nearest_integer_with_halves_going_down) {
    // The ties tell this rule from the usual ones: 3.5 gives 3 and 1.5 gives 1, where both half-up
    // and half-to-even would give 4 and 2. Some other values are thumb sums for 14 track cells: 14
    // x 16 / 40 = 5.6, 14 x 84 / 99 = 11.88 and 14 x 984 / 999 = 13.79.
    const struct {
        float v;
        int16_t want;
    } cases[] = {{2.49f, 2}, {2.5f, 2}, {2.51f, 3}, {3.5f, 3}, {0.5f, 0}, {2.0f, 2}, {0.0f, 0},
                 {0.224f, 0}, {5.6f, 6}, {11.88f, 12}, {13.79f, 14}, {0.51f, 1}, {1.5f, 1}};
    for (const auto& c : cases) EXPECT_EQ(round_half_down(c.v), c.want) << c.v;
}

// ------------------------------------------------------------------ NC menu

struct MenuBox {
    // x0 and y0 are the top left corner, w is the width between the borders and n the number of
    // name rows.
    int x0, y0, w, n;
};

// Border cells of the NC menu box, the title row and the name rows' borders.
void expect_menu_box(const MenuBox& b) {
    // Above the names stand the top border, the title and the divider. For {29, 8, 22, 4} the
    // names fill rows 11 to 14, the right border is column 52 and the bottom border row 15.
    int right = b.x0 + b.w + 1, bottom = b.y0 + b.n + 3;
    EXPECT_EQ(chars(b.y0, b.x0, right), char(218) + repeat(196, b.w) + char(191));
    EXPECT_EQ(test_host_char(b.x0, b.y0 + 1), 179);
    // The 20-character title is centred with whole-number division, so an odd spare cell goes to
    // its right: w 27 leaves 7 cells, 3 before the title and 4 after it.
    int title = b.x0 + 1 + (b.w - 20) / 2;
    EXPECT_EQ(chars(b.y0 + 1, title, title + 19), "Transfer to which NC");
    EXPECT_EQ(test_host_char(right, b.y0 + 1), 179);
    EXPECT_EQ(chars(b.y0 + 2, b.x0, right), char(195) + repeat(196, b.w) + char(180));
    for (int r = b.y0 + 3; r < bottom; ++r) {
        EXPECT_EQ(test_host_char(b.x0, r), 179) << r;
        EXPECT_EQ(test_host_char(right, r), 179) << r;
    }
    EXPECT_EQ(chars(bottom, b.x0, right), char(192) + repeat(196, b.w) + char(217));
    // The cells just outside two opposite corners must be blank, which catches a box drawn larger
    // than expected.
    EXPECT_EQ(test_host_char(b.x0 - 1, b.y0), ' ');
    EXPECT_EQ(test_host_char(right + 1, bottom), ' ');
}

TEST_F(ScreensTest, nc_menu_box_geometry) {
    // The width is the longer of the 20-character title and the longest enabled name, plus 2: 22
    // for short names, 27 for 25 characters and 23 for 21. The box moves down when it has fewer
    // rows and the screen has more lines.
    const struct {
        const char* name;
        int lines;
        std::vector<std::string> names;  // empty text: NC disabled
        MenuBox box;
    } cases[] = {
        {"four NCs, 25 rows", 25, {"NC1", "NC2", "NC3", "NC4"}, {29, 8, 22, 4}},
        {"four NCs, 50 rows", 50, {"NC1", "NC2", "NC3", "NC4"}, {29, 21, 22, 4}},
        {"three NCs", 25, {"NC1", "", "NC3", "NC4"}, {29, 9, 22, 3}},
        {"a 25-character name", 25, {"MILL-HALL-B-LEFT-SPINDLE1", "NC2", "", ""}, {27, 9, 27, 2}},
        {"a 21-character name", 25, {"LATHE-4-NORTH-WALL-21", "NC2", "", ""}, {29, 9, 23, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ini = "LINES=" + std::to_string(c.lines) + "\r\n";
        for (int i = 0; i < 4; ++i) {
            std::string k = "NC" + std::to_string(i + 1);
            ini += c.names[i].empty() ? k + "ENABLE=0\r\n" : k + "NAME=" + c.names[i] + "\r\n";
        }
        // The log goes on from case to case, so it is removed here. Otherwise the DEBUG3 line
        // checked below could come from the case before.
        std::remove("log.txt");
        configure(ini);
        // Quitting at once is the shortest way out of the menu, which has been painted by then.
        type({KEY_PREFIX, KEY_F4});
        EXPECT_EQ(select_nc(), OUTCOME_QUIT);
        expect_menu_box(c.box);
        // The cell after the title stays as the clear left it.
        if (c.box.w == 22) {
            EXPECT_EQ(test_host_char(c.box.x0 + 22, c.box.y0 + 1), ' ');
        }
        int row = c.box.y0 + 3;
        for (const auto& name : c.names) {
            // Disabled NCs leave no gap: the row counter moves on for enabled ones alone, so in
            // the three-NC case NC3 stands directly below NC1.
            if (name.empty()) continue;
            EXPECT_EQ(chars(row, c.box.x0 + 1, c.box.x0 + int(name.size())), name);
            ++row;
        }
        auto debug3 = logged("DEBUG3");
        ASSERT_FALSE(debug3.empty());
        // The number logged is the inner width of the box, not the length of a name: three-letter
        // names give 22.
        EXPECT_EQ(debug3.back(), "ncname length=" + std::to_string(c.box.w));
        EXPECT_EQ(pc_video.cursor_shape, 0);
    }
}

TEST_F(ScreensTest, nc_menu_name_as_wide_as_its_window_fills_the_row) {
    // w = 27: the name window is columns 28 to 52, exactly the 25-character name.
    configure("NC1NAME=MILL-HALL-B-LEFT-SPINDLE1\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    type({KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    // The box starts at column 27 and row 9, so the first name begins at column 28 of row 12. The
    // two cells of padding at 53 and 54 come before the border at 55.
    EXPECT_EQ(chars(12, 28, 52), "MILL-HALL-B-LEFT-SPINDLE1");
    EXPECT_EQ(chars(12, 53, 55), "  " + std::string(1, char(179)));
    EXPECT_EQ(trim(chars(13, 28, 54)), "NC2");
}

TEST_F(ScreensTest, nc_menu_highlight_starts_on_the_current_nc_and_moves_without_wrapping) {
    // The highlight is expected to move over NC2 to NC4 all the same. Having no parts matters when
    // Enter is pressed, not for moving.
    load_parts({"BRACKET"}, '1');  // only NC1 may receive a part
    // Rows 11 to 14 hold NC1 to NC4; the highlight covers only the name's cells.
    auto highlighted = [] {
        // The highlighted rows are collected as decimal digits, so two highlighted rows would give
        // a value such as 34 and fail against a single digit. Column 30 is the first cell of the
        // names.
        int found = 0;
        for (int r = 11; r <= 14; ++r)
            if (test_host_attr(30, r) == HIGHLIGHT) found = found * 10 + (r - 10);
        return found;
    };
    current_nc = 2;
    int seen_first = 0, after_down = 0, after_up = 0;
    // The step runs inside select_nc below, while the menu waits for its next key. It writes to
    // locals by reference, which is fine as they outlive that call.
    test_host_script([&] { seen_first = highlighted(); });
    type({KEY_DOWN, KEY_DOWN});
    test_host_script([&] { after_down = highlighted(); });
    // From NC4 three presses reach NC1. The two further ones check that the highlight stays on the
    // top row instead of wrapping to the bottom.
    type({KEY_UP, KEY_UP, KEY_UP, KEY_UP, KEY_UP});
    test_host_script([&] { after_up = highlighted(); });
    type({KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_EQ(seen_first, 3);
    EXPECT_EQ(after_down, 4);  // Down on the last row stays there
    EXPECT_EQ(after_up, 1);
    // NC1 fills columns 30 to 32, so column 33 is the first cell that must keep the normal
    // colours.
    EXPECT_EQ(test_host_attr(32, 11), HIGHLIGHT);
    EXPECT_EQ(test_host_attr(33, 11), NORMAL);
    EXPECT_EQ(current_nc, 2);  // not chosen, so unchanged

    // NC3 disabled by a restart: the first row is highlighted.
    configure("NC3ENABLE=0\r\n");
    // current_nc is still 2, an NC that now has no row, so the menu has to fall back to the first
    // one.
    type({KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_EQ(test_host_attr(30, 12), HIGHLIGHT);  // three rows now, from row 12
}

TEST_F(ScreensTest, nc_menu_enter_chooses_the_nc_and_opens_its_parts) {
    load_parts({"BRACKET", "COVER"}, '2');  // NC2 only
    current_nc = 0;
    // Enter on NC1, which may receive nothing: outcome 0 and nothing shown.
    type({KEY_ENTER});
    EXPECT_EQ(select_nc(), OUTCOME_GO_ON);
    EXPECT_EQ(current_nc, 0);
    EXPECT_EQ(trim(chars(11, 30, 50)), "NC1");
    EXPECT_TRUE(logged("WARNING").empty());

    // select_nc goes on into the part screen by itself, so one call covers both screens. The
    // script step below reads the list, and the quit typed there comes back as the outcome of
    // select_nc.
    type({KEY_DOWN, KEY_ENTER});
    std::string first_row;
    test_host_script([&] { first_row = view().rows[0]; });
    type({KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_EQ(current_nc, 1);
    EXPECT_EQ(first_row, "BRACKET");
}

TEST_F(ScreensTest, one_enabled_nc_skips_the_menu) {
    load_parts({"BRACKET"}, '2');
    // open_list is not called here: select_nc builds the list for the single enabled NC, NC2, and
    // sets current_nc to 1 although it was not chosen in a menu.
    configure("NC1ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    type({KEY_ESC});
    EXPECT_EQ(select_nc(), OUTCOME_GO_ON);
    EXPECT_EQ(current_nc, 1);
    // The box is as high as the list, so one part gives a single list row.
    EXPECT_EQ(view().rows, std::vector<std::string>{"BRACKET"});
    EXPECT_EQ(test_host_screen().find("Transfer to which NC"), std::string::npos);
}

TEST_F(ScreensTest, one_enabled_nc_without_parts_waits_for_a_restart) {
    load_parts({"BRACKET"}, '2');
    configure("NC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\nRESTARTDELAY=5\r\n");
    std::string shown;
    int64_t start = test_host_now_ms();
    // The wait and the script step are in the key queue, while the trigger file below is tied to
    // the clock. Both run within the same select_nc call.
    test_host_wait_ms(60000);
    test_host_script([&] { shown = test_host_screen(); });
    // Ordinary keys do nothing; the maintenance keys work.
    type({KEY_ENTER, 'A', KEY_ESC, KEY_PREFIX, KEY_F5});
    // 200 s is well beyond the 120 s after which the part screen gives up. A waiting screen that
    // timed out the same way would return another outcome and fail.
    test_host_at(test_host_now_ms() + 200000, [] { write_file("restart.tmp", ""); });
    EXPECT_EQ(select_nc(), OUTCOME_RESTART);
    EXPECT_NE(shown.find("No parts for NC1. Waiting for a restart."), std::string::npos);
    // The last digit is left open, so a clock from 10:16:00 to 10:16:09 passes.
    EXPECT_NE(shown.find("10:16:0"), std::string::npos) << "the clock goes on";
    EXPECT_EQ(test_host_editor_runs().size(), 1u);
    EXPECT_FALSE(file_exists("restart.tmp"));
    // Found within RESTARTDELAY of its creation.
    EXPECT_LE(test_host_now_ms() - start, 200000 + 5000 + 100);

    type({KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
}

TEST_F(ScreensTest, nc_menu_fatal_stops) {
    configure("SOUND=1\r\nNC1ENABLE=0\r\nNC2ENABLE=0\r\nNC3ENABLE=0\r\nNC4ENABLE=0\r\n");
    // Tones from earlier steps are dropped, so that heard_cues shows just the tone of the fatal
    // stop.
    test_host_clear_tones();
    // The fatal stop ends the process instead of returning, so the call goes through exit_code_of.
    // Its code is 1 here, while a part name that is too long ends with 0 in part_screen_guards.
    EXPECT_EQ(exit_code_of([] { select_nc(); }), 1);
    EXPECT_EQ(logged("FATAL"), std::vector<std::string>{"No NCs enabled!"});
    EXPECT_EQ(heard_cues(), "F");
}

// ------------------------------------------------------------------ part screen geometry

struct PartBox {
    // w is the inner width of field and list, r the number of list rows. The scroll column and its
    // own border lie outside w.
    int x0, y0, w, r;
};

void expect_part_box(const PartBox& b) {
    // The right border is followed by the scroll column at right + 1 and its border at right + 2.
    // For {30, 4, 16, 16} these are columns 47, 48 and 49, and the bottom border is row 23.
    int right = b.x0 + b.w + 1, bottom = b.y0 + b.r + 3;
    EXPECT_EQ(chars(b.y0, b.x0, right), char(218) + repeat(196, b.w) + char(191));
    // The label fills the 12 columns directly before the box. The field is compared with blanks,
    // so call this when nothing has been typed.
    EXPECT_EQ(chars(b.y0 + 1, b.x0 - 12, right), "Part Number:" + std::string(1, char(179)) + repeat(' ', b.w) + char(179));
    // At w 61 the box starts at column 14, which would put this cell in column 1, so the check is
    // left out. The w 45 box starts at 16 and is checked at column 3.
    if (b.x0 - 13 >= 2) {
        EXPECT_EQ(test_host_char(b.x0 - 13, b.y0 + 1), ' ');
    }
    // 197 is the cross where the divider meets the right border. It runs on by one cell to 191,
    // the upper corner of the scroll column, which therefore starts at the divider and not at the
    // top of the box.
    EXPECT_EQ(chars(b.y0 + 2, b.x0, right + 2), char(195) + repeat(196, b.w) + char(197) + char(196) + char(191));
    for (int i = 0; i < b.r; ++i) {
        int row = b.y0 + 3 + i;
        EXPECT_EQ(test_host_char(b.x0, row), 179) << row;
        EXPECT_EQ(test_host_char(right, row), 179) << row;
        EXPECT_EQ(test_host_char(right + 2, row), 179) << row;
    }
    EXPECT_EQ(test_host_char(right + 1, b.y0 + 3), 30);
    // With a single row both arrows would share one cell. The up arrow has it, as checked above,
    // and no down arrow is expected.
    if (b.r > 1) {
        EXPECT_EQ(test_host_char(right + 1, b.y0 + 2 + b.r), 31);
    }
    EXPECT_EQ(chars(bottom, b.x0, right + 2), char(192) + repeat(196, b.w) + char(193) + char(196) + char(217));
    EXPECT_EQ(test_host_char(right + 3, b.y0 + 2), ' ');
}

TEST_F(ScreensTest, part_screen_box_geometry) {
    const struct {
        const char* name;
        int lines;
        int parts;
        int widest;  // length of the longest part name
        // The width is the longest name plus 1, with 16 as the least. Borders and scroll column
        // make a w 61 box 65 cells wide; centred on 80 columns it would start near column 8, with
        // no room for the 12-cell label. Hence x0 falls to 16 at w 45 and jumps to 21 at w 46.
        PartBox box;
        // A null pointer means the track is not compared. An empty text is a real expectation:
        // with one or two rows there are no track cells.
        const char* track;
    } cases[] = {
        {"40 parts, 25 rows", 25, 40, 15, {30, 4, 16, 16}, "######........"},
        {"5 parts", 25, 5, 15, {30, 9, 16, 5}, "###"},
        {"15 parts", 25, 15, 15, {30, 4, 16, 15}, "#############"},
        {"16 parts", 25, 16, 15, {30, 4, 16, 16}, "##############"},
        {"40 parts, 50 rows", 50, 40, 15, {30, 4, 16, 40}, nullptr},
        {"one part", 25, 1, 15, {30, 11, 16, 1}, ""},
        {"two parts", 25, 2, 15, {30, 10, 16, 2}, ""},
        {"W 45", 25, 3, 44, {16, 10, 45, 3}, "#"},
        {"W 46", 25, 3, 45, {21, 10, 46, 3}, "#"},
        {"W 61", 25, 3, 60, {14, 10, 61, 3}, "#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        free_nc_part_list();
        free_part_catalogue();
        // The width is a global that can be left over from a case with longer names. 15 is the
        // starting width, and just enough for "(NONE MATCHING)".
        widest_part_name = 15;
        configure("LINES=" + std::to_string(c.lines) + "\r\n");
        auto names = numbered("P", c.parts);
        // The first name is padded to the wanted length. It still sorts first, because P000XXX
        // comes before P001.
        names[0] += repeat('X', c.widest - int(names[0].size()));
        load_parts(names);
        open_list();
        type({KEY_ESC});
        EXPECT_EQ(select_part(), OUTCOME_GO_ON);
        expect_part_box(c.box);
        EXPECT_EQ(trim(chars(c.box.y0 + 3, c.box.x0 + 1, c.box.x0 + c.box.w)), names[0]);
        // The last visible entry is on row y0 + 2 + shown. With 40 parts on a page of 16 that is
        // P015 on row 22.
        int shown = c.parts < c.box.r ? c.parts : c.box.r;
        EXPECT_EQ(trim(chars(c.box.y0 + 2 + shown, c.box.x0 + 1, c.box.x0 + c.box.w)), names[size_t(shown - 1)]);
        if (c.track) {
            EXPECT_EQ(track(), c.track);
        }
        // The cursor stands in the field's first cell.
        EXPECT_EQ(pc_video.cursor_shape, 2);
        // pc_video counts the cursor from 0 and the cell helpers count from 1, hence the + 1.
        EXPECT_EQ(pc_video.cursor_x + 1, c.box.x0 + 1);
        EXPECT_EQ(pc_video.cursor_y + 1, c.box.y0 + 1);
    }
}

TEST_F(ScreensTest, part_screen_cells_in_detail_for_40_parts) {
    load_parts(numbered("P", 40));
    open_list();
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(chars(5, 18, 29), "Part Number:");
    EXPECT_EQ(test_host_attr(31, 5), NORMAL);
    // Row 7 shows P000, row 16 P009, row 17 P010 and row 22 P015, so the tens digit changes at row
    // 17.
    for (int row = 7; row <= 22; ++row) EXPECT_EQ(trim(chars(row, 31, 46)), "P0" + std::to_string(row < 17 ? 0 : 1) + std::to_string((row - 7) % 10)) << row;
    EXPECT_EQ(test_host_char(48, 7), 30);
    EXPECT_EQ(test_host_char(48, 22), 31);
    // The 14 cells between the arrows are rows 8 to 21. The thumb is 14 x 16 / 40 = 5.6, rounded
    // to 6, and fills rows 8 to 13.
    for (int row = 8; row <= 21; ++row) EXPECT_EQ(test_host_char(48, row), row <= 13 ? 219 : 176) << row;
}

TEST_F(ScreensTest, scroll_thumb_size_and_position) {
    // Thumb size is cells x page / N, rounded with halves going down and at least 1. Its offset is
    // cells x first entry / (N - 1), limited so that the thumb stays on the track. For 1000 parts
    // the last page starts at 984: 13.79 rounds to 14 and is cut to 13. With 50 lines the page is
    // 41 rows and the track 39 cells: 39 x 959 / 999 = 37.44 gives 37.
    const struct {
        const char* name;
        int lines;
        int parts;
        std::vector<int> keys;
        std::string track;
    } cases[] = {
        {"N 64: 3.5 goes down", 25, 64, {}, "###..........."},
        {"N 100: 2.24", 25, 100, {}, "##............"},
        {"N 1000: 0.224 raised to 1", 25, 1000, {}, "#............."},
        {"N 100, last page: 11.88", 25, 100, {KEY_END}, "............##"},
        {"N 1000, last page: 13.79 clamped", 25, 1000, {KEY_END}, ".............#"},
        {"50 rows, 1000 parts, last page: S 2, Q 37", 50, 1000, {KEY_END}, repeat('.', 37) + "##"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        free_nc_part_list();
        free_part_catalogue();
        configure("LINES=" + std::to_string(c.lines) + "\r\n");
        load_parts(numbered("P", c.parts, 4));
        open_list();
        type(c.keys);
        type({KEY_ESC});
        EXPECT_EQ(select_part(), OUTCOME_GO_ON);
        EXPECT_EQ(track(), c.track);
    }
}

TEST_F(ScreensTest, scroll_thumb_in_the_middle_of_100_parts) {
    load_parts(numbered("P", 100));
    open_list();
    type({KEY_PGDN, KEY_PGDN});  // highlight on the bottom row
    // The highlight is on entry 15, the bottom row, so each Down scrolls the list by one. After 50
    // of them entry 50 is on top and entry 65 is highlighted.
    for (int i = 0; i < 50; ++i) test_host_type_key(KEY_DOWN, 1);
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().rows[0], "P050");
    EXPECT_EQ(track(), ".......##.....");  // 14 x 50 / 99 = 7.07
}

TEST_F(ScreensTest, nothing_matching_shows_one_text_and_a_full_thumb) {
    load_parts(numbered("P", 40));
    open_list();
    type({'X', KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    ListView v = view();
    EXPECT_EQ(v.rows[0], "(NONE MATCHING)");
    for (size_t i = 1; i < v.rows.size(); ++i) EXPECT_EQ(v.rows[i], "") << i;
    for (int c = 31; c <= 46; ++c) EXPECT_EQ(test_host_attr(c, 8), NORMAL);
    // With no entries the size formula would divide by zero, so the expected thumb is the whole
    // track.
    EXPECT_EQ(track(), "##############");
}

TEST_F(ScreensTest, scroll_cells_keep_the_fourth_background_bit) {
    configure("BACKGROUND=9\r\n");
    load_parts(numbered("P", 40));
    open_list();
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    // 9 is binary 1001. Scroll cells take all four bits and give 0x97, on the thumb at row 8 and
    // on the track at row 20; text keeps 001 and gives 0x17.
    EXPECT_EQ(test_host_attr(48, 8), 0x97);
    EXPECT_EQ(test_host_attr(48, 20), 0x97);
    EXPECT_EQ(test_host_attr(31, 7), 0x17);  // text takes the low three bits
}

TEST_F(ScreensTest, highlight_covers_only_the_name_and_blank_rows_are_repainted) {
    load_parts({"A1234", "B1", "B2", "C"});
    open_list();
    type({KEY_DOWN, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    // Four parts put the first list row at 12. A1234 covers columns 31 to 35, and the rest of its
    // row must stay in the normal colours.
    for (int c = 31; c <= 35; ++c) EXPECT_EQ(test_host_attr(c, 12), HIGHLIGHT) << c;
    for (int c = 36; c <= 46; ++c) EXPECT_EQ(test_host_attr(c, 12), NORMAL) << c;

    // A narrower run blanks the rows below it with the saved blank row.
    type({'B', KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().rows, (std::vector<std::string>{"B1", "B2", "", ""}));
    // A cell is the attribute in the high byte and the character in the low one, so a blank in
    // normal colours is 0x1720. Row 14 held B2 before the list was narrowed, so both text and
    // colours must have been repainted.
    for (int c = 31; c <= 46; ++c) EXPECT_EQ(test_host_cell(c, 14), NORMAL << 8 | ' ') << c;
}

TEST_F(ScreensTest, part_screen_guards) {
    configure("SOUND=1\r\n");
    load_parts({"A"});
    open_list();
    // The limit is tried from both sides: 61 is the first length refused, while the w 61 case of
    // the geometry table passes with a name of 60.
    widest_part_name = 61;
    test_host_clear_tones();
    EXPECT_EQ(exit_code_of([] { select_part(); }), 0);
    EXPECT_EQ(logged("FATAL"), std::vector<std::string>{"Part name too long. (>60)"});
    EXPECT_EQ(heard_cues(), "F");

    // The width check would stop the call again, so the width is put back before the empty list is
    // tried.
    widest_part_name = 15;
    free_nc_part_list();
    test_host_clear_tones();
    EXPECT_EQ(exit_code_of([] { select_part(); }), 1);
    // The log now holds both fatal lines, so the last one is compared.
    EXPECT_EQ(logged("FATAL").back(), "No Parts in list");
    EXPECT_EQ(heard_cues(), "F");
}

// ------------------------------------------------------------------ search and navigation

const std::vector<std::string> FIVE = {"A100", "A200", "A210", "B100", "b200"};

TEST_F(ScreensTest, search_and_navigation_table) {
    const std::vector<std::string> forty = numbered("N", 40);
    const std::vector<std::string> five = numbered("N", 5);
    const struct {
        const char* name;
        // The lists are passed by pointer, so FIVE and the two locals must outlive the table.
        const std::vector<std::string>* list;
        // While searching, Down, PgDn or Enter highlights the first entry without scrolling. PgDn
        // then goes to the bottom row, and after that moves by 15, one less than the page: from
        // N000 to N015, then cut at N024 for the last of 40. PgUp mirrors this through N009 and
        // N000, and one more PgUp returns to searching.
        std::vector<int> keys;
        const char* field;
        const char* first_row;  // the entry on list row 0
        // The value is a row on the page, not an index in the list: N039 after End is on row 15,
        // with N024 on row 0.
        int highlight;
    } cases[] = {
        {"a narrows to the A run", &FIVE, {'a'}, "A", "A100", -1},
        {"a then 2", &FIVE, {'a', '2'}, "A2", "A200", -1},
        {"a 2 1", &FIVE, {'a', '2', '1'}, "A21", "A210", -1},
        {"Backspace widens again", &FIVE, {'a', '2', '1', KEY_BACKSPACE}, "A2", "A200", -1},
        {"X after that matches nothing", &FIVE, {'a', '2', '1', KEY_BACKSPACE, 'x'}, "A2X", "(NONE MATCHING)", -1},
        {"B never matches lower-case b", &FIVE, {'B'}, "B", "B100", -1},
        {"Backspace on an empty field", &FIVE, {KEY_BACKSPACE}, "", "A100", -1},
        {"End on 40", &forty, {KEY_END}, "", "N024", 15},
        {"End PgUp", &forty, {KEY_END, KEY_PGUP}, "", "N024", 0},
        {"End PgUp PgUp", &forty, {KEY_END, KEY_PGUP, KEY_PGUP}, "", "N009", 0},
        {"End PgUp x3", &forty, {KEY_END, KEY_PGUP, KEY_PGUP, KEY_PGUP}, "", "N000", 0},
        {"End PgUp x4: searching", &forty, {KEY_END, KEY_PGUP, KEY_PGUP, KEY_PGUP, KEY_PGUP}, "", "N000", -1},
        {"PgDn", &forty, {KEY_PGDN}, "", "N000", 0},
        {"PgDn x2", &forty, {KEY_PGDN, KEY_PGDN}, "", "N000", 15},
        {"PgDn x3", &forty, {KEY_PGDN, KEY_PGDN, KEY_PGDN}, "", "N015", 15},
        {"PgDn x4: the last entry", &forty, {KEY_PGDN, KEY_PGDN, KEY_PGDN, KEY_PGDN}, "", "N024", 15},
        {"PgDn x5 does nothing more", &forty, {KEY_PGDN, KEY_PGDN, KEY_PGDN, KEY_PGDN, KEY_PGDN}, "", "N024", 15},
        {"5 entries: PgDn from row 0", &five, {KEY_PGDN, KEY_PGDN}, "", "N000", 4},
        {"5 entries: End", &five, {KEY_END}, "", "N000", 4},
        {"5 entries: Down on the last", &five, {KEY_END, KEY_DOWN}, "", "N000", 4},
        {"Down on the bottom row scrolls", &forty, {KEY_PGDN, KEY_PGDN, KEY_DOWN}, "", "N001", 15},
        {"Up inside the page", &forty, {KEY_PGDN, KEY_PGDN, KEY_DOWN, KEY_UP}, "", "N001", 14},
        {"Up on row 0 scrolls back", &forty, {KEY_PGDN, KEY_PGDN, KEY_DOWN, KEY_PGUP, KEY_UP}, "", "N000", 0},
        {"Up on the first entry: searching", &forty, {KEY_DOWN, KEY_UP}, "", "N000", -1},
        {"Up while searching does nothing", &forty, {KEY_UP}, "", "N000", -1},
        {"Home from a scrolled entry", &forty, {KEY_END, KEY_HOME}, "", "N000", 0},
        {"Home on the first entry", &forty, {KEY_DOWN, KEY_HOME}, "", "N000", -1},
        {"Enter highlights the first entry", &FIVE, {'b', KEY_ENTER}, "B", "B100", 0},
        {"typing while browsing", &forty, {KEY_END, 'n'}, "N", "N000", -1},
        {"Backspace while browsing", &forty, {'n', KEY_END, KEY_BACKSPACE}, "", "N000", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        free_nc_part_list();
        free_part_catalogue();
        load_parts(*c.list);
        open_list();
        type(c.keys);
        type({KEY_ESC});
        EXPECT_EQ(select_part(), OUTCOME_GO_ON);
        // An empty queue shows that the screen read up to the Esc, so no earlier key ended the
        // visit.
        EXPECT_EQ(test_host_script_left(), 0u);
        ListView v = view();
        EXPECT_EQ(v.field, c.field);
        EXPECT_EQ(v.rows[0], c.first_row);
        EXPECT_EQ(v.highlight, c.highlight);
        // The cursor stands in the field exactly while searching.
        EXPECT_EQ(v.cursor_visible, c.highlight == -1);
    }
}

TEST_F(ScreensTest, narrowing_shows_the_whole_run_and_drops_a_name_that_ends) {
    load_parts({"A2", "A20", "A21", "B"});
    open_list();
    type({'a', '2', KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().rows, (std::vector<std::string>{"A2", "A20", "A21", ""}));
    // A new visit starts with an empty field, so the whole text is typed again. A2 drops out
    // because it has no third character to match the 0.
    type({'a', '2', '0', KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().rows, (std::vector<std::string>{"A20", "", "", ""}));
    // The cursor stands after the typed text.
    EXPECT_TRUE(view().cursor_visible);
    EXPECT_EQ(pc_video.cursor_x + 1, part_screen.x0 + 1 + 3);
}

TEST_F(ScreensTest, typed_text_stops_at_the_widest_part_name) {
    load_parts({"ABCDEFGHIJKLMNO"});
    open_list();
    // 17 letters are typed into a field for 15, so the last two must be ignored without disturbing
    // the match.
    test_host_type_text("abcdefghijklmnopq");
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().field, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(view().rows[0], "ABCDEFGHIJKLMNO");
}

TEST_F(ScreensTest, keys_that_do_nothing_when_nothing_matches) {
    load_parts(FIVE);
    open_list();
    type({'x', KEY_ENTER, KEY_UP, KEY_PGUP, KEY_HOME, KEY_DOWN, KEY_PGDN, KEY_END, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    ListView v = view();
    EXPECT_EQ(v.rows[0], "(NONE MATCHING)");
    EXPECT_EQ(v.highlight, -1);
    EXPECT_TRUE(v.cursor_visible);
}

TEST_F(ScreensTest, second_enter_chooses_the_highlighted_part) {
    load_parts(FIVE);
    open_list();
    // The first Enter highlights A210, the single match, and the second one chooses it.
    type({'a', '2', '1', KEY_ENTER, KEY_ENTER});
    // Cleared first, so that the pointer checked below was set by this visit.
    selected_part = nullptr;
    select_part();
    ASSERT_NE(selected_part, nullptr);
    // The chosen record keeps its mask in front of the name, here F for all four NCs.
    EXPECT_STREQ(selected_part, "F:A210");
    EXPECT_EQ(test_host_script_left(), 0u);
}

// ------------------------------------------------------------------ idle duties

TEST_F(ScreensTest, selection_time_out) {
    load_parts(FIVE);
    open_list();
    // A key starts the 120 seconds afresh; so does the end of an editor run.
    configure("EDITOR=ed\r\n");
    int64_t start = test_host_now_ms();
    // 100 s is less than the limit, so the visit is still open when the key comes, and the next
    // 100 s pass only because that key restarted the count.
    test_host_wait_ms(100000);
    type({'a'});
    test_host_wait_ms(100000);
    test_host_on_editor([](const EditorRun&) { test_host_advance_ms(50000); });
    type({KEY_PREFIX, KEY_F5});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_EQ(view().field, "A");
    int64_t took = test_host_now_ms() - start;
    // The editor starts at 200 s and ends at 250 s, so the visit ends at 370 s. Counting from the
    // F5 key instead would end it at 320 s and fail here.
    EXPECT_GE(took, 100000 + 100000 + 50000 + 120000);
    EXPECT_LT(took, 100000 + 100000 + 50000 + 121000);

    // No key at all: 120 seconds after entry.
    start = test_host_now_ms();
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_GE(test_host_now_ms() - start, 119000);
    EXPECT_LT(test_host_now_ms() - start, 121000);

    // A limit of 0 means leaving at once, not waiting without a limit.
    configure("SELECTTIMEOUT=0\r\n");
    start = test_host_now_ms();
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_LT(test_host_now_ms() - start, 100);
}

TEST_F(ScreensTest, a_calendar_step_moves_the_clock_but_not_the_selection_time_out) {
    load_parts(FIVE);
    open_list();
    auto second_of_day = [] {
        TimeRecord t{};
        get_clock(&t);
        return t.hour * 3600 + t.minute * 60 + t.second;
    };
    // Back and forward an hour, forward a day: 30 s after entry, as NTP or a
    // manual `date` would step the clock under the station.
    for (int step : {-3600, 3600, 86400}) {
        SCOPED_TRACE(step);
        const int64_t start = test_host_now_ms();
        int before = 0, after = 0;
        std::string shown, expected;
        // The samples lie 2 s before and 2 s after the step, so the time of day must differ by 4 s
        // plus the step.
        test_host_at(start + 28000, [&] { before = second_of_day(); });
        test_host_at(start + 30000, [step] { test_host_step_calendar(step); });
        test_host_at(start + 32000, [&] {
            after = second_of_day();
            int hour = 0;
            const char* suffix = twelve_hour(after / 3600, &hour);
            char text[16];
            std::snprintf(text, sizeof text, "%2d:%02d %s", hour, after / 60 % 60, suffix);
            expected = text;
            const std::string row = test_host_row(24, 67, 79);
            // The row reads like " 10:15:58 am ", so characters 1 to 5 are hour and minute and 10
            // to 11 the suffix. Seconds are left out of the comparison.
            shown = row.substr(1, 5) + " " + row.substr(10, 2);
        });
        EXPECT_EQ(select_part(), OUTCOME_GO_ON);
        EXPECT_GE(test_host_now_ms() - start, 119000);
        EXPECT_LT(test_host_now_ms() - start, 121000);
        // The time of day and the frame's clock did follow the step.
        EXPECT_EQ(((after - before - 4 - step) % 86400 + 86400) % 86400, 0);
        EXPECT_EQ(shown, expected);
    }
}

TEST_F(ScreensTest, restart_trigger_in_the_part_screen) {
    load_parts(FIVE);
    open_list();
    // Created 10 s after entry: seen at the check 30 s after entry.
    int64_t entry = test_host_now_ms();
    // RESTARTDELAY is 30 by default. The look on entry finds nothing, and the file then waits 20 s
    // for the next one.
    test_host_at(entry + 10000, [] { write_file("restart.tmp", "x"); });
    EXPECT_EQ(select_part(), OUTCOME_RESTART);
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_STREQ(rebuild_notice, RESTART_REBUILD_NOTICE);
    EXPECT_GE(test_host_now_ms() - entry, 30000);
    EXPECT_LT(test_host_now_ms() - entry, 31000);

    // RESTARTDELAY 0: every pass looks.
    configure("RESTARTDELAY=0\r\n");
    entry = test_host_now_ms();
    test_host_at(entry + 1234, [] { write_file("restart.tmp", "x"); });
    EXPECT_EQ(select_part(), OUTCOME_RESTART);
    EXPECT_LT(test_host_now_ms() - entry, 1234 + 10);
}

TEST_F(ScreensTest, restart_trigger_at_the_first_nc_menu_pass) {
    // No key is queued, so the call can come back only because its very first pass finds the file.
    write_file("restart.tmp", "");
    EXPECT_EQ(select_nc(), OUTCOME_RESTART);
    EXPECT_FALSE(file_exists("restart.tmp"));
}

TEST_F(ScreensTest, restart_trigger_link_is_removed_and_its_target_kept) {
    write_file("elsewhere.txt", "keep me");
    // The trigger may be a link to an ordinary file. Removing it must take away the link itself,
    // not the file it points to.
    ASSERT_EQ(symlink("elsewhere.txt", "restart.tmp"), 0);
    EXPECT_EQ(select_nc(), OUTCOME_RESTART);
    EXPECT_FALSE(file_exists("restart.tmp"));
    EXPECT_EQ(read_file("elsewhere.txt"), "keep me");

    // A directory or a pipe of that name is no trigger (the pipe would hang the open).
    reset_station_state();
    configure("");
    ASSERT_EQ(mkdir("restart.tmp", 0755), 0);
    EXPECT_EQ(restart_trigger_found(), 0);
    // The name is cleared after each kind, as the next one is made under the same name.
    rmdir("restart.tmp");
    ASSERT_EQ(mkfifo("restart.tmp", 0644), 0);
    EXPECT_EQ(restart_trigger_found(), 0);
    unlink("restart.tmp");
    // A link whose target does not exist is no trigger either.
    ASSERT_EQ(symlink("missing.txt", "restart.tmp"), 0);
    EXPECT_EQ(restart_trigger_found(), 0);
}

TEST_F(ScreensTest, clock_follows_the_time_and_the_cursor_returns_to_the_field) {
    test_host_set_time(2026, 3, 2, 10, 15, 58);
    load_parts(FIVE);
    open_list();
    std::string clock_before, clock_after;
    int cursor_col = 0, cursor_row = 0;
    type({'a', 'b'});
    test_host_script([&] { clock_before = test_host_row(24, 67, 79); });
    test_host_wait_ms(2500);
    test_host_script([&] {
        clock_after = test_host_row(24, 67, 79);
        cursor_col = pc_video.cursor_x + 1;
        cursor_row = pc_video.cursor_y + 1;
    });
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    // 2.5 s after 10:15:58 is half a second past the full minute, so seconds and minute both have
    // to change.
    EXPECT_EQ(clock_before, " 10:15:58 am ");
    EXPECT_EQ(clock_after, " 10:16:00 am ");
    EXPECT_EQ(cursor_col, 31 + 2);
    // The first of the five list rows is 12, and the field lies two rows above it, on row 10.
    // Painting the clock on row 24 must not leave the cursor down there.
    EXPECT_EQ(cursor_row, 12 - 2 - 1 + 1);
}

TEST_F(ScreensTest, idle_pass_pauses_keydelay_and_never_a_negative_one) {
    configure("KEYDELAY=9\r\n");
    EXPECT_EQ(idle_pause_ms(), 9);
    configure("KEYDELAY=0\r\n");
    EXPECT_EQ(idle_pause_ms(), 0);
    configure("KEYDELAY=-1\r\n");
    EXPECT_EQ(idle_pause_ms(), 0);
    // With KEYDELAY -1 a key is still taken at once, not after a minute's pause.
    load_parts(FIVE);
    open_list();
    int64_t start = test_host_now_ms();
    type({KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_LT(test_host_now_ms() - start, 1000);
}

// ------------------------------------------------------------------ maintenance keys

TEST_F(ScreensTest, prefix_rule_in_the_part_screen) {
    const struct {
        const char* name;
        std::vector<int> keys;  // Esc is typed after them
        // For a restart or quit the visit ends before an Esc would be read. It is therefore queued
        // just for OUTCOME_GO_ON, as a key left over would fail the check of the queue.
        int16_t outcome;
        const char* field;
    } cases[] = {
        {"prefix F4 quits", {KEY_PREFIX, KEY_F4}, OUTCOME_QUIT, ""},
        {"prefix F1 restarts", {KEY_PREFIX, KEY_F1}, OUTCOME_RESTART, ""},
        {"prefix twice, then F1", {KEY_PREFIX, KEY_PREFIX, KEY_F1}, OUTCOME_RESTART, ""},
        {"a key between cancels and is typed", {KEY_PREFIX, 'a', KEY_F4}, OUTCOME_GO_ON, "A"},
        {"a cursor key between cancels", {KEY_PREFIX, KEY_DOWN, KEY_F1}, OUTCOME_GO_ON, ""},
        {"F1 alone does nothing", {KEY_F1, KEY_F4}, OUTCOME_GO_ON, ""},
        {"prefix then F3 with nothing highlighted", {KEY_PREFIX, KEY_F3, KEY_F4}, OUTCOME_GO_ON, ""},
    };
    load_parts(FIVE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_list();
        type(c.keys);
        if (c.outcome == OUTCOME_GO_ON) type({KEY_ESC});
        EXPECT_EQ(select_part(), c.outcome);
        EXPECT_EQ(test_host_script_left(), 0u);
        EXPECT_EQ(view().field, c.field);
    }
    EXPECT_TRUE(test_host_editor_runs().empty());
    // F1 restarts without touching the catalogue; deleting it belongs to F2.
    EXPECT_TRUE(file_exists("parts.ini"));
}

TEST_F(ScreensTest, prefix_flag_lives_for_one_visit) {
    load_parts(FIVE);
    open_list();
    type({KEY_PREFIX, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    // If the prefix from the first visit were still in force, this F4 would quit instead of being
    // ignored.
    type({KEY_F4, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
}

TEST_F(ScreensTest, prefix_rule_in_the_nc_menu) {
    load_parts(FIVE);
    configure("EDITOR=ed\r\n");
    // F3 is not offered in the menu and clears the flag: the F1 after it does nothing.
    type({KEY_PREFIX, KEY_F3, KEY_F1, KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_TRUE(test_host_editor_runs().empty());
    type({KEY_PREFIX, KEY_F1});
    EXPECT_EQ(select_nc(), OUTCOME_RESTART);
}

TEST_F(ScreensTest, rebuild_key_deletes_the_catalogue_only_when_rebuild_allows) {
    load_parts(FIVE);
    open_list();
    configure("REBUILD=0\r\n");
    // The refused F2 still uses up the prefix, so the F4 after it does nothing and Esc ends the
    // visit.
    type({KEY_PREFIX, KEY_F2, KEY_F4, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    EXPECT_TRUE(file_exists("parts.ini"));

    configure("");
    const char* notice = rebuild_notice;
    type({KEY_PREFIX, KEY_F2});
    EXPECT_EQ(select_nc(), OUTCOME_RESTART);
    EXPECT_FALSE(file_exists("parts.ini"));
    // Both sides are char pointers, so this compares addresses: the F2 key must leave the notice
    // pointing where it did.
    EXPECT_EQ(rebuild_notice, notice);
}

TEST_F(ScreensTest, configuration_edit) {
    load_parts(FIVE);
    open_list();
    // EDITOR empty: the command text is a blank and the file; EDITENABLE does not apply.
    configure("EDITENABLE=0\r\n");
    test_host_on_editor([](const EditorRun&) { test_host_push_key_now('Z'); });
    // F5 runs the editor in spite of EDITENABLE=0. Down then highlights an entry so that F3 has
    // something to edit, and F3 is the one refused: a single editor run is counted below.
    type({KEY_PREFIX, KEY_F5, KEY_DOWN, KEY_PREFIX, KEY_F3, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    ASSERT_EQ(test_host_editor_runs().size(), 1u);
    EXPECT_EQ(test_host_editor_runs()[0].editor, "");
    EXPECT_EQ(test_host_editor_runs()[0].file, "veldar.ini");
    // Two blanks follow "calling": one belongs to the message, the other separates the empty
    // editor name from the file.
    EXPECT_EQ(logged("STATUS"), std::vector<std::string>{"Edit: calling  veldar.ini"});
    // The key typed while the editor ran is gone.
    EXPECT_EQ(view().field, "");
}

TEST_F(ScreensTest, part_program_edit) {
    load_parts(FIVE);
    open_list();
    configure("EDITOR=edit /s\r\n");
    // The b narrows the list to B100 and Down highlights it. It was the fourth name loaded, so its
    // path is prog\p3.nc.
    type({'b', KEY_DOWN, KEY_PREFIX, KEY_F3, KEY_ESC});
    EXPECT_EQ(select_part(), OUTCOME_GO_ON);
    ASSERT_EQ(test_host_editor_runs().size(), 1u);
    EXPECT_EQ(test_host_editor_runs()[0].editor, "edit /s");
    EXPECT_EQ(test_host_editor_runs()[0].file, "prog/p3.nc");  // as a host path
    EXPECT_EQ(logged("STATUS"), std::vector<std::string>{"Edit: calling edit /s prog\\p3.nc"});
    EXPECT_STREQ(selected_part, "F:B100");
    // The screen keeps its state and repaints the list.
    EXPECT_EQ(view().field, "B");
    EXPECT_EQ(view().highlight, 0);
}

TEST_F(ScreensTest, part_program_edit_failures) {
    const std::string record = ":F:A100\r\nprog\\a.nc\r\n";
    const struct {
        const char* name;
        // In the first case the records differ from F:A100 in the name, in the mask and in the
        // case of the mask, so the match must be exact. In the second, the comment line is passed
        // over and the end of the file is met where the path should be.
        const char* parts_ini;  // null: no parts.ini
        const char* editor;
        const char* warning;
        int16_t outcome;
    } cases[] = {
        {"record missing", ":F:A200\r\nx.nc\r\n:7:A100\r\ny.nc\r\n:f:A100\r\nz.nc\r\n", "ed", "Part not found in list: A100", OUTCOME_GO_ON},
        {"record is the last line", ":F:A100\r\n# end\r\n", "ed", "Unexpected EOF on read of parts.ini", OUTCOME_GO_ON},
        {"record followed by a record", ":F:A100\r\n:F:A200\r\nb.nc\r\n", "ed", "Format error in parts.ini at F:A100", OUTCOME_GO_ON},
        {"catalogue missing", nullptr, "ed", "Couldn't open part list. (parts.ini)", OUTCOME_RESTART},
        {"path over 63 characters", ":F:A100\r\nprog\\0123456789012345678901234567890123456789012345678901234567.nc\r\n", "ed",
         "Program path too long in parts.ini for A100", OUTCOME_GO_ON},
        {"command over 63 characters", record.c_str(), "editor-with-a-very-long-name --and --many --options --set",
         "Edit command too long (>63): prog\\a.nc", OUTCOME_GO_ON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        free_nc_part_list();
        free_part_catalogue();
        std::remove("log.txt");
        configure(std::string("SOUND=1\r\nEDITOR=") + c.editor + "\r\n");
        load_parts({"A100", "A200"});
        open_list();
        // The list in memory stays as loaded and only the file on disk changes. The edit reads the
        // path from parts.ini when F3 is pressed, which is why these cases can differ from what
        // the screen shows.
        if (c.parts_ini) write_file("parts.ini", c.parts_ini);
        else std::remove("parts.ini");
        // Set to a known value, so that the check below can tell a notice changed by a restart
        // from one left alone.
        rebuild_notice = STARTUP_REBUILD_NOTICE;
        test_host_clear_tones();
        type({KEY_DOWN, KEY_PREFIX, KEY_F3});
        if (c.outcome == OUTCOME_GO_ON) type({KEY_ESC});
        EXPECT_EQ(select_part(), c.outcome);
        EXPECT_EQ(logged("WARNING"), std::vector<std::string>{c.warning});
        EXPECT_EQ(heard_cues(), "W");
        EXPECT_TRUE(test_host_editor_runs().empty());
        EXPECT_STREQ(rebuild_notice, c.outcome == OUTCOME_RESTART ? TRANSFER_REBUILD_NOTICE : STARTUP_REBUILD_NOTICE);
        // After a refused edit the entry stays highlighted, so the operator can go on from there.
        // A restart leaves the screen, and its state is not compared.
        if (c.outcome == OUTCOME_GO_ON) {
            EXPECT_EQ(view().highlight, 0);
        }
    }
}

TEST_F(ScreensTest, long_configuration_edit_command_is_refused) {
    configure("EDITOR=" + repeat('e', 53) + "\r\n");  // 53 + 1 + 10 = 64 characters
    // The refused edit keeps the menu running, so a fresh prefix and F4 are needed to leave it.
    type({KEY_PREFIX, KEY_F5, KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_TRUE(test_host_editor_runs().empty());
    EXPECT_EQ(logged("WARNING"), std::vector<std::string>{"Edit command too long (>63): veldar.ini"});

    configure("EDITOR=" + repeat('e', 52) + "\r\n");  // exactly 63 fits
    type({KEY_PREFIX, KEY_F5, KEY_PREFIX, KEY_F4});
    EXPECT_EQ(select_nc(), OUTCOME_QUIT);
    EXPECT_EQ(test_host_editor_runs().size(), 1u);
}

}  // namespace
