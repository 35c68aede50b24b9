// The program number: one reading of "O1234" for every part of the station
// and for the vault's office. Bytes in, no file or PC call here, so that
// the office library links it without the station (the file's reading is
// program_number_file.cpp).
#include "catalogue/program_number.h"

#include <cstring>

namespace {

enum Phase : int16_t {
    LEAD = 0,          // blanks, fill and '%' at the line's start
    ADDRESS = 1,       // after 'O' or ':', a digit must follow
    DIGITS = 2,
    COMMENT = 3,       // inside parentheses, until ')' or the line's end
    LINE_COMMENT = 4,  // after ';' (or a tape header's '&'), until the line's end
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Leader and fill as tapes and controls write them: they are no block.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == 0 || c == 127 || c == 255 || c == 26; }

// The digits of a number, leading zeros aside ("0" stays "0").
const char* significant(const char* n) {
    if (*n == 'O' || *n == 'o' || *n == ':') ++n;
    while (n[0] == '0' && is_digit(n[1])) ++n;
    return n;
}

}  // namespace

void program_number_start(ProgramNumberScan* scan) { *scan = ProgramNumberScan{}; }

int16_t program_number_take(ProgramNumberScan* s, int c) {
    if (s->state != NUMBER_LOOKING) return s->state;
    switch (s->phase) {
    case DIGITS:
        if (is_digit(c)) {
            if (s->length < PROGRAM_NUMBER_DIGITS) s->digits[s->length++] = char(c);
            s->digits[s->length] = 0;
        } else {
            s->state = NUMBER_FOUND;
        }
        return s->state;
    case ADDRESS:
        if (is_digit(c)) {
            s->phase = DIGITS;
            s->digits[0] = char(c);
            s->digits[1] = 0;
            s->length = 1;
        } else {
            s->state = NUMBER_NONE;  // a word that begins with O is a block
        }
        return s->state;
    case COMMENT:
        if (c == ')') s->phase = LEAD;
        else if (c == '\n') s->phase = LEAD;
        return s->state;
    case LINE_COMMENT:
        if (c == '\n') s->phase = LEAD;
        return s->state;
    default: break;
    }
    if (c < 0 || c == '\n' || c == '%' || is_blank(c)) return s->state;
    if (c == '(') s->phase = COMMENT;
    else if (c == ';' || c == '&') s->phase = LINE_COMMENT;
    else if (c == 'O' || c == 'o' || c == ':') s->phase = ADDRESS;
    else s->state = NUMBER_NONE;
    return s->state;
}

bool same_program_number(const char* a, const char* b) {
    if (!a || !b) return false;
    a = significant(a);
    b = significant(b);
    return is_digit(*a) && std::strcmp(a, b) == 0;
}
