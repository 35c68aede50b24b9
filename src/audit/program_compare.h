// Compare: a program received from an NC against the library's program of
// the same O number, as the shop asks "is what runs on the machine what we
// keep?". Line-end style, leader and fill characters, blanks at line ends,
// empty lines and the lines of '%' alone (the tape's frame marks, which the
// station sends itself) do not count.
#pragma once

#include <cstdint>

constexpr int COMPARE_TEXT = 40;  // characters of a differing line kept

enum CompareOutcome : int16_t {
    COMPARE_IDENTICAL = 0,
    COMPARE_DIFFERENT = 1,
    COMPARE_MISSING = 2,  // no program of that O number in the library
    COMPARE_FAILED = 3,   // a side could not be read (unreadable says which)
};
// "identical", "different", "missing", "failed": the audit record's compare field.
const char* compare_outcome_name(int16_t outcome);

enum CompareSide : int16_t {
    COMPARE_RECEIVED_SIDE = 1,
    COMPARE_LIBRARY_SIDE = 2,
};
struct CompareResult {
    int16_t outcome;
    int16_t unreadable;  // COMPARE_FAILED: the CompareSide that could not be read
    // The first lines that differ, numbered as in each file from 1; 0 when
    // that side had ended (its text then empty).
    int32_t received_line;
    int32_t library_line;
    char received_text[COMPARE_TEXT + 1];
    char library_text[COMPARE_TEXT + 1];
};

// Compares two files; 0 when one of them cannot be read (the outcome then
// COMPARE_FAILED).
int16_t compare_program_files(const char* received, const char* library, CompareResult* result);

// The program file in parts.ini whose program header carries this O number
// (leading zeros aside), among the entries NC index nc may receive. 1 found.
int16_t find_library_program(const char* o_number, int16_t nc, char* path, int size);
