// Key decoding: the bytes a terminal sends become PC keyboard (character,
// scan code) pairs. Plain functions on bytes, so that the tables of
// sequences are checked without a terminal; the bridge runs the same loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/pc.h"

// What one step of the decoder made of the front of the input.
enum class KeyDecodeStatus {
    key,        // a key: consumed bytes give key
    skip,       // consumed bytes are no key (unknown sequence, stray byte)
    need_more,  // the bytes so far may be the start of a sequence: wait
};

struct KeyDecodeStep {
    KeyDecodeStatus status;
    int consumed;
    PcKey key;
};

// Decodes the key at the front of bytes[0..n). utf8: the terminal sends
// UTF-8 for characters beyond ASCII. timed_out: no more bytes came within
// the escape time, so a lone Esc is the Esc key and a broken sequence is
// dropped. n must be at least 1.
KeyDecodeStep decode_terminal_key(const uint8_t* bytes, size_t n, bool utf8, bool timed_out);

// Decodes as many keys as the bytes hold; *used (if given) is how many bytes
// were taken (the rest waits for more input).
std::vector<PcKey> decode_terminal_keys(const uint8_t* bytes, size_t n, bool utf8, bool timed_out,
                                        size_t* used = nullptr);

// An Esc with nothing after it within this time is the Esc key.
constexpr int64_t ESCAPE_WAIT_US = 25000;

// Bytes read from the terminal and not yet decoded: an unfinished sequence,
// or an Esc that may still begin one.
struct PendingInput {
    uint8_t bytes[256];
    size_t len;
    int64_t since_us;  // when the oldest undecided byte came; 0: none
};

// Decodes the pending bytes (timed_out as above) and keeps what is left,
// noting at now since when it waits.
std::vector<PcKey> decode_pending_input(PendingInput* in, bool utf8, bool timed_out, int64_t now);
// When what is left must be decided as timed out, or INT64_MAX.
int64_t pending_input_deadline_us(const PendingInput& in);
