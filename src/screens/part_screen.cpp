// The part selection screen: checks on entry, the box with its label, field,
// list and scroll bar, and the list repaint that follows every key.
#include <cmath>
#include <cstring>

#include "catalogue/catalogue.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cues/cues.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "screens/frame.h"
#include "screens/screens.h"
#include "screens/screens_internal.h"
#include "station/station.h"

// Runs one visit to the screen on the single part_screen record. select_part resets it, works out
// the box from the list's size, paints the first view and then loops in idle_pass until that ends
// the visit. The typed length picks a run in levels, and top and highlight place the view on that
// run. repaint_part_list, the scroll bar and highlighted_part all read that same state, so a key
// handler has to leave it consistent before the next repaint.
PartScreen part_screen;

namespace {

constexpr char LABEL[] = "Part Number:";
constexpr char NONE_MATCHING[] = "(NONE MATCHING)";

void normal_colours() {
    set_text_colour(settings.foreground);
    set_text_background(settings.background);
}

void highlight_colours() {
    set_text_colour(settings.background);
    set_text_background(settings.foreground);
}

// Box rows are drawn in the work window, whose cell (1, 1) is screen (2, 4).
void move_to_screen(int16_t column, int16_t row) { move_cursor(int16_t(column - 1), int16_t(row - 3)); }

// A row of the box: left character, W times fill, then up to three closing characters.
void put_box_row(char left, char fill, const char* right) {
    char row[MAX_FIELD_WIDTH + 8];
    int n = 0;
    row[n++] = left;
    for (int16_t i = 0; i < part_screen.width && i < MAX_FIELD_WIDTH; ++i) row[n++] = fill;
    for (; *right; ++right) row[n++] = *right;
    row[n] = 0;
    put_text("%s", row);
}

void draw_box() {
    const PartScreen& s = part_screen;
    const char top_right[] = {char(191), 0};
    const char separator_right[] = {char(197), char(196), char(191), 0};
    const char bottom_right[] = {char(193), char(196), char(217), 0};

    move_to_screen(s.x0, s.y0);
    put_box_row(char(218), char(196), top_right);
    // The label's 12 characters end just before x0, so the field's left border, printed straight
    // after, lines up with the box.
    move_to_screen(int16_t(s.x0 - 12), int16_t(s.y0 + 1));
    put_text("%s", LABEL);
    const char field_right[] = {char(179), 0};
    put_box_row(char(179), ' ', field_right);
    move_to_screen(s.x0, int16_t(s.y0 + 2));
    put_box_row(char(195), char(196), separator_right);
    for (int16_t i = 0; i < s.rows; ++i) {
        char scroll = i == 0 ? char(30) : i == s.rows - 1 ? char(31) : char(176);
        const char list_right[] = {char(179), scroll, char(179), 0};
        move_to_screen(s.x0, int16_t(s.y0 + 3 + i));
        put_box_row(char(179), ' ', list_right);
    }
    move_to_screen(s.x0, int16_t(s.y0 + s.rows + 3));
    put_box_row(char(192), char(196), bottom_right);
}

// Puts back cells saved from the empty field, colours included, so a highlight covers only the
// name's own characters. Needs select_part to have filled blank_row first.
void blank_list_row(int16_t i) {
    const PartScreen& s = part_screen;
    int16_t row = int16_t(s.y0 + 3 + i);
    restore_cells(int16_t(s.x0 + 1), row, int16_t(s.x0 + s.width), row, s.blank_row);
}

void draw_scroll_bar() {
    const PartScreen& s = part_screen;
    // The arrows take the first and last list rows, leaving the thumb rows - 2.
    int16_t track = int16_t(s.rows - 2);
    if (track <= 0) return;
    int32_t matching = s.levels[s.level].last + 1;
    int16_t thumb;
    if (matching <= s.rows) {
        thumb = track;
    } else {
        // The thumb's share of the track is the visible share of the run: 16 rows, track 14, 40
        // matching gives 5.6, so 6.
        thumb = round_half_down(float(double(int32_t(track) * s.rows) / double(matching)));
        if (thumb < 1) thumb = 1;
    }
    int16_t position = 0;
    if (s.top != 0 && matching > 1) {
        position = round_half_down(float(double(int32_t(track) * s.top) / double(matching - 1)));
        // Rounding both values can overshoot: with that list scrolled to its end, top 24 gives
        // 8.6, so 9, and 6 + 9 passes 14; position becomes 8.
        if (thumb + position > track) position = int16_t(track - thumb);
    }
    uint16_t attribute = uint16_t(((settings.background & 15) << 4) | (settings.foreground & 15));
    int16_t column = int16_t(s.x0 + s.width + 2);
    for (int16_t j = 0; j < track; ++j) {
        uint16_t glyph = j >= position && j < position + thumb ? 219 : 176;
        uint16_t cell = uint16_t(attribute << 8 | glyph);
        int16_t row = int16_t(s.y0 + 4 + j);
        restore_cells(column, row, column, row, &cell);
    }
}

}  // namespace

// Rounds to the nearest whole number, an exact half going down: for 2.5 both ceilings are 3, so
// the floor 2 is taken; for 2.6 they are 4 and 3, giving 3.
int16_t round_half_down(float v) {
    double up = std::ceil(double(v) + 0.5);
    double ceiling = std::ceil(double(v));
    return int16_t(up == ceiling ? std::floor(double(v)) : ceiling);
}

void set_field_window() {
    const PartScreen& s = part_screen;
    set_window(int16_t(s.x0 + 1), int16_t(s.y0 + 1), int16_t(s.x0 + s.width), int16_t(s.y0 + 1));
}

void set_list_window() {
    const PartScreen& s = part_screen;
    // Reaches one row past the list, onto the bottom border. Line breaks are printed only between
    // entries, so the text stays above it.
    set_window(int16_t(s.x0 + 1), int16_t(s.y0 + 3), int16_t(s.x0 + s.width), int16_t(s.y0 + s.rows + 3));
}

const char* highlighted_part() {
    const PartScreen& s = part_screen;
    if (s.highlight < 0) return nullptr;
    // highlight counts screen rows, so top must be added to get the offset in the run.
    int16_t a = int16_t(s.top + s.highlight);
    const LevelRecord& run = s.levels[s.level];
    if (a < 0 || a > run.last) return nullptr;
    return run.first[a];
}

void repaint_part_list() {
    PartScreen& s = part_screen;
    const LevelRecord& run = s.levels[s.level];
    set_list_window();
    int16_t i = 0;
    if (run.last >= 0) {
        for (; s.top + i <= run.last && i < s.rows; ++i) {
            if (i == s.highlight) highlight_colours();
            else normal_colours();
            // Blanking must come before the name, and must not move the cursor, since names are
            // placed only by the line breaks between them.
            blank_list_row(i);
            if (i > 0) put_text("\r\n");
            put_text("%s", part_name_of(run.first[s.top + i]));
        }
    } else {
        blank_list_row(0);
        normal_colours();
        put_text("%s", NONE_MATCHING);
        // Row 0 holds the message, so the blanking below starts at row 1.
        i = 1;
    }
    for (; i < s.rows; ++i) blank_list_row(i);
    normal_colours();
    draw_scroll_bar();
    if (s.top == 0 && s.highlight == -1) {
        set_field_window();
        // With nothing highlighted the cursor stands behind the typed text: three characters put
        // it in column 4.
        move_cursor(int16_t(s.level + 1), 1);
        set_cursor_shape(2);
    } else {
        set_cursor_shape(0);
    }
}

int16_t select_part() {
    PartScreen& s = part_screen;
    IdleVisit visit{IDLE_PART_SCREEN, 0, false};
    std::memset(s.typed, 0, sizeof s.typed);
    s.level = 0;
    s.top = 0;
    s.highlight = -1;
    s.leave = false;

    set_window(2, 4, 79, int16_t(settings.lines - 2));
    clear_window();
    // With 60 as the limit, width is at most 61, the size of blank_row and levels.
    if (widest_part_name > 60) {
        log_event(FATAL, "Part name too long. (>60)");
        play_cue(CUE_FATAL);
        end_process(0);
    }
    // The extra column leaves room for the cursor behind a text as long as the widest name.
    s.width = int16_t(widest_part_name + 1);
    // Wide boxes sit further right to make room for the label: width 61 gives x0 14 and the label
    // at column 2, the work window's left edge.
    s.x0 = int16_t(s.width > 45 ? 44 - s.width / 2 : 38 - s.width / 2);
    int16_t n = nc_part_list.count;
    if (n < settings.lines - 9) {
        s.rows = n;
        s.y0 = int16_t(settings.lines / 2 - n / 2 - 1);
    } else {
        s.rows = int16_t(settings.lines - 9);
        s.y0 = 4;
    }
    // For a full list this is rows - 1, where Down begins to scroll. A shorter list ends before
    // it, so it never scrolls.
    s.page = int16_t(settings.lines - 10);

    draw_box();
    show_clock(&shared_time);
    last_shown_time = {shared_time.hour, shared_time.minute, shared_time.second};
    // Must follow draw_box and precede any typing, while the field is still blank.
    save_cells(int16_t(s.x0 + 1), int16_t(s.y0 + 1), int16_t(s.x0 + s.width), int16_t(s.y0 + 1), s.blank_row);
    // Level 0 is the whole list; each typed character adds a narrower run above it, and Backspace
    // returns to the one below.
    s.levels[0] = {nc_part_list.entries, int16_t(n - 1)};
    set_list_window();
    if (n <= 0 || !nc_part_list.entries) {
        log_event(FATAL, "No Parts in list");
        play_cue(CUE_FATAL);
        end_process(1);
    }
    for (int16_t i = 0; i < n && i < s.rows; ++i) {
        if (i > 0) put_text("\r\n");
        put_text("%s", part_name_of(nc_part_list.entries[i]));
    }
    draw_scroll_bar();
    set_field_window();
    set_cursor_shape(2);
    visit.check_time = now_seconds();
    last_activity_time = visit.check_time;
    flush_keys();

    int16_t outcome = OUTCOME_GO_ON;
    while (!idle_pass(&visit, &outcome)) {
    }
    // Ends the hold the NC menu placed on this NC's requests before entering here.
    request_operator_choosing(-1);
    return outcome;
}
