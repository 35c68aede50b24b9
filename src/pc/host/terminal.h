// The ncurses bridge: shows the emulated PC's video memory on a terminal and
// puts the keys it sends into the keyboard buffer. What to draw is the
// picture's (terminal_picture.h), what the bytes mean the key decoder's
// (terminal_keys.h).
#pragma once

#include <cstdint>
#include <cstdio>

// Takes the terminal (ncurses, wide characters). 1 on success, 0 with
// *reason set when standard input and output are no terminal ncurses can use.
int terminal_open(const char** reason);
// The same on any pair of streams with a given terminal type (null: $TERM),
// so the bridge can be driven through a pty.
int terminal_open_streams(FILE* in, FILE* out, const char* term_type, const char** reason);
// Gives the terminal back as it was found. Safe to call more than once.
void terminal_close();
// Shows pc_video; without force at most once per TERMINAL_FRAME_US.
void terminal_present(bool force);
// Microseconds since the picture was last drawn (large when never).
int64_t terminal_picture_age_us();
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
