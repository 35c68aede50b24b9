// Interim stand-ins until the selection screens land.
#include "screens/screens.h"
int16_t select_nc() { return 2; }
int16_t select_part() { return 0; }
int16_t round_half_down(float v) { return static_cast<int16_t>(v); }
