// The one cue queue of the line services: what the passes ended (a program
// received, a transfer finished, a warning) is signalled here, and the cues
// are played after the pass, never inside one and never in the middle of a
// foreground transfer, so that the passes their pauses run keep every line
// fed and heard while the speaker sounds.
#pragma once

#include <cstdint>

// A warning: one cue for all that came before it was played.
void queue_line_warning();
// A program received and stored (or compared, or identical).
void queue_line_received();
// A background transfer to NC index nc finished.
void queue_line_finished(int16_t nc);
// Plays what waits, unless a cue sounds already (this is one of its
// pauses) or the foreground has a port open.
void play_line_cues();
// Whether a cue waits or plays.
bool line_cues_waiting();
void reset_line_cues();
