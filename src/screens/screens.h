// The selection screens: NC menu and part selection screen, with the idle
// loop and maintenance commands they share.
#pragma once

#include <cstdint>

int16_t select_nc();
int16_t select_part();
// The line test of NC index nc (0 to 3): its line opened at its framing, the
// modem lines, what arrives, the error counts and the likely fault, live,
// until Esc or SELECTTIMEOUT seconds without a key. The line is closed and
// put back as it was at the end.
void run_line_test(int16_t nc);
int16_t round_half_down(float v);
// The Lines screen (Ctrl+E F6), when an NC sends in the background or
// listens: back to the screen it was opened from on Esc or SELECTTIMEOUT.
bool lines_screen_available();
void show_lines_screen();
