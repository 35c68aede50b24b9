// The terminal bridge: shows the emulated PC's video memory through ncurses
// and turns what the terminal sends into PC keyboard (character, scan code)
// pairs. The key decoder, the glyph and colour mapping and the cell diff are
// plain functions so that they can be checked without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pc/pc.h"

// ---------------------------------------------------------------- keys

// What one step of the decoder made of the front of the input.
enum class KeyDecodeStatus {
    key,        // a key: consumed bytes give key
    skip,       // consumed bytes are no key (unknown sequence, stray byte)
    need_more,  // the bytes so far may be the start of a sequence: wait
};

struct KeyDecodeStep {
    KeyDecodeStatus status;
    int consumed;
    PcKey key;
};

// Decodes the key at the front of bytes[0..n). utf8: the terminal sends
// UTF-8 for characters beyond ASCII. timed_out: no more bytes came within
// the escape time, so a lone Esc is the Esc key and a broken sequence is
// dropped. n must be at least 1.
KeyDecodeStep decode_terminal_key(const uint8_t* bytes, size_t n, bool utf8, bool timed_out);

// Decodes as many keys as the bytes hold; *used (if given) is how many bytes
// were taken (the rest waits for more input).
std::vector<PcKey> decode_terminal_keys(const uint8_t* bytes, size_t n, bool utf8, bool timed_out,
                                        size_t* used = nullptr);

// An Esc with nothing after it within this time is the Esc key.
constexpr int64_t ESCAPE_WAIT_US = 25000;

// ---------------------------------------------------------------- picture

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

// ---------------------------------------------------------------- the bridge

// Takes the terminal (ncurses, wide characters). 1 on success, 0 with
// *reason set when standard input and output are no terminal ncurses can use.
int terminal_open(const char** reason);
// The same on any pair of streams with a given terminal type (null: $TERM),
// so the bridge can be driven through a pty.
int terminal_open_streams(FILE* in, FILE* out, const char* term_type, const char** reason);
bool terminal_is_open();
// Gives the terminal back as it was found. Safe to call more than once.
void terminal_close();
// Shows pc_video; without force at most once per TERMINAL_FRAME_US.
void terminal_present(bool force);
constexpr int64_t TERMINAL_FRAME_US = 30000;
// Moves what the terminal has sent into the keyboard buffer.
void terminal_poll_input();
// The terminal went away (its input ended): time to end the process.
bool terminal_input_lost();
// The descriptor that turns readable when keys come, or -1.
int terminal_input_fd();
// When pending input (a lone Esc) must be decided, or INT64_MAX.
int64_t terminal_input_deadline_us();
// A resize may have happened (called from the SIGWINCH handler's wake).
void terminal_note_resize();
// For an editor run: hand the terminal over, then take it back and repaint.
void terminal_suspend();
void terminal_resume();
// The monotonic clock for frame pacing and the Esc wait (microseconds);
// null restores the real one.
void terminal_use_clock(int64_t (*now_us)());
// Async-signal-safe last resort: puts the saved terminal modes back.
void terminal_emergency_restore();
