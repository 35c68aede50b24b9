// The last events of the lines, newest last, for the Lines screen: each
// transfer's start and end, receptions, compares. Each is stamped with the
// time and named by its NC.
#pragma once

#include <cstdint>

constexpr int LINE_EVENTS = 8;
int16_t line_event_count();
const char* line_event_text(int16_t i);  // 0 the oldest kept
// An event on NC index nc's line (0 to 3; out of range: no name).
__attribute__((format(printf, 2, 3))) void line_event(int16_t nc, const char* format, ...);
// The same, named by the NC's name as given.
__attribute__((format(printf, 2, 3))) void line_event_named(const char* name, const char* format, ...);
void reset_line_events();
