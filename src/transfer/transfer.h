// Program lookup in parts.ini and the transfer engine.
#pragma once

#include <cstdint>

int16_t find_part_program();
int16_t transfer_program();
