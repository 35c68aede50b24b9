// Speaker cues: short tone sequences that tell an operator away from the
// screen what the station did. Besides them only a BEL in console output
// sounds the speaker.
#include "cues/cues.h"

#include "console/console.h"

namespace {

void tone(int16_t frequency, uint16_t ms) {
    tone_on(frequency);
    pause_ms(ms);
}

void beep(int16_t frequency, uint16_t ms) {
    tone(frequency, ms);
    tone_off();
}

// One millisecond per hertz, the last frequency included.
void sweep(int16_t from, int16_t to) {
    int16_t step = from <= to ? 1 : -1;
    for (int16_t f = from;; f = int16_t(f + step)) {
        tone(f, 1);
        if (f == to) break;
    }
}

// The NC's index in two tones: high for a set bit, low for a clear one.
void nc_tones(int16_t nc) {
    beep(nc & 1 ? 1100 : 500, 150);
    pause_ms(50);
    beep(nc & 2 ? 1100 : 500, 150);
}

}  // namespace

namespace {
int16_t sounding;
int16_t sound_on;
void sound_cue(int16_t cue, int16_t nc);
}  // namespace

void set_cue_sound(int16_t sound) { sound_on = sound; }

int16_t cue_playing() { return sounding; }

int16_t play_nc_cue(int16_t cue, int16_t nc) {
    if (sound_on == 0) return 1;
    ++sounding;
    sound_cue(cue, nc);
    --sounding;
    return 1;
}

namespace {

void sound_cue(int16_t cue, int16_t nc) {
    switch (cue) {
    case CUE_WARNING:
        pause_ms(300);
        beep(800, 600);
        break;
    case CUE_TRANSFER_FINISHED:
        pause_ms(300);
        beep(800, 150);
        pause_ms(50);
        beep(800, 150);
        pause_ms(50);
        beep(800, 150);
        pause_ms(100);
        if (nc >= 0 && nc <= 3) nc_tones(nc);
        break;
    case CUE_RESTART:
        pause_ms(300);
        sweep(800, 501);
        sweep(500, 1099);
        tone_off();
        break;
    case CUE_FATAL:
        pause_ms(300);
        beep(700, 300);
        pause_ms(50);
        beep(700, 200);
        pause_ms(50);
        beep(500, 70);
        pause_ms(50);
        beep(700, 400);
        break;
    case CUE_STARTUP:
        pause_ms(300);
        sweep(500, 1099);
        pause_ms(50);
        tone_off();
        break;
    case CUE_SHUTDOWN:
        pause_ms(300);
        sweep(1100, 501);
        pause_ms(50);
        tone_off();
        break;
    case CUE_RECEIVED:
        // Rising where a finished transfer stays level: the other way round.
        pause_ms(300);
        beep(500, 150);
        pause_ms(50);
        beep(800, 150);
        pause_ms(50);
        beep(1100, 150);
        break;
    default: break;
    }
}

}  // namespace
