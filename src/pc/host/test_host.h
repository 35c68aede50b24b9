// The test host: a virtual clock that moves only when the station pauses or
// polls, a scripted operator at the keyboard, recorded tones and editor runs,
// and the screen readable as text and attributes. No test ever sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Thrown in place of ending the process.
struct ProcessExit {
    int code;
    std::string fatal_text;
};

// Thrown when the virtual clock passes the limit (a station that never ends).
struct VirtualTimeLimit {};

struct ToneEvent {
    int64_t ms;  // virtual milliseconds since install
    int freq;    // 0 for off
};

struct EditorRun {
    std::string editor;
    std::string file;
};

// Installs the test host and resets the PC. The virtual calendar clock
// starts at 2026-03-02 10:15:00.00 unless test_host_set_time is called; the
// monotonic clock counts virtual time since install.
void test_host_install();
// The calendar clock reads this from now on, or steps by this many seconds,
// as NTP or a manual `date` would set it under the running station; the
// monotonic clock does not move.
void test_host_set_time(int year, int month, int day, int hour, int minute, int second);
void test_host_step_calendar(int64_t seconds);
int64_t test_host_now_ms();  // virtual milliseconds since install
int64_t test_host_now_us();  // the same in microseconds: the monotonic clock
void test_host_advance_ms(int64_t ms);
void test_host_advance_us(int64_t us);  // a host that wakes this late
// Lets the idle menus rest (pc_rest) as on the real host: a rest moves the
// clock on to the next outside event (a timed call, a byte of a test NC,
// the scripted operator's next step) or to what the station waits for.
// Off at install, so the clock moves as it always has.
void test_host_allow_rest(bool allowed);
// Waits of the station (pauses and rests) since install.
int64_t test_host_wait_count();
// Each poll that finds nothing moves the clock by 1 ms.
// The clock may not pass this many virtual ms since install (default 24 h).
void test_host_set_time_limit_ms(int64_t ms);

// Key codes as read_key gives them: a byte below 256, or 256 + scan code.
// The scripted operator types each key when the station has been looking at
// an empty keyboard for think_ms (so keys are never lost to a flush).
void test_host_type_key(int code, int think_ms = 20);
void test_host_type_text(const char* text, int think_ms = 20);
// Runs fn when the keyboard has been found empty for think_ms, in script order.
void test_host_script(std::function<void()> fn, int think_ms = 20);
// The operator stays away from the keyboard for ms before the next scripted step.
void test_host_wait_ms(int64_t ms);
// Puts a key straight into the keyboard buffer.
void test_host_push_key_now(int code);
// Runs fn once when the virtual clock reaches at_ms.
void test_host_at(int64_t at_ms, std::function<void()> fn);
size_t test_host_script_left();

// Screen: columns and rows are 1-based, as the station counts them.
uint16_t test_host_cell(int col, int row);
uint8_t test_host_char(int col, int row);
uint8_t test_host_attr(int col, int row);
// A row (or part of it) as UTF-8, code page 437 glyphs translated.
std::string test_host_row(int row, int from_col = 1, int to_col = 80);
std::string test_host_screen();  // all visible rows joined with '\n'

const std::vector<ToneEvent>& test_host_tones();
void test_host_clear_tones();
const std::vector<EditorRun>& test_host_editor_runs();
// Called for every editor run, while the editor "runs".
void test_host_on_editor(std::function<void(const EditorRun&)> fn);

// Faults of the disk under the PC's file services by handle, for tests and
// benchmarks (a reception's file). test_host_install clears them.
struct TestDiskFault {
    int32_t stall_ms;   // the next write takes this long (interrupts served)
    int16_t full;       // writes fail as on a full disk
    int32_t cut_after;  // the next write lands only this many bytes, then the disk is full
    int16_t altered;    // the next file committed holds one byte other than written
};
extern TestDiskFault test_disk_fault;
