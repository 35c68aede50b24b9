// Interim stand-ins until the configuration module lands.
#include "config/line_readers.h"
#include "config/settings.h"
NcRecord nc_table[4];
Settings settings;
const SettingKeyInfo setting_keys[] = {{"NC1COMM", false, "2", ""}};
const int setting_key_count = 1;
int16_t load_settings() { return 1; }
