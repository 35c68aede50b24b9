// Key input as single numbers: an ordinary key gives its byte, an extended
// key 256 + its scan code.
#pragma once

#include <cstdint>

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

int16_t read_key();
// The next key within seconds, or 0 when none came.
int16_t wait_key(int16_t seconds);
void flush_keys();

// The hour of a 24-hour clock on the 12-hour dial, and its "am" or "pm".
// The noon hour reads 12 pm, midnight's 12 am.
const char* twelve_hour(int hour24, int* hour12);
