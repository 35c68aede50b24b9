// Screen frame, clock and key input shared by every screen.
#pragma once

#include <cstdint>

#include "console/console.h"

// Key codes: an ordinary key gives its byte, an extended key 256 + scan code.
constexpr int16_t KEY_BACKSPACE = 8;
constexpr int16_t KEY_ENTER = 13;
constexpr int16_t KEY_ESC = 27;
constexpr int16_t KEY_PREFIX = 5;  // Ctrl+E
constexpr int16_t KEY_F1 = 315;
constexpr int16_t KEY_F2 = 316;
constexpr int16_t KEY_F3 = 317;
constexpr int16_t KEY_F4 = 318;
constexpr int16_t KEY_F5 = 319;
constexpr int16_t KEY_F6 = 320;
constexpr int16_t KEY_F7 = 321;
constexpr int16_t KEY_HOME = 327;
constexpr int16_t KEY_UP = 328;
constexpr int16_t KEY_PGUP = 329;
constexpr int16_t KEY_END = 335;
constexpr int16_t KEY_DOWN = 336;
constexpr int16_t KEY_PGDN = 337;

// The hour of a 24-hour clock on the 12-hour dial, and its "am" or "pm".
// The noon hour reads 12 pm, midnight's 12 am.
const char* twelve_hour(int hour24, int* hour12);

int16_t draw_frame();
int16_t show_clock(const TimeRecord* time);
int16_t read_key();
int16_t wait_key(int16_t seconds);
void flush_keys();
