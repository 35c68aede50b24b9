// The answers to the requests of the machines, each sent on the NC's line as
// a background transfer: 1 when it has begun to go out.
#pragma once

#include <cstdint>

struct CompareResult;

// The operator at the station chooses a part for the same NC: try again.
int16_t answer_busy(int16_t nc);
// The names of the NC's parts.
int16_t answer_listing(int16_t nc);
// The part asked for, or a comment saying why not; *answer gets the
// RequestAnswer (left as it is when the part goes out).
int16_t answer_part(int16_t nc, const char* asked, int16_t* answer);
// The result of a compare of O number o_number.
int16_t answer_compare(int16_t nc, const char* o_number, const CompareResult& c);
