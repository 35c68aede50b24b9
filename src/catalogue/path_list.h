// Reading paths.ini for one file: whether the path scan would list it.
#pragma once

#include <cstdint>

// Whether a line of paths.ini that admits NC index nc (0 to 3) lists the
// file at path (a name as the station gives it, relative or absolute): its
// folder at or below the line's folder and its name matching the line's
// pattern, as the scan's DIR /S finds it. 1 listed, 0 not or no paths.ini.
int16_t path_list_covers(int16_t nc, const char* path);
