// Key input as single numbers (ordinary byte, or 256 plus the scan code).
#include "console/keys.h"

#include "console/console.h"

int16_t read_key() {
    int16_t b = get_key_byte();
    if (b != 0) return b;
    return int16_t(256 + get_key_byte());
}

int16_t wait_key(int16_t seconds) {
    const int64_t deadline = int64_t(now_seconds()) + seconds;
    for (;;) {
        if (key_pressed()) return read_key();
        // The test is strict, so a wait of 0 still polls until the clock's next second.
        if (now_seconds() > deadline) return 0;
    }
}

void flush_keys() {
    // An extended key is two bytes; the second read takes its scan code, so no half key stays
    // behind.
    while (key_pressed())
        if (get_key_byte() == 0) get_key_byte();
}

const char* twelve_hour(int hour24, int* hour12) {
    *hour12 = hour24 > 12 ? hour24 - 12 : hour24 == 0 ? 12 : hour24;
    return hour24 >= 12 ? "pm" : "am";
}
