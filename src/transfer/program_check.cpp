// The check before sending. Each rule stands for an alarm a controller
// raises while it reads the program: 1 a character outside ISO 840, the tape
// code (TH); 2 a block of an odd number of characters when the control's TV
// check is on, counted as the NC receives the block: the file's '%' and CR
// never go out, each line end goes out as LF, or LF CR under TERM, or as the
// NC's own line end says (TV); 4 a program without its frame: '%' first, an
// O number, an end (M30, M02, M99, or another control's RTS, RET, END PGM);
// 8 a number with more decimal places than the control takes; 16 a byte the
// line's data bits cannot carry, which the NC would get as another character.
#include "transfer/program_check.h"

#include <cstdio>
#include <cstring>

#include "console/keys.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "station/station.h"
#include "status/status.h"
#include "transfer/program_number.h"
#include "transfer/transfer.h"

// ISO 840's characters as the controls read them from a program: capitals,
// digits, the blank and tab, the signs of addresses and comments, and those
// of macro statements.
bool iso840_character(int c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr(" \t\r%()+,-./:#*=[]", c) != nullptr;
}

namespace {

constexpr int LF = 10;
constexpr int CR = 13;

// What one line of the file holds, for every rule.
struct LineFacts {
    bool any;            // the line exists (not the end of the file)
    bool line_end;       // it ends with LF (the last may not)
    int32_t sent;        // its bytes that go out: all but '%' and CR
    int first_bad;       // first character outside ISO 840, or -1
    int16_t places;      // most decimal places of a number outside comments
    bool percent_first;  // blanks aside, it begins with '%'
    bool program_end;    // an end of program outside comments
    int16_t uncarried;   // bytes above the line's data bits
    uint8_t uncarried_byte;
    char text[CHECK_TEXT + 1];
};

// Words of letters that end a program on other controls: Okuma's RTS,
// Siemens' RET (subprogram returns) and Heidenhain's END PGM.
struct EndWords {
    char word[4];
    int length;      // letters in the current word; 4 for a longer one
    bool after_end;  // the last word was END, blanks since
};

// The word ends at c (a character that is not a capital).
bool end_word(EndWords& w, int c) {
    bool end = false;
    if (w.length > 0) {
        w.word[w.length < 4 ? w.length : 3] = 0;
        const bool three = w.length == 3;
        end = three && (std::strcmp(w.word, "RTS") == 0 || std::strcmp(w.word, "RET") == 0 ||
                        (w.after_end && std::strcmp(w.word, "PGM") == 0));
        w.after_end = three && std::strcmp(w.word, "END") == 0;
        w.length = 0;
    }
    if (c != ' ' && c != '\t') w.after_end = false;
    return end;
}

// number: the scan for the program's number, fed every byte of the file in
// the first pass (null in the second); mask: the bits the line carries.
LineFacts read_line(PcFile* file, ProgramNumberScan* number, uint8_t mask) {
    LineFacts f{};
    f.first_bad = -1;
    bool leading = true;  // only blanks and tabs so far
    bool comment = false;
    EndWords words{};
    int16_t places = -1;  // digits after a '.', or -1 outside a fraction
    int pending_m = 0;    // 1 after an M, 2 inside its digits
    int m_value = 0;
    int length = 0;
    auto end_m = [&]() {
        if (pending_m == 2 && (m_value == 30 || m_value == 2 || m_value == 99)) f.program_end = true;
        pending_m = 0;
    };
    for (;;) {
        int c = pc_fgetc(file);
        if (number) program_number_take(number, c);
        if (c < 0) break;
        f.any = true;
        if (c == LF) {
            f.line_end = true;
            break;
        }
        if (length < CHECK_TEXT) f.text[length++] = c >= 32 && c < 127 ? char(c) : '?';
        if (c != '%' && c != CR) ++f.sent;
        if (f.first_bad < 0 && !iso840_character(c)) f.first_bad = c;
        if (c & ~mask) {
            if (f.uncarried == 0) f.uncarried_byte = uint8_t(c);
            if (f.uncarried < INT16_MAX) ++f.uncarried;
        }
        if (leading && c != ' ' && c != '\t') {
            leading = false;
            f.percent_first = c == '%';
        }
        if (comment) {
            if (c == ')') comment = false;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            if (words.length < 3) words.word[words.length] = char(c);
            if (words.length < 4) ++words.length;
        } else if (end_word(words, c)) {
            f.program_end = true;
        }
        if (c == '(') {
            comment = true;
            places = -1;
            end_m();
            continue;
        }
        if (c >= '0' && c <= '9') {
            if (places >= 0 && places < INT16_MAX && ++places > f.places) f.places = places;
            if (pending_m) {
                pending_m = 2;
                if (m_value < 1000) m_value = m_value * 10 + (c - '0');
            }
            continue;
        }
        if ((c == ' ' || c == '\t') && pending_m == 1) continue;  // "M 30"
        end_m();
        places = c == '.' ? 0 : -1;
        if (c == 'M') {
            pending_m = 1;
            m_value = 0;
        }
    }
    end_m();
    if (end_word(words, LF)) f.program_end = true;
    f.text[length] = 0;
    return f;
}

void note(CheckResult* r, const CheckFinding& f) {
    r->broken = int16_t(r->broken | f.rules);
    ++r->lines;
    if (r->shown < CHECK_SHOWN) r->findings[r->shown++] = f;
}

// Appends to out, never past size.
void append(char* out, int size, const char* text) {
    int n = int(std::strlen(out));
    if (n < size - 1) std::snprintf(out + n, size_t(size - n), "%s", text);
}

}  // namespace

int16_t check_program(PcFile* file, int16_t rules, int16_t decimals, int16_t line_end, int16_t data_bits,
                      CheckResult* result) {
    *result = CheckResult{};
    rules = int16_t(rules & CHECK_ALL);
    if (decimals < 0) decimals = 0;
    const uint8_t mask = data_bits >= 5 && data_bits < 8 ? uint8_t(0xFF >> (8 - data_bits)) : 0xFF;

    // First the frame as a whole, so that what it lacks can be put on the
    // line where it belongs, in file order with the rest.
    bool percent_first = false, program_end = false;
    ProgramNumberScan number;
    program_number_start(&number);
    int32_t lines = 0;
    for (LineFacts f; (f = read_line(file, &number, mask)).any;) {
        if (++lines == 1) percent_first = f.percent_first;
        program_end = program_end || f.program_end;
        if (f.uncarried) {
            if (!result->first_uncarried_line) result->first_uncarried_line = lines;
            ++result->uncarried_lines;
            result->uncarried_bytes += f.uncarried;
        }
    }
    const bool o_number = number.state == NUMBER_FOUND;
    pc_rewind(file);
    if (!rules) return 0;  // only the bytes the line cannot carry were asked for
    const int32_t o_line = percent_first ? 2 : 1;  // where the O number belongs
    const int32_t last = lines > 0 ? lines : 1;

    for (int32_t n = 1; n <= last; ++n) {
        LineFacts f = read_line(file, nullptr, mask);
        CheckFinding c{};
        c.line = n;
        std::memcpy(c.text, f.text, sizeof c.text);
        if ((rules & CHECK_ISO840) && f.first_bad >= 0) {
            c.rules |= CHECK_ISO840;
            c.character = uint8_t(f.first_bad);
        }
        // The NC skips what comes before its first line end, a block of a
        // line end alone carries nothing to count, and a last line without
        // one is ended by the closing '%'.
        const int32_t block = f.sent + line_end;
        const bool leader = n == 1 && line_end <= 1;
        if ((rules & CHECK_TV) && !leader && f.sent > 0 && f.line_end && block % 2 != 0) {
            c.rules |= CHECK_TV;
            c.block = int16_t(block > INT16_MAX ? INT16_MAX : block);
        }
        if (rules & CHECK_FRAME) {
            if (n == 1 && !percent_first) c.frame |= FRAME_NO_PERCENT;
            if (n == (o_line <= last ? o_line : last) && !o_number) c.frame |= FRAME_NO_O_NUMBER;
            if (n == last && !program_end) c.frame |= FRAME_NO_END;
            if (c.frame) c.rules |= CHECK_FRAME;
        }
        if ((rules & CHECK_DECIMALS) && f.places > decimals) {
            c.rules |= CHECK_DECIMALS;
            c.places = f.places;
        }
        if ((rules & CHECK_CARRY) && f.uncarried) {
            c.rules |= CHECK_CARRY;
            c.uncarried = f.uncarried;
            c.uncarried_byte = f.uncarried_byte;
        }
        if (c.rules) note(result, c);
    }
    return result->broken;
}

void describe_finding(const CheckFinding& f, int16_t decimals, char* out, int size) {
    if (size <= 0) return;
    std::snprintf(out, size_t(size), "line %ld:", long(f.line));
    char part[64];
    const char* sep = " ";
    if (f.rules & CHECK_ISO840) {
        if (f.character > 32 && f.character < 127)
            std::snprintf(part, sizeof part, "%scharacter '%c' outside ISO 840", sep, f.character);
        else
            std::snprintf(part, sizeof part, "%scharacter 0x%02X outside ISO 840", sep, f.character);
        append(out, size, part);
        sep = "; ";
    }
    if (f.rules & CHECK_TV) {
        std::snprintf(part, sizeof part, "%sodd block of %d characters (TV check)", sep, f.block);
        append(out, size, part);
        sep = "; ";
    }
    if (f.rules & CHECK_FRAME) {
        if (f.frame & FRAME_NO_PERCENT) append(out, size, sep), append(out, size, "no '%' first"), sep = "; ";
        if (f.frame & FRAME_NO_O_NUMBER) append(out, size, sep), append(out, size, "no O number"), sep = "; ";
        if (f.frame & FRAME_NO_END) append(out, size, sep), append(out, size, "no M30, M02 or M99"), sep = "; ";
    }
    if (f.rules & CHECK_DECIMALS) {
        std::snprintf(part, sizeof part, "%s%d decimal places, more than %d", sep, f.places,
                      decimals < 0 ? 0 : decimals);
        append(out, size, part);
        sep = "; ";
    }
    if (f.rules & CHECK_CARRY) {
        std::snprintf(part, sizeof part, "%s%d byte(s) the line cannot carry, the first 0x%02X", sep, f.uncarried,
                      f.uncarried_byte);
        append(out, size, part);
    }
    if (f.text[0]) {
        append(out, size, ": ");
        append(out, size, f.text);
    }
}

int16_t warn_uncarried_bytes(PcFile* file, const NcRecord& nc, const char* path, bool show) {
    if (nc.data >= 8) return 0;
    CheckResult r;
    pc_rewind(file);
    check_program(file, 0, nc.decimals, 1, nc.data, &r);
    pc_rewind(file);
    if (!r.uncarried_bytes) return 0;
    log_event(WARNING, "Bytes the line cannot carry: %ld on %ld line(s) of %s, the first on line %ld (\"%s\" at %d data bits)",
              long(r.uncarried_bytes), long(r.uncarried_lines), path, long(r.first_uncarried_line), nc.name, nc.data);
    if (show) {
        play_cue(CUE_WARNING);
        put_text("\r\nBytes the line cannot carry: %ld, the first on line %ld\r\n", long(r.uncarried_bytes),
                 long(r.first_uncarried_line));
    }
    return 1;
}

int16_t check_before_sending(PcFile* file, const NcRecord& nc, const char* path, int16_t* broken) {
    CheckResult r;
    *broken = check_program(file, nc.check, nc.decimals, int16_t(std::strlen(nc_line_end(&nc))), nc.data, &r);
    pc_rewind(file);
    if (!*broken) {
        log_event(DEBUG2, "Program check passed: %s", path);
        return 1;
    }
    log_event(WARNING, "Program check: %ld line(s) break a rule in %s", long(r.lines), path);
    play_cue(CUE_WARNING);
    put_text("\r\nProgram check: %ld line(s) break a rule\r\n", long(r.lines));
    for (int i = 0; i < r.shown; ++i) {
        char text[256];
        describe_finding(r.findings[i], nc.decimals, text, sizeof text);
        log_event(WARNING, "Program check: %s", text);
        put_text("%s\r\n", text);
    }
    if (r.lines > r.shown) put_text("... and %ld more\r\n", long(r.lines - r.shown));
    put_text("\r\nEnter sends anyway, Esc stops....\r\n");
    // To the shop's status the NC waits for the operator, as at any prompt.
    const int16_t number = int16_t(&nc >= nc_table && &nc < nc_table + 4 ? &nc - nc_table + 1 : 0);
    status_prompt(number, true);
    int16_t key;
    do key = wait_key(settings.keytimeout);
    while (key != KEY_ENTER && key != KEY_ESC && key != 0);
    status_prompt(number, false);
    if (key == KEY_ENTER) {
        log_event(STATUS, "Program check: sent anyway: %s", path);
        put_text("\r\n");
        return 1;
    }
    if (key == 0) log_event(DEBUG1, "Key wait timed out.");
    log_event(WARNING, "Transfer refused by the program check: %s", path);
    return 0;
}
