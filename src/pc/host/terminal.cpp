// The ncurses bridge: the PC's screen and keyboard on a real terminal. What
// to draw comes from the picture, the keys from the key decoder.
#include "pc/host/terminal.h"

#ifndef NCURSES_WIDECHAR
// Has to be set before curses.h is included: cchar_t, setcchar and mvadd_wch, which draw_cell
// uses, are declared only for the wide-character build.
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
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pc/host/host_clock.h"
#include "pc/host/terminal_keys.h"
#include "pc/host/terminal_picture.h"

namespace {

// There is one terminal per process. Input and drawing work only while it is open and not
// suspended; while suspended the screen object lives on, but curses has let go of the terminal.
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

    // What the terminal is taken to show, so that update_picture can report just the differences.
    // Whatever disturbs the screen behind its back (open, resize, resume) has to clear valid.
    ShownPicture shown{{}, false, false, 0, 0, -1, -1, -1};
    int64_t last_draw_us = 0;
    PendingInput input{};
};
TerminalState tty;

// The only state terminal_note_resize touches, so a signal handler may call it; the resizing
// itself waits for the next picture drawn.
volatile sig_atomic_t resize_pending = 0;
bool input_lost = false;

// Restore strings taken from the terminal description at open, for the
// async-signal-safe last resort.
char emergency_text[128];
size_t emergency_len = 0;

int64_t (*monotonic_us)() = host_monotonic_us;

// The picture is a grid, so a character must take exactly one column: wcwidth gives 2 for wide
// ones, 0 for combining ones and -1 for unprintable ones. It must also encode in the current
// locale.
bool locale_can_show(char32_t cp) {
    if (wcwidth(wchar_t(cp)) != 1) return false;
    char buf[MB_LEN_MAX];
    mbstate_t st{};
    return wcrtomb(buf, wchar_t(cp), &st) != size_t(-1);
}

// tigetstr returns null for a capability the terminal lacks and -1 for a name that is no string
// capability; both are skipped. A string that does not fit is left out whole, since half an escape
// sequence would garble the terminal.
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
            // Pair 0 is curses' own default, hence the 1. With 16 foregrounds, bg 1 and fg 14 give
            // 1 + 16 + 14 = 31. The pairs draw_cell gets from attribute_style must follow the same
            // numbering.
            int pair = 1 + bg * fgs + fg;
            if (pair < COLOR_PAIRS) init_pair(short(pair), short(fg), short(bg));
        }
}

void update_size() {
    // Cleared before the size is read: a resize arriving in between sets it again and is handled
    // at the next picture, where clearing it afterwards would lose it.
    resize_pending = 0;
    winsize ws{};
    if (ioctl(tty.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        resize_term(ws.ws_row, ws.ws_col);
    tty.shown.valid = false;
}

void draw_notice(int rows_in_use) {
    erase();
    char line1[96], line2[96];
    std::snprintf(line1, sizeof line1, "VELDAR needs a terminal of at least %d x %d characters.", PC_COLUMNS,
                  rows_in_use);
    std::snprintf(line2, sizeof line2, "This one is %d x %d: please enlarge the window.", COLS, LINES);
    const char* lines[] = {line1, line2, "The station keeps running meanwhile."};
    // Centres three lines: with LINES at 25 they take rows 11 to 13. On a very low window the loop
    // stops at the bottom edge.
    int top = LINES / 2 - 1;
    if (top < 0) top = 0;
    for (int i = 0; i < 3 && top + i < LINES; ++i) {
        int len = int(std::strlen(lines[i]));
        int x = COLS > len ? (COLS - len) / 2 : 0;
        mvaddnstr(top + i, x, lines[i], COLS - x);
    }
    curs_set(0);
    refresh();
}

// The high byte of a cell is its attribute, the low byte its character: 0x0741 is character 0x41
// with attribute 0x07.
void draw_cell(int row, int col, uint16_t cell) {
    CellStyle st = attribute_style(uint8_t(cell >> 8), tty.colours);
    attr_t attrs = A_NORMAL;
    if (st.bold) attrs |= A_BOLD;
    if (st.blink) attrs |= A_BLINK;
    if (st.reverse) attrs |= A_REVERSE;
    Glyph g = st.blank ? Glyph{Glyph::unicode, U' '} : cell_glyph(uint8_t(cell & 0xFF), tty.utf8, locale_can_show);
    if (g.kind == Glyph::line_drawing) {
        // Line-drawing glyphs go through the terminal's alternate character set, with g.code as
        // the index into curses' table.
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
    // Static because the caller keeps a pointer to it in reason; the next failed open overwrites
    // the text.
    static char why[160];
    if (tty.open) return 1;
    input_lost = false;
    tty.in_fd = fileno(in);
    tty.out_fd = fileno(out);
    tty.out = out;
    // Taken before curses and raw() change the modes. If it fails, as on a stream that is no
    // terminal, every later restore is skipped.
    tty.have_saved_modes = tcgetattr(tty.in_fd, &tty.saved_modes) == 0;
    // Tells the codeset of the current locale, so the program must have called setlocale before
    // opening.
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
    // A terminal that cannot place the cursor would show one line of the
    // frame and nothing of what follows.
    const char* cup = tigetstr(const_cast<char*>("cup"));
    if (!cup || cup == reinterpret_cast<char*>(-1)) {
        const char* t = term_type ? term_type : getenv("TERM");
        std::snprintf(why, sizeof why, "the terminal type \"%s\" cannot place the cursor", t ? t : "");
        if (reason) *reason = why;
        endwin();
        delscreen(tty.screen);
        tty.screen = nullptr;
        if (tty.have_saved_modes) tcsetattr(tty.in_fd, TCSANOW, &tty.saved_modes);
        return 0;
    }
    // Ctrl-C, Ctrl-Z and Ctrl-S now arrive as bytes for the key decoder instead of raising signals
    // or stopping output.
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);  // keys are decoded from the raw bytes
    intrflush(stdscr, FALSE);
    // Keys are read by the station between its steps, never by ncurses: a
    // refresh that looked for typed keys first would only ask the kernel
    // for nothing, several times a refresh.
    typeahead(-1);
    leaveok(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    init_colours();
    // Collected now because tigetstr is not safe in a signal handler. The order counts: attributes
    // off, cursor visible, then out of the full-screen mode.
    emergency_len = 0;
    add_emergency("sgr0");
    add_emergency("cnorm");
    add_emergency("rmcup");
    tty.open = true;
    tty.suspended = false;
    tty.shown.valid = false;
    tty.input.len = 0;
    tty.input.since_us = 0;
    update_size();
    return 1;
}

void terminal_close() {
    if (!tty.open) return;
    // A suspended terminal has already been through endwin.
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

// Uses only tcsetattr and write, which are async-signal-safe; curses and stdio calls must stay out
// of here.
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
    // A picture skipped here leaves last_draw_us and a pending resize as they are, so both are
    // dealt with by the next one that is due.
    if (!force && now - tty.last_draw_us < TERMINAL_FRAME_US) return;
    tty.last_draw_us = now;
    if (resize_pending) update_size();

    PictureUpdate u = update_picture(&tty.shown, pc_video, COLS, LINES);
    if (u.notice) {
        draw_notice(u.rows);
        return;
    }
    if (u.erase) erase();
    for (const CellChange& c : u.cells) draw_cell(c.row, c.col, c.cell);
    if (u.cursor_shape >= 0) curs_set(u.cursor_shape);
    // Comes after the cells, since drawing each one moves the cursor.
    if (u.move_cursor) move(u.cursor_y, u.cursor_x);
    if (u.refresh) refresh();
}

int64_t terminal_picture_age_us() { return monotonic_us() - tty.last_draw_us; }

// poll ignores a descriptor of -1, so a closed or suspended terminal wakes nobody.
int terminal_input_fd() { return tty.open && !tty.suspended ? tty.in_fd : -1; }

int64_t terminal_input_deadline_us() { return pending_input_deadline_us(tty.input); }

bool terminal_input_lost() { return input_lost; }

namespace {

// Turns the bytes read so far into keys, leaving an unfinished sequence.
void decode_input(bool timed_out, int64_t now) {
    for (PcKey k : decode_pending_input(&tty.input, tty.utf8, timed_out, now)) pc_key_push(k.ch, k.scan);
}

}  // namespace

void terminal_poll_input() {
    if (!tty.open || tty.suspended) return;
    int64_t now = monotonic_us();
    // An Esc that has waited long enough stands alone, whatever comes next.
    if (tty.input.since_us && now - tty.input.since_us >= ESCAPE_WAIT_US) decode_input(true, now);
    pollfd p{tty.in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        size_t room = sizeof tty.input.bytes - tty.input.len;
        // With a full buffer nothing is read: a read of 0 bytes returns 0 and would pass for the
        // end of input.
        ssize_t got = room ? read(tty.in_fd, tty.input.bytes + tty.input.len, room) : 0;
        if (got > 0)
            tty.input.len += size_t(got);
        else if (room && (got == 0 || (errno != EINTR && errno != EAGAIN)))
            input_lost = true;  // end of input: the terminal is gone
    }
    if (tty.input.len) decode_input(false, now);
}

void terminal_suspend() {
    if (!tty.open || tty.suspended) return;
    // Keeps the curses modes for reset_prog_mode in terminal_resume; it has to precede endwin,
    // which puts the shell's modes back.
    def_prog_mode();
    endwin();
    std::fflush(tty.out);
    tty.suspended = true;
}

void terminal_resume() {
    if (!tty.open || !tty.suspended) return;
    // Must be cleared before terminal_present below, which does nothing while suspended.
    tty.suspended = false;
    reset_prog_mode();
    update_size();
    // Whatever ran meanwhile may have written anywhere, so the next refresh repaints the whole
    // screen rather than trusting curses' record of it.
    clearok(curscr, TRUE);
    tty.shown.valid = false;
    tty.shown.cursor_shape = -1;
    tty.shown.cursor_x = tty.shown.cursor_y = -1;
    tty.input.len = 0;
    tty.input.since_us = 0;
    terminal_present(true);
}

void terminal_use_clock(int64_t (*now_us)()) { monotonic_us = now_us ? now_us : host_monotonic_us; }
