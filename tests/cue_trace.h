// Names the cues heard in the recorded tones: W warning, T transfer
// finished, R restart, F fatal, S start-up, D shut-down, V program received. Every cue begins
// with 300 ms of silence and has no silence that long inside it, so the
// tones split into cues at each such gap.
#pragma once

#include <string>
#include <vector>

#include "pc/host/test_host.h"

inline std::string heard_cues(const std::vector<ToneEvent>& tones = test_host_tones()) {
    std::string out;
    int64_t silent_since = -1000000;
    bool on = false;
    for (size_t i = 0; i < tones.size(); ++i) {
        const ToneEvent& e = tones[i];
        if (e.freq == 0) {
            if (on) silent_since = e.ms;
            on = false;
            continue;
        }
        if (!on && e.ms - silent_since >= 300) {
            int64_t held = i + 1 < tones.size() ? tones[i + 1].ms - e.ms : 0;
            char c = '?';
            if (e.freq == 800) c = held == 600 ? 'W' : held == 150 ? 'T' : 'R';
            else if (e.freq == 700) c = 'F';
            else if (e.freq == 500) c = held == 150 ? 'V' : 'S';
            else if (e.freq == 1100) c = 'D';
            out += c;
        }
        on = true;
    }
    return out;
}
