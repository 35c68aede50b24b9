// Compare: a program received from an NC against the library's program of
// the same O number, as the shop asks "is what runs on the machine what we
// keep?". Line-end style, leader and fill characters, blanks at line ends,
// empty lines and the lines of '%' alone (the tape's frame marks, which the
// station sends itself) do not count.
#pragma once

#include <cstdint>

constexpr int COMPARE_TEXT = 40;  // characters of a differing line kept
constexpr int COMPARE_NAMES = 8;  // library programs of one O number compared
constexpr int COMPARE_NAME = 24;  // characters of a part name kept

enum CompareOutcome : int16_t {
    COMPARE_IDENTICAL = 0,
    COMPARE_DIFFERENT = 1,
    COMPARE_MISSING = 2,    // no program of that O number in the library
    COMPARE_FAILED = 3,     // a side could not be read (unreadable says which)
    COMPARE_AMBIGUOUS = 4,  // several library programs carry it, none is identical
};
// "identical", "different", "missing", "failed", "ambiguous": the audit
// record's compare field.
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
    // COMPARE_AMBIGUOUS: how many library programs carry the number (more
    // than COMPARE_NAMES are counted, not compared), and the part names of
    // those compared.
    int16_t matches;
    char names[COMPARE_NAMES][COMPARE_NAME + 1];
};

// Compares two files; 0 when one of them cannot be read (the outcome then
// COMPARE_FAILED).
int16_t compare_program_files(const char* received, const char* library, CompareResult* result);

// The program files in parts.ini whose program number is this O number
// (leading zeros aside), among the entries NC index nc may receive, each
// file once, in the catalogue's order.
struct LibraryPrograms {
    int16_t count;  // found in all
    int16_t kept;   // of them held below, the first COMPARE_NAMES
    char path[COMPARE_NAMES][64];
    char part[COMPARE_NAMES][COMPARE_NAME + 1];
};
int16_t find_library_programs(const char* o_number, int16_t nc, LibraryPrograms* found);

// A received program against every library program of its number.
struct LibraryCompare {
    CompareResult result;  // the outcome over all of them, as reported
    int16_t chosen;        // the one the result is of (identical, or the only one); -1
    LibraryPrograms programs;
    CompareResult each[COMPARE_NAMES];  // one per program kept
};
// Identical when any is; with one program its result; with several and
// none identical COMPARE_AMBIGUOUS, each program's result in each.
void compare_with_library(const char* received, const char* o_number, int16_t nc, LibraryCompare* out);
