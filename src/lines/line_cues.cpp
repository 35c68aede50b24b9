// The cue queue of the line services. Cues take their time (a received cue
// 850 ms); the passes run in every pause of one, since no pass is running
// when the queue plays.
#include "lines/line_cues.h"

#include "cues/cues.h"
#include "lines/line_ports.h"
#include "station/station.h"

namespace {

int16_t warning;
int16_t received;
int16_t finished[4];
int16_t playing;

bool foreground_busy() {
    for (const LinePort& p : line_ports)
        if (p.owner == LINE_FOREGROUND) return true;
    return false;
}

bool waiting() {
    if (warning || received) return true;
    for (int16_t n : finished)
        if (n) return true;
    return false;
}

}  // namespace

void queue_line_warning() { warning = 1; }
void queue_line_received() { ++received; }

void queue_line_finished(int16_t nc) {
    if (nc >= 0 && nc < 4) ++finished[nc];
}

void play_line_cues() {
    // Inside another cue's pause its tones would be cut up: after it.
    if (playing || cue_playing() || foreground_busy()) return;
    playing = 1;
    // What the passes in the pauses end is played in the same round.
    while (waiting() && !foreground_busy()) {
        if (warning) {
            warning = 0;
            play_cue(CUE_WARNING);
        }
        while (received > 0) {
            --received;
            play_cue(CUE_RECEIVED);
        }
        for (int16_t nc = 0; nc < 4; ++nc)
            while (finished[nc] > 0) {
                --finished[nc];
                play_nc_cue(CUE_TRANSFER_FINISHED, nc);
            }
    }
    playing = 0;
}

bool line_cues_waiting() { return playing || waiting(); }

void reset_line_cues() {
    warning = 0;
    received = 0;
    for (int16_t& n : finished) n = 0;
    playing = 0;
}
