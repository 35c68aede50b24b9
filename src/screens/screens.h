// The selection screens: NC menu and part selection screen, with the idle
// loop and maintenance commands they share.
#pragma once

#include <cstdint>

int16_t select_nc();
int16_t select_part();
int16_t round_half_down(float v);
