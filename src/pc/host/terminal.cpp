// The terminal bridge: the PC's screen and keyboard on an ncurses terminal.
#include "pc/host/terminal.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif

#include <curses.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pc/cp437.h"
#include "pc/host/host_clock.h"

// ================================================================ key decoder

namespace {

// PC scan codes of the keys the terminal can send.
constexpr uint8_t SCAN_ESC = 0x01, SCAN_BACKSPACE = 0x0E, SCAN_TAB = 0x0F, SCAN_ENTER = 0x1C,
                  SCAN_F1 = 0x3B, SCAN_F11 = 0x85, SCAN_F12 = 0x86, SCAN_HOME = 0x47,
                  SCAN_UP = 0x48, SCAN_PGUP = 0x49, SCAN_LEFT = 0x4B, SCAN_RIGHT = 0x4D,
                  SCAN_END = 0x4F, SCAN_DOWN = 0x50, SCAN_PGDN = 0x51, SCAN_INSERT = 0x52,
                  SCAN_DELETE = 0x53;
// Shifted, Ctrl and Alt function keys F1 to F10 have scan codes of their own.
constexpr uint8_t SCAN_SHIFT_F1 = 0x54, SCAN_CTRL_F1 = 0x5E, SCAN_ALT_F1 = 0x68;

// Scan code of the key that types an ASCII character, 0 for none.
struct ScanRow {
    const char* plain;
    const char* shifted;
    uint8_t first;
};
constexpr ScanRow SCAN_ROWS[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

uint8_t scan_of_char(uint8_t c) {
    if (c == ' ') return 0x39;
    for (const ScanRow& r : SCAN_ROWS) {
        const char* p = std::strchr(r.plain, c);
        if (p && c) return uint8_t(r.first + (p - r.plain));
        p = std::strchr(r.shifted, c);
        if (p && c) return uint8_t(r.first + (p - r.shifted));
    }
    return 0;
}

PcKey extended(uint8_t scan) { return {0, scan}; }

KeyDecodeStep make_key(int consumed, PcKey k) { return {KeyDecodeStatus::key, consumed, k}; }
KeyDecodeStep make_skip(int consumed) { return {KeyDecodeStatus::skip, consumed, {0, 0}}; }
KeyDecodeStep make_wait() { return {KeyDecodeStatus::need_more, 0, {0, 0}}; }

// A single byte that is not the start of a sequence.
KeyDecodeStep decode_plain(uint8_t b) {
    switch (b) {
        case 0: return make_skip(1);
        case 8:
        case 127: return make_key(1, {8, SCAN_BACKSPACE});
        case 9: return make_key(1, {9, SCAN_TAB});
        case 10: return make_key(1, {10, SCAN_ENTER});  // Ctrl+Enter
        case 13: return make_key(1, {13, SCAN_ENTER});
        case 28: return make_key(1, {28, 0x2B});  // Ctrl+backslash
        case 29: return make_key(1, {29, 0x1B});  // Ctrl+]
        case 30: return make_key(1, {30, 0x07});  // Ctrl+^
        case 31: return make_key(1, {31, 0x0C});  // Ctrl+_
        default: break;
    }
    if (b < 27) return make_key(1, {b, scan_of_char(uint8_t('a' + b - 1))});  // Ctrl+letter
    return make_key(1, {b, scan_of_char(b)});
}

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
enum Modifier { MOD_NONE, MOD_SHIFT, MOD_ALT, MOD_CTRL };
Modifier modifier_of(int param) {
    if (param < 2) return MOD_NONE;
    int bits = param - 1;
    if (bits & 4) return MOD_CTRL;
    if (bits & 2) return MOD_ALT;
    if (bits & 1) return MOD_SHIFT;
    return MOD_NONE;
}

// Function key 1..12 with a modifier.
PcKey function_key(int n, Modifier m) {
    if (n >= 1 && n <= 10) {
        switch (m) {
            case MOD_SHIFT: return extended(uint8_t(SCAN_SHIFT_F1 + n - 1));
            case MOD_CTRL: return extended(uint8_t(SCAN_CTRL_F1 + n - 1));
            case MOD_ALT: return extended(uint8_t(SCAN_ALT_F1 + n - 1));
            default: return extended(uint8_t(SCAN_F1 + n - 1));
        }
    }
    // F11 and F12 with modifiers are not keys the station knows; keep them F11/F12.
    return extended(n == 11 ? SCAN_F11 : SCAN_F12);
}

// Cursor-block key with Ctrl has its own scan code on the PC.
PcKey cursor_key(uint8_t scan, Modifier m) {
    if (m == MOD_CTRL) {
        switch (scan) {
            case SCAN_HOME: return extended(0x77);
            case SCAN_END: return extended(0x75);
            case SCAN_PGUP: return extended(0x84);
            case SCAN_PGDN: return extended(0x76);
            case SCAN_LEFT: return extended(0x73);
            case SCAN_RIGHT: return extended(0x74);
            case SCAN_UP: return extended(0x8D);
            case SCAN_DOWN: return extended(0x91);
            default: break;
        }
    }
    return extended(scan);
}

// The key named by a CSI or SS3 final byte (no '~'), or scan 0.
PcKey key_of_final(uint8_t final_byte, Modifier m) {
    switch (final_byte) {
        case 'A': return cursor_key(SCAN_UP, m);
        case 'B': return cursor_key(SCAN_DOWN, m);
        case 'C': return cursor_key(SCAN_RIGHT, m);
        case 'D': return cursor_key(SCAN_LEFT, m);
        case 'H': return cursor_key(SCAN_HOME, m);
        case 'F': return cursor_key(SCAN_END, m);
        case 'P': return function_key(1, m);
        case 'Q': return function_key(2, m);
        case 'R': return function_key(3, m);
        case 'S': return function_key(4, m);
        case 'Z': return extended(SCAN_TAB);  // Shift+Tab
        default: return {0, 0};
    }
}

// ESC [ n ~ forms (xterm, vt220, linux console, rxvt, tmux).
PcKey key_of_tilde(int n, Modifier m) {
    switch (n) {
        case 1:
        case 7: return cursor_key(SCAN_HOME, m);
        case 2: return extended(SCAN_INSERT);
        case 3: return extended(SCAN_DELETE);
        case 4:
        case 8: return cursor_key(SCAN_END, m);
        case 5: return cursor_key(SCAN_PGUP, m);
        case 6: return cursor_key(SCAN_PGDN, m);
        case 11: case 12: case 13: case 14: case 15: return function_key(n - 10, m);
        case 17: case 18: case 19: case 20: case 21: return function_key(n - 11, m);
        case 23: case 24: return function_key(n - 12, m);
        default: return {0, 0};
    }
}

// Sequences never grow this long; a longer one is noise.
constexpr size_t MAX_SEQUENCE = 32;

// ESC [ ... : parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
KeyDecodeStep decode_csi(const uint8_t* s, size_t n, bool timed_out) {
    if (n < 3) return timed_out ? make_skip(int(n)) : make_wait();
    if (s[2] == '[') {  // linux console: ESC [ [ A .. E are F1 .. F5
        if (n < 4) return timed_out ? make_skip(int(n)) : make_wait();
        if (s[3] >= 'A' && s[3] <= 'E') return make_key(4, function_key(s[3] - 'A' + 1, MOD_NONE));
        return make_skip(s[3] >= 0x40 && s[3] <= 0x7E ? 4 : 3);
    }
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    bool private_marker = false, intermediate = false;
    size_t i = 2;
    for (; i < n; ++i) {
        uint8_t c = s[i];
        if (c >= '0' && c <= '9') {
            if (count < 4 && params[count] < 10000) params[count] = params[count] * 10 + (c - '0');
        } else if (c == ';') {
            ++count;
        } else if (c >= 0x3C && c <= 0x3F) {
            private_marker = true;
        } else if (c >= 0x20 && c <= 0x2F) {
            intermediate = true;
        } else if (c >= 0x40 && c <= 0x7E) {
            break;
        } else {
            // A control byte inside the sequence: it was broken off; the byte
            // is looked at again as input of its own.
            return make_skip(int(i));
        }
        if (i + 1 >= MAX_SEQUENCE) return make_skip(int(i + 1));
    }
    if (i >= n) return timed_out ? make_skip(int(n)) : make_wait();
    int consumed = int(i + 1);
    uint8_t final_byte = s[i];
    if (private_marker || intermediate) return make_skip(consumed);
    Modifier m = modifier_of(params[1]);
    PcKey k = final_byte == '~' ? key_of_tilde(params[0], m) : key_of_final(final_byte, m);
    if (k.scan == 0) return make_skip(consumed);
    return make_key(consumed, k);
}

// ESC O x: cursor keys in application mode, F1 to F4 (vt100, xterm, tmux),
// the keypad in application mode.
KeyDecodeStep decode_ss3(const uint8_t* s, size_t n, bool timed_out) {
    size_t i = 2;
    int mod = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9' && i < 6) mod = mod * 10 + (s[i++] - '0');
    if (i >= n) return timed_out ? make_skip(int(n)) : make_wait();
    uint8_t c = s[i];
    int consumed = int(i + 1);
    if (c == 'M') return make_key(consumed, {13, SCAN_ENTER});  // keypad Enter
    // Keypad in application mode: j * k + m - n . o / p..y 0..9 X =
    static const char keypad[] = "*+,-./0123456789";
    if (c >= 'j' && c <= 'y') {
        uint8_t ch = uint8_t(keypad[c - 'j']);
        return make_key(consumed, {ch, scan_of_char(ch)});
    }
    if (c == 'X') return make_key(consumed, {'=', scan_of_char('=')});
    PcKey k = key_of_final(c, modifier_of(mod));
    if (k.scan == 0) return make_skip(c >= 0x40 && c <= 0x7E ? consumed : int(i));
    return make_key(consumed, k);
}

KeyDecodeStep decode_escape(const uint8_t* s, size_t n, bool timed_out) {
    if (n < 2) return timed_out ? make_key(1, {27, SCAN_ESC}) : make_wait();
    uint8_t b = s[1];
    if (b == '[') return decode_csi(s, n, timed_out);
    if (b == 'O') return decode_ss3(s, n, timed_out);
    if (b >= 'a' && b <= 'z') return make_key(2, extended(scan_of_char(b)));  // Alt+letter
    if (b >= 'A' && b <= 'Z') return make_key(2, extended(scan_of_char(uint8_t(b | 0x20))));
    if (b > ' ' && b < 0x7F) return make_skip(2);  // Alt with another key: none the PC station uses
    // Esc followed by a control byte (another Esc, Enter...): the Esc stands
    // alone and the next byte is a key of its own.
    return make_key(1, {27, SCAN_ESC});
}

// A character beyond ASCII in UTF-8: the code page 437 byte that shows it.
KeyDecodeStep decode_utf8(const uint8_t* s, size_t n, bool timed_out) {
    uint8_t b = s[0];
    int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (b >= 0xF8) len = 0;
    if (len == 0) return make_skip(1);
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) {
        if (size_t(i) >= n) return timed_out ? make_skip(i) : make_wait();
        if ((s[i] & 0xC0) != 0x80) return make_skip(i);
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    int byte = cp437_from_unicode(cp);
    if (byte < 0x80) return make_skip(len);  // the PC has no such glyph, or an overlong form
    return make_key(len, {uint8_t(byte), 0});
}

}  // namespace

KeyDecodeStep decode_terminal_key(const uint8_t* bytes, size_t n, bool utf8, bool timed_out) {
    if (n == 0) return make_wait();
    uint8_t b = bytes[0];
    if (b == 27) return decode_escape(bytes, n, timed_out);
    if (b < 0x80) return decode_plain(b);
    if (utf8) return decode_utf8(bytes, n, timed_out);
    // A single-byte locale: the character the locale gives this byte.
    wint_t wc = btowc(b);
    int byte = wc == WEOF ? -1 : cp437_from_unicode(char32_t(wc));
    if (byte < 0x80) return make_skip(1);
    return make_key(1, {uint8_t(byte), 0});
}

std::vector<PcKey> decode_terminal_keys(const uint8_t* bytes, size_t n, bool utf8, bool timed_out,
                                        size_t* used) {
    std::vector<PcKey> keys;
    size_t pos = 0;
    while (pos < n) {
        KeyDecodeStep step = decode_terminal_key(bytes + pos, n - pos, utf8, timed_out);
        if (step.status == KeyDecodeStatus::need_more) break;
        if (step.status == KeyDecodeStatus::key) keys.push_back(step.key);
        pos += size_t(step.consumed > 0 ? step.consumed : 1);
    }
    if (used) *used = pos;
    return keys;
}

// ================================================================ picture

int pc_to_ansi_colour(int pc) {
    // Blue is bit 0 on the PC and bit 2 in ANSI; red the other way round.
    return (pc & 0x0A) | ((pc & 1) << 2) | ((pc & 4) >> 2);
}

CellStyle attribute_style(uint8_t attr, int colours) {
    CellStyle s{};
    int fg = attr & 0x0F;
    int bg = (attr >> 4) & 0x07;
    s.blink = (attr & 0x80) != 0;
    if (colours >= 16) {
        s.blank = fg == bg;
        s.fg = pc_to_ansi_colour(fg);
        s.bg = pc_to_ansi_colour(bg);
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
        int pair_fg = s.blank ? (s.bg == 7 ? 0 : 7) : s.fg;
        s.pair = 1 + s.bg * 8 + pair_fg;
    } else {
        s.blank = fg == bg;
        s.bold = fg >= 8;
        s.fg = pc_to_ansi_colour(fg);
        s.bg = pc_to_ansi_colour(bg);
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

// ================================================================ the bridge

namespace {

struct TerminalState {
    bool open = false;
    bool suspended = false;
    SCREEN* screen = nullptr;
    FILE* out = nullptr;
    int in_fd = -1;
    int out_fd = -1;
    bool utf8 = false;
    int colours = 0;
    termios saved_modes{};
    bool have_saved_modes = false;

    // The last picture drawn; valid says whether the terminal shows it.
    uint16_t shown[PC_MAX_ROWS][PC_COLUMNS]{};
    bool shown_valid = false;
    int shown_rows = 0;
    uint32_t shown_generation = 0;  // pc_video.generation when the picture was last compared
    int shown_cursor_x = -1, shown_cursor_y = -1, shown_cursor_shape = -1;
    bool notice_shown = false;
    int64_t last_draw_us = 0;

    // Bytes read but not yet decoded (an unfinished sequence).
    uint8_t input[256]{};
    size_t input_len = 0;
    int64_t input_pending_since = 0;  // 0: nothing pending
};
TerminalState tty;

volatile sig_atomic_t resize_pending = 0;
bool input_lost = false;

// Restore strings taken from the terminal description at open, for the
// async-signal-safe last resort.
char emergency_text[128];
size_t emergency_len = 0;

int64_t (*monotonic_us)() = host_monotonic_us;

bool locale_can_show(char32_t cp) {
    if (wcwidth(wchar_t(cp)) != 1) return false;
    char buf[MB_LEN_MAX];
    mbstate_t st{};
    return wcrtomb(buf, wchar_t(cp), &st) != size_t(-1);
}

void add_emergency(const char* cap) {
    char* s = tigetstr(const_cast<char*>(cap));
    if (!s || s == reinterpret_cast<char*>(-1)) return;
    size_t n = std::strlen(s);
    if (emergency_len + n >= sizeof emergency_text) return;
    std::memcpy(emergency_text + emergency_len, s, n);
    emergency_len += n;
}

void init_colours() {
    tty.colours = 0;
    if (!has_colors() || start_color() != OK) return;
    if (COLORS >= 16 && COLOR_PAIRS >= colour_pairs_needed(16))
        tty.colours = 16;
    else if (COLORS >= 8 && COLOR_PAIRS >= colour_pairs_needed(8))
        tty.colours = 8;
    else
        return;
    int fgs = tty.colours == 16 ? 16 : 8;
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < fgs; ++fg) {
            int pair = 1 + bg * fgs + fg;
            if (pair < COLOR_PAIRS) init_pair(short(pair), short(fg), short(bg));
        }
}

void update_size() {
    resize_pending = 0;
    winsize ws{};
    if (ioctl(tty.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        resize_term(ws.ws_row, ws.ws_col);
    tty.shown_valid = false;
}

void draw_notice(int rows_in_use) {
    erase();
    char line1[96], line2[96];
    std::snprintf(line1, sizeof line1, "VELDAR needs a terminal of at least %d x %d characters.", PC_COLUMNS,
                  rows_in_use);
    std::snprintf(line2, sizeof line2, "This one is %d x %d: please enlarge the window.", COLS, LINES);
    const char* lines[] = {line1, line2, "The station keeps running meanwhile."};
    int top = LINES / 2 - 1;
    if (top < 0) top = 0;
    for (int i = 0; i < 3 && top + i < LINES; ++i) {
        int len = int(std::strlen(lines[i]));
        int x = COLS > len ? (COLS - len) / 2 : 0;
        mvaddnstr(top + i, x, lines[i], COLS - x);
    }
    curs_set(0);
    tty.shown_cursor_shape = -1;
    refresh();
}

void draw_cell(int row, int col, uint16_t cell) {
    CellStyle st = attribute_style(uint8_t(cell >> 8), tty.colours);
    attr_t attrs = A_NORMAL;
    if (st.bold) attrs |= A_BOLD;
    if (st.blink) attrs |= A_BLINK;
    if (st.reverse) attrs |= A_REVERSE;
    Glyph g = st.blank ? Glyph{Glyph::unicode, U' '} : cell_glyph(uint8_t(cell & 0xFF), tty.utf8, locale_can_show);
    if (g.kind == Glyph::line_drawing) {
        chtype ch = NCURSES_ACS(int(g.code)) | attrs | COLOR_PAIR(st.pair);
        mvaddch(row, col, ch);
        return;
    }
    wchar_t wch[2] = {wchar_t(g.code), 0};
    cchar_t cc;
    setcchar(&cc, wch, attrs, short(st.pair), nullptr);
    // The screen's last cell reports ERR (the cursor cannot move past it)
    // but the character is drawn.
    mvadd_wch(row, col, &cc);
}

}  // namespace

int terminal_open(const char** reason) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        if (reason) *reason = "standard input and output must be a terminal";
        return 0;
    }
    return terminal_open_streams(stdin, stdout, nullptr, reason);
}

int terminal_open_streams(FILE* in, FILE* out, const char* term_type, const char** reason) {
    static char why[160];
    if (tty.open) return 1;
    input_lost = false;
    tty.in_fd = fileno(in);
    tty.out_fd = fileno(out);
    tty.out = out;
    tty.have_saved_modes = tcgetattr(tty.in_fd, &tty.saved_modes) == 0;
    const char* codeset = nl_langinfo(CODESET);
    tty.utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    tty.screen = newterm(term_type, out, in);
    if (!tty.screen) {
        const char* t = term_type ? term_type : getenv("TERM");
        std::snprintf(why, sizeof why, "the terminal type \"%s\" is not known", t ? t : "");
        if (reason) *reason = why;
        return 0;
    }
    set_term(tty.screen);
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);  // keys are decoded from the raw bytes
    intrflush(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    init_colours();
    emergency_len = 0;
    add_emergency("sgr0");
    add_emergency("cnorm");
    add_emergency("rmcup");
    tty.open = true;
    tty.suspended = false;
    tty.shown_valid = false;
    tty.input_len = 0;
    tty.input_pending_since = 0;
    update_size();
    return 1;
}

bool terminal_is_open() { return tty.open; }

void terminal_close() {
    if (!tty.open) return;
    if (!tty.suspended) {
        curs_set(1);
        endwin();
    }
    delscreen(tty.screen);
    tty.screen = nullptr;
    tty.open = false;
    if (tty.have_saved_modes) tcsetattr(tty.in_fd, TCSANOW, &tty.saved_modes);
    std::fflush(tty.out);
}

void terminal_emergency_restore() {
    if (tty.have_saved_modes) tcsetattr(tty.in_fd, TCSANOW, &tty.saved_modes);
    if (emergency_len) {
        ssize_t w = write(tty.out_fd, emergency_text, emergency_len);
        (void)w;
    }
    ssize_t w = write(tty.out_fd, "\r\n", 2);
    (void)w;
}

void terminal_note_resize() { resize_pending = 1; }

void terminal_present(bool force) {
    if (!tty.open || tty.suspended) return;
    int64_t now = monotonic_us();
    if (!force && now - tty.last_draw_us < TERMINAL_FRAME_US) return;
    tty.last_draw_us = now;
    if (resize_pending) update_size();

    int rows = pc_video.rows > 0 && pc_video.rows <= PC_MAX_ROWS ? pc_video.rows : 25;
    if (!terminal_fits(COLS, LINES, rows)) {
        if (!tty.notice_shown || !tty.shown_valid || tty.shown_rows != rows) draw_notice(rows);
        tty.notice_shown = true;
        tty.shown_valid = true;
        tty.shown_rows = rows;
        return;
    }
    if (tty.notice_shown || tty.shown_rows != rows) {
        tty.shown_valid = false;
        tty.notice_shown = false;
    }
    bool changed = false;
    if (!tty.shown_valid) {
        erase();
        changed = true;
    }
    // Nothing was written since the last comparison: skip the full scan.
    if (!tty.shown_valid || pc_video.generation != tty.shown_generation) {
        std::vector<CellChange> cells =
            changed_cells(tty.shown_valid ? tty.shown : nullptr, pc_video.cells, rows);
        for (const CellChange& c : cells) {
            draw_cell(c.row, c.col, c.cell);
            tty.shown[c.row][c.col] = c.cell;
            changed = true;
        }
        tty.shown_generation = pc_video.generation;
    }
    tty.shown_valid = true;
    tty.shown_rows = rows;

    int shape = pc_video.cursor_shape ? 1 : 0;
    if (shape != tty.shown_cursor_shape) {
        curs_set(shape);
        tty.shown_cursor_shape = shape;
        changed = true;
    }
    int cx = pc_video.cursor_x, cy = pc_video.cursor_y;
    if (cx < 0) cx = 0;
    if (cx >= PC_COLUMNS) cx = PC_COLUMNS - 1;
    if (cy < 0) cy = 0;
    if (cy >= rows) cy = rows - 1;
    if (cx != tty.shown_cursor_x || cy != tty.shown_cursor_y || changed) {
        move(cy, cx);
        tty.shown_cursor_x = cx;
        tty.shown_cursor_y = cy;
        changed = true;
    }
    if (changed) refresh();
}

int terminal_input_fd() { return tty.open && !tty.suspended ? tty.in_fd : -1; }

int64_t terminal_input_deadline_us() {
    return tty.input_pending_since ? tty.input_pending_since + ESCAPE_WAIT_US : INT64_MAX;
}

bool terminal_input_lost() { return input_lost; }

namespace {

// Turns the bytes read so far into keys, leaving an unfinished sequence.
void decode_input(bool timed_out, int64_t now) {
    size_t pos = 0;
    while (pos < tty.input_len) {
        KeyDecodeStep step = decode_terminal_key(tty.input + pos, tty.input_len - pos, tty.utf8, timed_out);
        if (step.status == KeyDecodeStatus::need_more) break;
        if (step.status == KeyDecodeStatus::key) pc_key_push(step.key.ch, step.key.scan);
        pos += size_t(step.consumed > 0 ? step.consumed : 1);
    }
    if (pos > 0) {
        std::memmove(tty.input, tty.input + pos, tty.input_len - pos);
        tty.input_len -= pos;
        tty.input_pending_since = 0;
    }
    if (tty.input_len > 0 && !tty.input_pending_since) tty.input_pending_since = now;
}

}  // namespace

void terminal_poll_input() {
    if (!tty.open || tty.suspended) return;
    int64_t now = monotonic_us();
    // An Esc that has waited long enough stands alone, whatever comes next.
    if (tty.input_pending_since && now - tty.input_pending_since >= ESCAPE_WAIT_US) decode_input(true, now);
    pollfd p{tty.in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        size_t room = sizeof tty.input - tty.input_len;
        ssize_t got = room ? read(tty.in_fd, tty.input + tty.input_len, room) : 0;
        if (got > 0)
            tty.input_len += size_t(got);
        else if (room && (got == 0 || (errno != EINTR && errno != EAGAIN)))
            input_lost = true;  // end of input: the terminal is gone
    }
    if (tty.input_len) decode_input(false, now);
}

void terminal_suspend() {
    if (!tty.open || tty.suspended) return;
    def_prog_mode();
    endwin();
    std::fflush(tty.out);
    tty.suspended = true;
}

void terminal_resume() {
    if (!tty.open || !tty.suspended) return;
    tty.suspended = false;
    reset_prog_mode();
    update_size();
    clearok(curscr, TRUE);
    tty.shown_valid = false;
    tty.shown_cursor_shape = -1;
    tty.shown_cursor_x = tty.shown_cursor_y = -1;
    tty.input_len = 0;
    tty.input_pending_since = 0;
    terminal_present(true);
}

void terminal_use_clock(int64_t (*now_us)()) { monotonic_us = now_us ? now_us : host_monotonic_us; }
