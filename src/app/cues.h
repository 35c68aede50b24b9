// Speaker cues: the tone sequences of the station's events.
#pragma once

#include <cstdint>

enum SoundCue : int16_t {
    CUE_WARNING = 0,
    CUE_TRANSFER_FINISHED = 1,
    CUE_RESTART = 2,
    CUE_FATAL = 3,
    CUE_STARTUP = 4,
    CUE_SHUTDOWN = 5,
    CUE_RECEIVED = 6,  // a program from an NC is stored
};

int16_t play_cue(int16_t cue);
// 1 while a cue sounds (the waits of its pauses run the line services).
int16_t cue_playing();
// The same for a given NC (0 to 3): whose two tones end the finished cue.
int16_t play_nc_cue(int16_t cue, int16_t nc);
