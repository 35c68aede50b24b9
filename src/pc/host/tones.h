// The speaker's sinks on Linux, chosen by VELDAR_SOUND: the PC speaker
// (evdev or a virtual console), the sound card through ALSA (a square wave),
// a log file of speaker changes, or silence. The cue timing is the station's
// own pauses, so every sink only follows on/off and the frequency.
#pragma once

#include <cstdint>
#include <string>

// Opens the sink that spec names: null or "" or "auto", "pcspkr", "alsa",
// "none", "log:FILE". auto picks the PC speaker when the kernel offers one,
// else the sound card, else silence. 1 on success; 0 with *reason set when
// the name is unknown or the sink it names cannot be used.
int tones_open(const char* spec, std::string* reason);
// Speaker at freq Hz, 0 for silence. A call that changes nothing is ignored.
void tones_set(int freq);
// Silences the speaker and closes the sink. Safe to call more than once.
void tones_close();
// Name of the sink in use ("pcspkr", "alsa", "none", "log").
const char* tones_sink_name();

// One line of the log sink: milliseconds since the sink opened, then
// "on FREQ" or "off", and a line feed.
std::string tone_log_line(int64_t ms, int freq);
// The clock the log sink counts with (microseconds, monotonic); null
// restores the real one.
void tones_use_clock(int64_t (*now_us)());
