// The waits of the Linux host: a pause, an idle poll and the picture's
// moments, each woken by a key, line data, a signal or a step of the clock.
#pragma once

#include <cstdint>

// The wake pipe and the watch on the calendar clock; once, at start.
void linux_waits_open();
// Ends the wait under way at once (safe in a signal handler).
void linux_wake_main();
// Reads off what woke a wait, so that the next one rests again.
void linux_drain_wakes();
// Blocks until deadline_us, a device event or something that may end the
// wait (a key, line data, a resize, a termination request), for at most a
// second at a time; keys that came go into the keyboard buffer.
void linux_block_until(int64_t deadline_us);
// Draws the picture when it is due (always when forced), at a moment when
// no line's next character is due, or once it is 250 ms old.
void linux_present_paced(bool force);
// After a poll that found nothing: waits a little once polls have come back
// to back for a while, or until until_us when the poller knows it. True
// when it blocked.
bool linux_idle_rest(int64_t until_us);
