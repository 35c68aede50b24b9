// What a load of veldar.ini did not understand, said in the log: keys it
// does not know, numbers that are not numbers or lie outside what their key
// takes, and settings that cannot work together. The values taken stay what
// the loader makes of them, but for the few that cannot work at all (a
// handshake the driver does not have, XON equal to XOFF, a station name
// that is not UTF-8), which are replaced and the replacement named.
#pragma once

#include <cstdint>

#include "config/settings.h"

// A load begins: the warnings are counted afresh (the first 20 are logged,
// the rest counted by check_loaded_settings).
void begin_setting_checks();
// Whether this load logged any of these warnings: the loader then sounds
// the warning cue once.
bool setting_checks_warned();
// One line as the loader split it: its key in capitals (empty when the line
// began with no letter or digit), the key's table entry (null when unknown)
// and the value text. For a number key, number is what the loader read;
// the result is what is stored.
int16_t check_setting_line(const char* line, const char* key, const SettingKeyInfo* k, const char* value,
                           int16_t number);
// Once the whole file is read: the settings that cannot work together.
void check_loaded_settings();

// The known key nearest to an unknown one (a letter left out, added,
// changed, or two swapped, at most two such), or null.
const char* nearest_setting_key(const char* key);
