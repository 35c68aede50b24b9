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

// The cue for a given NC (0 to 3): whose two tones end the finished cue.
// The cue for the NC being served is play_cue (station/station.h).
int16_t play_nc_cue(int16_t cue, int16_t nc);
// 1 while a cue sounds (the waits of its pauses run the line services).
int16_t cue_playing();
// SOUND as the settings last said it: 0 silences every cue. The settings
// hand it over; until then the cues are silent.
void set_cue_sound(int16_t sound);
