// The program number of an NC program, read by one rule wherever the
// station needs it (the check before sending, receptions, requests, the
// compare with the library): 'O' (or ':', the ISO form of the address, or
// a lower-case 'o') and its digits, on a line before the program's first
// block. Lines before the first block are empty lines, the tape's '%'
// (also as the start of the O line: "%O1200("), comments, in parentheses
// or after ';', and lines of a tape's header, which begin with '&'. A program whose first block is something else
// has no number, whatever O words come later (a subprogram's).
#pragma once

#include <cstdint>

constexpr int PROGRAM_NUMBER_DIGITS = 15;  // kept of a longer number

enum ProgramNumberState : int16_t {
    NUMBER_LOOKING = 0,  // only lines before the first block so far
    NUMBER_FOUND = 1,    // digits holds the number
    NUMBER_NONE = 2,     // the first block came without one
};

// Reads the program one byte at a time, so that a comment longer than any
// buffer is still a comment.
struct ProgramNumberScan {
    int16_t state;   // a ProgramNumberState
    int16_t phase;   // where in the current line it is
    int16_t length;  // digits so far
    char digits[PROGRAM_NUMBER_DIGITS + 1];  // as written, leading zeros kept
};

void program_number_start(ProgramNumberScan* scan);
// One byte of the program (LF ends a line, CR counts as a blank); c < 0 at
// the end of the file. Returns the state.
int16_t program_number_take(ProgramNumberScan* scan, int c);

// The number of a program file; 1 with digits filled, 0 none (or unreadable).
int16_t program_number_of_file(const char* path, char* digits, int size);

// Whether two numbers (digits, or an "O" and digits) are the same, leading
// zeros aside: O2003 and O02003 are one program. Empty is no number.
bool same_program_number(const char* a, const char* b);
