// The picture: cells to what the terminal is sent, and what of it changed.
#include "pc/host/terminal_picture.h"

#include "pc/cp437.h"

// Translates PC video memory for a terminal and works out what to send when it changes.
// attribute_style and cell_glyph each turn one half of a cell into what the terminal understands
// and keep no state. update_picture compares the video memory with the caller's ShownPicture and
// writes the result back into that record at once. Updates must therefore be carried out in turn
// and none dropped, or the record no longer matches the terminal; clearing valid makes the next
// call redraw.
int pc_to_ansi_colour(int pc) {
    // Blue is bit 0 on the PC and bit 2 in ANSI; red the other way round.
    return (pc & 0x0A) | ((pc & 1) << 2) | ((pc & 4) >> 2);
}

// Attribute 0x1E is colour 14 on 1. With 16 colours that becomes 11 on 4 and pair 1 + 4 * 16 + 11
// = 76; with 8 it becomes bold 3 on 4 and pair 1 + 4 * 8 + 3 = 36.
CellStyle attribute_style(uint8_t attr, int colours) {
    CellStyle s{};
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;
    s.blink = (attr & 0x80) != 0;
    if (colours >= 16) {
        s.blank = fg == bg;
        s.fg = pc_to_ansi_colour(fg);
        s.bg = pc_to_ansi_colour(bg);
        // A blank cell shows only its background, so its pair takes a foreground that differs from
        // it: 7, or 0 on background 7. s.fg still holds the cell's own colour.
        int pair_fg = s.blank ? (s.bg == 7 ? 0 : 7) : s.fg;
        s.pair = 1 + s.bg * 16 + pair_fg;
    } else if (colours >= 8) {
        // Bright colours become bold. Every pair but the last one exists
        // (xterm offers 64 pairs, pair 0 included), so bright white on light
        // grey, the one combination left, is drawn blank.
        s.bold = fg >= 8;
        s.blank = fg == bg || (fg == 15 && bg == 7);
        s.fg = pc_to_ansi_colour(fg & 7);
        s.bg = pc_to_ansi_colour(bg);
        // Blank cells on light grey use foreground 0, pair 57. Their own 7 would give 1 + 7 * 8 +
        // 7 = 64, one past the last pair, 63.
        int pair_fg = s.blank ? (s.bg == 7 ? 0 : 7) : s.fg;
        s.pair = 1 + s.bg * 8 + pair_fg;
    } else {
        s.blank = fg == bg;
        s.bold = fg >= 8;
        s.fg = pc_to_ansi_colour(fg);
        s.bg = pc_to_ansi_colour(bg);
        // Compared without the brightness bit, which bold already carries: 0x78 gives 7 > 0 and is
        // reversed, where 7 > 8 would leave it plain.
        s.reverse = bg > (fg & 7);  // highlighted text swaps fore- and background
        s.pair = 0;
    }
    return s;
}

int colour_pairs_needed(int colours) { return colours >= 16 ? 1 + 8 * 16 : colours >= 8 ? 8 * 8 : 0; }

namespace {

// Box, block and symbol glyphs as letters of the VT100 line-drawing set;
// double lines fall back to single ones.
char line_drawing_letter(uint8_t ch) {
    switch (ch) {
        case 179: case 186: return 'x';                       // │ ║
        case 180: case 181: case 182: case 185: return 'u';   // ┤ ╡ ╢ ╣
        case 183: case 184: case 187: case 191: return 'k';   // ╖ ╕ ╗ ┐
        case 188: case 189: case 190: case 217: return 'j';   // ╝ ╜ ╛ ┘
        case 192: case 200: case 211: case 212: return 'm';   // └ ╚ ╙ ╘
        case 193: case 202: case 207: case 208: return 'v';   // ┴ ╩ ╧ ╨
        case 194: case 203: case 209: case 210: return 'w';   // ┬ ╦ ╤ ╥
        case 195: case 198: case 199: case 204: return 't';   // ├ ╞ ╟ ╠
        case 196: case 205: return 'q';                       // ─ ═
        case 197: case 206: case 215: case 216: return 'n';   // ┼ ╬ ╫ ╪
        case 201: case 213: case 214: case 218: return 'l';   // ╔ ╒ ╓ ┌
        case 176: case 177: case 178: return 'a';             // ░ ▒ ▓
        case 219: case 220: case 221: case 222: case 223: return '0';  // █ ▄ ▌ ▐ ▀
        case 4: return '`';                                   // ♦
        case 7: case 249: case 250: case 254: return '~';     // • ∙ · ■
        case 16: case 26: return '+';                         // ► →
        case 17: case 27: return ',';                         // ◄ ←
        case 24: case 30: return '-';                         // ↑ ▲
        case 25: case 31: return '.';                         // ↓ ▼
        case 156: return '}';                                 // £
        case 227: return '{';                                 // π
        case 241: return 'g';                                 // ±
        case 242: return 'z';                                 // ≥
        case 243: return 'y';                                 // ≤
        case 248: return 'f';                                 // °
        default: return 0;
    }
}

}  // namespace

Glyph cell_glyph(uint8_t ch, bool utf8, bool (*can_show)(char32_t)) {
    if (ch == 0 || ch == 255) return {Glyph::unicode, U' '};
    char32_t cp = cp437_unicode[ch];
    if (ch >= 0x20 && ch < 0x7F) return {Glyph::unicode, cp};
    if (utf8 && (!can_show || can_show(cp))) return {Glyph::unicode, cp};
    // Only the number 0 means no letter; the '0' of the solid blocks is character 48 and passes.
    if (char letter = line_drawing_letter(ch)) return {Glyph::line_drawing, char32_t(letter)};
    if (!utf8 && can_show && can_show(cp)) return {Glyph::unicode, cp};
    return {Glyph::unicode, U'?'};
}

std::vector<CellChange> changed_cells(const uint16_t (*prev)[PC_COLUMNS], const uint16_t (*cur)[PC_COLUMNS],
                                      int rows) {
    std::vector<CellChange> out;
    if (rows > PC_MAX_ROWS) rows = PC_MAX_ROWS;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < PC_COLUMNS; ++c)
            if (!prev || prev[r][c] != cur[r][c]) out.push_back({int16_t(r), int16_t(c), cur[r][c]});
    return out;
}

bool terminal_fits(int term_cols, int term_rows, int rows_in_use) {
    return term_cols >= PC_COLUMNS && term_rows >= rows_in_use;
}

PictureUpdate update_picture(ShownPicture* shown, const PcVideo& video, int term_cols, int term_rows) {
    PictureUpdate u{};
    u.cursor_shape = -1;
    // A row count out of range counts as 25, so rows is at least 1 and rows - 1 below is a real
    // row.
    int rows = video.rows > 0 && video.rows <= PC_MAX_ROWS ? video.rows : 25;
    u.rows = rows;
    if (!terminal_fits(term_cols, term_rows, rows)) {
        // The notice is sent when it first applies, then again only if the row count changes or
        // valid was cleared. refresh stays false on this path, so notice has to be looked at by
        // itself.
        if (!shown->notice || !shown->valid || shown->rows != rows) {
            u.notice = true;
            // The notice hides the cursor; -1 matches neither shape, so the next picture sends the
            // shape again.
            shown->cursor_shape = -1;
        }
        shown->notice = true;
        shown->valid = true;
        shown->rows = rows;
        return u;
    }
    // After a notice or a change of rows, shown->cells no longer describes the terminal, so it is
    // erased and every visible cell is sent.
    if (shown->notice || shown->rows != rows) {
        shown->valid = false;
        shown->notice = false;
    }
    bool changed = false;
    if (!shown->valid) {
        u.erase = true;
        changed = true;
    }
    // Nothing was written since the last comparison: skip the full scan.
    if (!shown->valid || video.generation != shown->generation) {
        u.cells = changed_cells(shown->valid ? shown->cells : nullptr, video.cells, rows);
        for (const CellChange& c : u.cells) shown->cells[c.row][c.col] = c.cell;
        if (!u.cells.empty()) changed = true;
        shown->generation = video.generation;
    }
    shown->valid = true;
    shown->rows = rows;

    int shape = video.cursor_shape ? 1 : 0;
    if (shape != shown->cursor_shape) {
        u.cursor_shape = shape;
        shown->cursor_shape = shape;
        changed = true;
    }
    int cx = video.cursor_x, cy = video.cursor_y;
    if (cx < 0) cx = 0;
    if (cx >= PC_COLUMNS) cx = PC_COLUMNS - 1;
    if (cy < 0) cy = 0;
    if (cy >= rows) cy = rows - 1;
    // Sending cells moves the terminal's own cursor, so it is put back after any change, even when
    // its place is the same.
    if (cx != shown->cursor_x || cy != shown->cursor_y || changed) {
        u.move_cursor = true;
        u.cursor_x = shown->cursor_x = cx;
        u.cursor_y = shown->cursor_y = cy;
        changed = true;
    }
    u.refresh = changed;
    return u;
}
