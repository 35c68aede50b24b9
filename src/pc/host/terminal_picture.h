// The picture: video memory's cells become what the terminal is sent
// (glyphs, colour pairs, attributes), and the picture last sent tells which
// cells and which cursor changes are still to send. Plain functions and
// records, checked without a terminal; the ncurses bridge carries them out.
#pragma once

#include <cstdint>
#include <vector>

#include "pc/pc.h"

// Colours as the terminal numbers them (ANSI order: red is 1, blue is 4).
struct CellStyle {
    int fg;        // 0..15, or 0..7 with bold when the terminal has 8 colours
    int bg;        // 0..7
    bool bold;     // bright foreground drawn as bold (8 colours or none)
    bool blink;    // attribute bit 7
    bool reverse;  // no colours: a light background drawn as reverse video
    int pair;      // ncurses colour pair, 1 and up; 0 without colours
    bool blank;    // foreground equals background: the glyph cannot be seen
};

// PC colour number (blue is 1, red is 4) to the terminal's number.
int pc_to_ansi_colour(int pc);
// Attribute byte (blink << 7 | background << 4 | foreground) to a style for
// a terminal with this many colours: 16 (with enough pairs), 8, or 0.
CellStyle attribute_style(uint8_t attr, int colours);
// Colour pairs the renderer uses for that many colours.
int colour_pairs_needed(int colours);

// How a code page 437 byte reaches the terminal.
struct Glyph {
    enum Kind { unicode, line_drawing } kind;
    char32_t code;  // the code point, or the VT100 line-drawing letter ('q' for ─)
};
// utf8: the locale can show any Unicode character. Otherwise box and block
// characters use the terminal's line-drawing set and other non-ASCII
// glyphs whatever the locale can show (can_show), else '?'.
Glyph cell_glyph(uint8_t ch, bool utf8, bool (*can_show)(char32_t) = nullptr);

struct CellChange {
    int16_t row, col;
    uint16_t cell;
};
// Cells of the visible rows that differ from the last picture drawn;
// prev null means nothing is on the terminal yet, so every cell is sent.
std::vector<CellChange> changed_cells(const uint16_t (*prev)[PC_COLUMNS],
                                      const uint16_t (*cur)[PC_COLUMNS], int rows);

// Whether a terminal of this size shows the whole picture; while it does
// not, a notice asks for a larger window.
bool terminal_fits(int term_cols, int term_rows, int rows_in_use);

// What the terminal shows now.
struct ShownPicture {
    uint16_t cells[PC_MAX_ROWS][PC_COLUMNS];
    bool valid;            // the terminal shows cells (or the notice, with notice set)
    bool notice;           // the too-small notice stands in for the picture
    int rows;
    uint32_t generation;   // pc_video.generation when the cells were last compared
    int cursor_x, cursor_y, cursor_shape;  // -1: not known to be shown
};

// What to send to bring the terminal up to the video memory.
struct PictureUpdate {
    bool notice;   // draw the notice for rows rows (it hides the cursor) and nothing else
    int rows;
    bool erase;    // clear the terminal before the cells
    std::vector<CellChange> cells;
    int cursor_shape;  // 0 hidden, 1 shown; -1 unchanged
    bool move_cursor;
    int cursor_x, cursor_y;
    bool refresh;  // something is to be sent
};

// The update for video memory on a terminal of this size, with shown taken
// to be what the terminal will show after it.
PictureUpdate update_picture(ShownPicture* shown, const PcVideo& video, int term_cols, int term_rows);
