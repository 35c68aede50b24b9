// The check before sending: the program file against the rules its NC asks
// for (NCnCHECK), so that what a controller would stop on with an alarm is
// caught before the port opens. The operator may send it all the same.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "pc/pc.h"

constexpr int16_t CHECK_ISO840 = 1;    // characters outside ISO 840 (TH alarm)
constexpr int16_t CHECK_TV = 2;        // a block of odd length (TV alarm)
constexpr int16_t CHECK_FRAME = 4;     // no '%' first, no O number, no program end
constexpr int16_t CHECK_DECIMALS = 8;  // more decimal places than NCnDECIMALS
constexpr int16_t CHECK_CARRY = 16;    // bytes the line's data bits cannot carry
constexpr int16_t CHECK_ALL = 31;

// Which part of the frame is missing, on a finding of CHECK_FRAME.
constexpr int16_t FRAME_NO_PERCENT = 1;
constexpr int16_t FRAME_NO_O_NUMBER = 2;
constexpr int16_t FRAME_NO_END = 4;

constexpr int CHECK_SHOWN = 5;  // offending lines shown and logged
constexpr int CHECK_TEXT = 32;  // characters of a line shown with it

// Whether a controller takes this character in a program (ISO 840).
bool iso840_character(int c);

struct CheckFinding {
    int32_t line;       // line of the program file, the first being 1
    int16_t rules;      // rule bits this line breaks
    uint8_t character;  // CHECK_ISO840: the first character outside the set
    int16_t block;      // CHECK_TV: characters the NC receives for the block
    int16_t frame;      // CHECK_FRAME: FRAME_ bits
    int16_t places;     // CHECK_DECIMALS: the most decimal places on the line
    int16_t uncarried;  // CHECK_CARRY: bytes of the line above the data bits
    uint8_t uncarried_byte;  // the first of them
    char text[CHECK_TEXT + 1];  // the line's start, unprintable characters as '?'
};

struct CheckResult {
    int16_t broken;  // rule bits broken anywhere in the file
    int32_t lines;   // offending lines in all
    int16_t shown;   // findings held, the first lines in file order
    CheckFinding findings[CHECK_SHOWN];
    // Bytes the line cannot carry, counted whatever the rules: the station
    // warns of them before every transfer.
    int32_t uncarried_bytes;
    int32_t uncarried_lines;
    int32_t first_uncarried_line;  // 0 none
};

// Runs the file (opened "r", read from its start; left at its end, or at
// its start when no rule is asked) through the rules (a sum of CHECK_
// bits; -1 all). decimals: NCnDECIMALS;
// line_end: characters the NC receives for each line end (1 for a bare LF,
// after which the transfer opens with no line end of its own); data_bits:
// NCnDATA, the bits of a character on the line. Returns the bits broken.
int16_t check_program(PcFile* file, int16_t rules, int16_t decimals, int16_t line_end, int16_t data_bits,
                      CheckResult* result);

// One finding as shown and logged: "line 12: ...: G01 X5".
void describe_finding(const CheckFinding& f, int16_t decimals, char* out, int size);

// Before any transfer: a WARNING (and the text on the transfer screen when
// show) when the program holds bytes the NC's data bits cannot carry, which
// would reach it with their high bits cleared, as other characters. The
// file is read from its start and rewound. 1 when it warned.
int16_t warn_uncarried_bytes(PcFile* file, const NcRecord& nc, const char* path, bool show);

// Before the port opens: checks the program with the NC's rules, and when
// it breaks one shows and logs the first offending lines and asks the
// operator. 1 to send (clean, or Enter), 0 to stop (Esc, or no key in
// KEYTIMEOUT). broken gets the rule bits the program broke.
int16_t check_before_sending(PcFile* file, const NcRecord& nc, const char* path, int16_t* broken);
