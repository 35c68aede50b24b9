// The screen frame every screen works inside, and the frame's clock.
#include "screens/frame.h"

#include "config/settings.h"
#include "console/keys.h"
#include "station/station.h"

namespace {

constexpr unsigned char TOP_LEFT = 218, TOP_RIGHT = 191, HORIZONTAL = 196, VERTICAL = 179;
constexpr unsigned char LEFT_T = 195, RIGHT_T = 180, BOTTOM_LEFT = 192, BOTTOM_RIGHT = 217;

constexpr const char* TITLE_TEXT = "Program Transfer Station";
constexpr const char* LICENCE_TEXT = "Licensed for use in this workshop only.";

// A border row: first character, 78 lines, and the last unless it is 0.
void border_row(unsigned char first, unsigned char last) {
    char row[81];
    int n = 0;
    row[n++] = char(first);
    for (int i = 0; i < 78; ++i) row[n++] = char(HORIZONTAL);
    if (last) row[n++] = char(last);
    row[n] = 0;
    put_text("%s", row);
}

}  // namespace

int16_t draw_frame() {
    const int lines = settings.lines;
    set_text_mode(lines == 50 ? 64 : 3);
    set_text_colour(settings.foreground);
    set_text_background(settings.background);
    const uint16_t corner =
        uint16_t(((settings.background & 15) << 4 | (settings.foreground & 15)) << 8 | BOTTOM_RIGHT);
    set_window(1, 1, 80, int16_t(lines));

    // Each row is exactly 80 characters without a line end: the wrap after
    // column 80 moves the output to the next row.
    border_row(TOP_LEFT, TOP_RIGHT);
    put_text("%c VELDAR v%01d.%01d%65s %c", VERTICAL, VERSION_MAJOR, VERSION_MINOR, TITLE_TEXT, VERTICAL);
    border_row(LEFT_T, RIGHT_T);
    for (int row = 0; row < lines - 5; ++row) put_text("%c%78s%c", VERTICAL, "", VERTICAL);
    put_text("%c %-77s%c", VERTICAL, LICENCE_TEXT, VERTICAL);
    // 79 characters only: writing the last cell would scroll the screen.
    border_row(BOTTOM_LEFT, 0);
    restore_cells(80, int16_t(lines), 80, int16_t(lines), &corner);
    return 1;
}

int16_t show_clock(const TimeRecord* time) {
    set_window(67, int16_t(settings.lines - 1), 79, int16_t(settings.lines - 1));
    int hour;
    const char* suffix = twelve_hour(time->hour, &hour);
    // 25 characters in a 13-column window: the first 13 blanks fill the row,
    // the wrap scrolls it blank, and the rest lands in the same row.
    put_text("              %2d:%02d:%02d %s", hour, time->minute, time->second, suffix);
    return 1;
}
