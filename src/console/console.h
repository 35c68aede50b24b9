// Console services: windows with wrap and scroll, colours, cell save and
// restore, text modes, cursor, key bytes, pauses, tones, commands and the
// clock, as the DOS C library's console calls gave them to the station.
// Screen coordinates are 1-based; the window receives text output.
#pragma once

#include <cstdint>

struct TimeRecord {
    uint8_t hour;        // 0 to 23
    uint8_t minute;
    uint8_t second;
    uint8_t hundredths;
};

struct DateRecord {
    int16_t year;
    uint8_t month;  // 1 to 12
    uint8_t day;
};

void set_window(int16_t left, int16_t top, int16_t right, int16_t bottom);
void clear_window();
void move_cursor(int16_t x, int16_t y);
int16_t put_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_text_colour(int16_t colour);
void set_text_background(int16_t colour);
void save_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t* buffer);
void restore_cells(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint16_t* buffer);
void set_text_mode(int16_t mode);
void set_cursor_shape(int16_t shape);
int16_t key_pressed();
int16_t get_key_byte();
void pause_ms(uint16_t ms);
void tone_on(int16_t frequency);
void tone_off();
int16_t run_command(const char* command);
// The editor runs on one file; the file name reaches it as its own argument.
int16_t run_editor(const char* editor, const char* file);
// Seconds for time-outs, on the monotonic clock: a step of the time of day
// (NTP, a manual `date`) neither ends nor stretches one.
int32_t now_seconds();
// Work that goes on beside the program in its waits: key polls and pauses
// run it between their steps (a pause in slices), as a DOS program's idle
// hook would. Null, as at program start, leaves the waits as they were.
void set_wait_service(void (*service)());
// The time of day and the date, from the calendar clock.
void get_clock(TimeRecord* time);
void get_date(DateRecord* date);
// The latest reading of the clock by anyone (the log's stamps, the frame's
// clock, the screens' idle time): all read the same second.
extern TimeRecord shared_time;

// Console state, readable by the host layer and tests.
struct ConsoleState {
    int16_t left, top, right, bottom;  // current window, screen coordinates
    uint8_t attribute;                 // background << 4 | foreground
};
extern ConsoleState console;
// Back to the program-start state: whole 25-row screen, light grey on black.
void console_reset();
