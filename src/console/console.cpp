// Console services on the emulated PC's video memory, keyboard, clock and
// speaker. Output wraps as soon as the right column is written and scrolls
// the window when it runs off the bottom row, as the DOS console did.
#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pc/pc.h"

TimeRecord shared_time;

// The program-start state: the whole 25-row screen, light grey on black.
ConsoleState console = {1, 1, PC_COLUMNS, 25, 0x07};

namespace {

constexpr uint8_t START_ATTRIBUTE = 0x07;  // light grey on black
int pending_scan = -1;                     // scan code owed after a 0 byte

int screen_rows() { return pc_video.rows ? pc_video.rows : 25; }

bool on_screen(int l, int t, int r, int b) {
    return l >= 1 && t >= 1 && r <= PC_COLUMNS && b <= screen_rows() && l <= r && t <= b;
}

// The attribute fills the high byte and the character the low one: attribute 0x07 gives 0x0720.
// Cleared and scrolled-in rows thus take the colours set at that moment.
uint16_t blank_cell() { return uint16_t(console.attribute) << 8 | ' '; }

// Each function here that writes cells also raises the generation, and a new one has to do the
// same.
void scroll_window_up() {
    ++pc_video.generation;
    // y is the 1-based row being filled, so cells[y] is the row below it. Going downwards reads
    // each row before it is overwritten; a one-row window is only blanked.
    for (int y = console.top; y < console.bottom; ++y)
        for (int x = console.left; x <= console.right; ++x)
            pc_video.cells[y - 1][x - 1] = pc_video.cells[y][x - 1];
    for (int x = console.left; x <= console.right; ++x)
        pc_video.cells[console.bottom - 1][x - 1] = blank_cell();
}

// Cursor in screen coordinates, 1-based.
int cur_x() { return pc_video.cursor_x + 1; }
int cur_y() { return pc_video.cursor_y + 1; }
void set_cur(int x, int y) {
    pc_video.cursor_x = int16_t(x - 1);
    pc_video.cursor_y = int16_t(y - 1);
}

// The column stays as it is; '\r' is what returns to the left edge, so a fresh line needs "\r\n".
void line_feed() {
    int y = cur_y() + 1;
    if (y > console.bottom) {
        scroll_window_up();
        y = console.bottom;
    }
    set_cur(cur_x(), y);
}

void beep() {
    pc_tone_on(800);
    pc_pause_ms(100);
    pc_tone_off();
}

void emit(uint8_t c) {
    // A cursor left outside the window (a window set after it moved) starts
    // at the window's corner again.
    if (cur_x() < console.left || cur_x() > console.right || cur_y() < console.top ||
        cur_y() > console.bottom)
        set_cur(console.left, console.top);
    switch (c) {
    case '\r': set_cur(console.left, cur_y()); return;
    case '\n': line_feed(); return;
    case 7: beep(); return;
    case 8:
        // Backspace stops at the left edge and erases nothing.
        if (cur_x() > console.left) set_cur(cur_x() - 1, cur_y());
        return;
    default: break;
    }
    pc_video.cells[cur_y() - 1][cur_x() - 1] = uint16_t(console.attribute) << 8 | c;
    ++pc_video.generation;
    if (cur_x() < console.right) {
        set_cur(cur_x() + 1, cur_y());
    } else {
        // In a window of 80 by 25, a character at column 80 of row 25 scrolls at once and leaves
        // the cursor at column 1 of the blank row 25. A "\r\n" after a full line therefore adds an
        // empty one.
        set_cur(console.left, cur_y());
        line_feed();
    }
}

}  // namespace

void console_reset() {
    console.left = 1;
    console.top = 1;
    console.right = PC_COLUMNS;
    // The row count depends on the video mode, so set_text_mode switches the mode before it comes
    // here.
    console.bottom = int16_t(screen_rows());
    console.attribute = START_ATTRIBUTE;
    pending_scan = -1;
}

void set_window(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    if (!on_screen(left, top, right, bottom)) return;
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    set_cur(left, top);
}

void clear_window() {
    ++pc_video.generation;
    for (int y = console.top; y <= console.bottom; ++y)
        for (int x = console.left; x <= console.right; ++x) pc_video.cells[y - 1][x - 1] = blank_cell();
    set_cur(console.left, console.top);
}

void move_cursor(int16_t x, int16_t y) {
    // With the window's left edge at 10, x 1 is screen column 10. A position outside the window
    // leaves the cursor where it was.
    int sx = console.left + x - 1;
    int sy = console.top + y - 1;
    if (x < 1 || y < 1 || sx > console.right || sy > console.bottom) return;
    set_cur(sx, sy);
}

int16_t put_text(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return 0;
    char* text = small;
    // vsnprintf's count omits the terminating zero, so 511 characters still fit and 512 go to the
    // heap. The first pass used up ap, hence the second va_start.
    if (size_t(n) >= sizeof small) {
        text = static_cast<char*>(std::malloc(size_t(n) + 1));
        if (!text) return 0;
        va_start(ap, format);
        std::vsnprintf(text, size_t(n) + 1, format, ap);
        va_end(ap);
    }
    for (int i = 0; i < n; ++i) emit(static_cast<uint8_t>(text[i]));
    if (text != small) std::free(text);
    return int16_t(n > 32767 ? 32767 : n);
}

void set_text_colour(int16_t colour) {
    // Bit 7 goes with the text colour, bits 4 to 6 with the background: 0x17 with colour 14
    // becomes 0x1E. A colour without bit 7 clears it.
    console.attribute = uint8_t((console.attribute & 0x70) | (colour & 0x8F));
}

void set_text_background(int16_t colour) {
    console.attribute = uint8_t((console.attribute & 0x8F) | ((colour & 7) << 4));
}

// The buffer needs (right - left + 1) * (bottom - top + 1) cells, filled row by row; a refused
// rectangle leaves it untouched.
void save_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t* buffer) {
    if (!buffer || !on_screen(left, top, right, bottom)) return;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) *buffer++ = pc_video.cells[y - 1][x - 1];
}

void restore_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint16_t* buffer) {
    if (!buffer || !on_screen(left, top, right, bottom)) return;
    ++pc_video.generation;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) pc_video.cells[y - 1][x - 1] = *buffer++;
}

void set_text_mode(int16_t mode) {
    int16_t wanted = mode == 64 ? 64 : 3;
    if (wanted != pc_video.mode) pc_set_video_mode(wanted);
    console_reset();
}

void set_cursor_shape(int16_t shape) { pc_video.cursor_shape = shape == 0 ? 0 : 2; }

namespace {
void (*wait_service)();
// A pause with the service on runs it at least this often.
constexpr uint16_t SERVICE_SLICE_MS = 20;
}  // namespace

void set_wait_service(void (*service)()) { wait_service = service; }

int16_t key_pressed() {
    if (wait_service) wait_service();
    // An owed scan code counts as a key, so a polling caller still collects the second half of an
    // extended key.
    return pending_scan >= 0 || pc_key_waiting() ? 1 : 0;
}

// An extended key takes two calls: F1 gives 0, then its scan code 59, which read_key joins to 315.
// The wait for a key here does not run the wait service; a caller that needs it polls key_pressed
// first.
int16_t get_key_byte() {
    if (pending_scan >= 0) {
        int s = pending_scan;
        pending_scan = -1;
        return int16_t(s);
    }
    while (!pc_key_waiting()) pc_pause_ms(10);
    PcKey k = pc_key_pop();
    if (k.ch == 0) {
        pending_scan = k.scan;
        return 0;
    }
    return k.ch;
}

void pause_ms(uint16_t ms) {
    if (!wait_service) {
        pc_pause_ms(ms);
        return;
    }
    // The host's clock itself: each slice's pause serves the devices anyway.
    const int64_t deadline = pc_clock_us() + int64_t(ms) * 1000;
    for (;;) {
        // The service runs at least once, even for 0 ms, and its own time counts towards the pause
        // because the deadline is fixed beforehand.
        wait_service();
        int64_t left_us = deadline - pc_clock_us();
        if (left_us <= 0) break;
        // Rounded up to whole milliseconds: 1500 us left pauses 2 ms, and the last 300 us pause 1
        // ms instead of spinning on pauses of 0.
        pc_pause_ms(uint16_t(left_us > SERVICE_SLICE_MS * 1000 ? SERVICE_SLICE_MS : (left_us + 999) / 1000));
    }
}
void tone_on(int16_t frequency) { pc_tone_on(frequency); }
void tone_off() { pc_tone_off(); }

int16_t run_command(const char* command) { return int16_t(pc_run_command(command)); }
int16_t run_editor(const char* editor, const char* file) { return int16_t(pc_run_editor(editor, file)); }

int32_t now_seconds() { return pc_now_seconds(); }

void get_clock(TimeRecord* time) {
    struct tm tm {};
    int hundredths = 0;
    pc_local_time(&tm, &hundredths);
    time->hour = uint8_t(tm.tm_hour);
    time->minute = uint8_t(tm.tm_min);
    // tm_sec can be 60 in a leap second; it is held at 59.
    time->second = uint8_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    time->hundredths = uint8_t(hundredths);
}

void get_date(DateRecord* date) {
    struct tm tm {};
    pc_local_time(&tm, nullptr);
    date->year = int16_t(tm.tm_year + 1900);
    date->month = uint8_t(tm.tm_mon + 1);
    date->day = uint8_t(tm.tm_mday);
}
