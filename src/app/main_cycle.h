// The main cycle and the restart, and the way back to program-start state.
#pragma once

#include <cstdint>

int16_t run_main_cycle();
int16_t restart_system();

// Back to program-start state, for tests that run the cycle many times.
void reset_station_state();
