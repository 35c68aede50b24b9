// The host's two clocks in microseconds. The monotonic one measures every
// interval (pauses, time-outs, line pacing); the calendar one, which NTP or
// a manual `date` may step, gives only the time of day and the date.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t host_clock_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t host_monotonic_us() { return host_clock_us(CLOCK_MONOTONIC); }
inline int64_t host_calendar_us() { return host_clock_us(CLOCK_REALTIME); }
