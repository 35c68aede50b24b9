// The screen frame every screen works inside, and the frame's clock.
#pragma once

#include <cstdint>

#include "console/console.h"

int16_t draw_frame();
int16_t show_clock(const TimeRecord* time);
