// The check before sending over a random program file, against a model of
// its rules worked out on the file's text as a whole: the lines as text mode
// reads them, comments blotted out, each rule looked for on its own.
#pragma once

#include <algorithm>

#include "harness.h"
#include "model.h"
#include "rules/program_check.h"

namespace fuzz {

// The expected verdict on one physical line of the file. check_model fills one entry per line,
// setting a bit in rules for each rule broken and storing a rule's details only together with its
// bit, so an entry with rules zero is a line that must not be reported. program_check_one then
// walks these entries beside the findings of check_program.
struct CheckModelLine {
    int16_t rules = 0;
    uint8_t character = 0;
    int16_t block = 0;
    int16_t frame = 0;
    int16_t places = 0;
    int16_t uncarried = 0;
    uint8_t uncarried_byte = 0;
};

// Lower case letters are absent from the list, so they break the rule. A zero byte does too, since
// a std::string search doesn't count the terminator as a character.
inline bool model_iso840(char c) {
    static const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t\r%()+,-./:#*=[]";
    return allowed.find(c) != std::string::npos;
}

// Every comment, from '(' to ')' or the line's end, as one mark that is
// neither a digit nor a blank, so that it ends whatever word it cuts.
inline std::string without_comments(const std::string& line) {
    std::string out;
    bool comment = false;
    for (char c : line) {
        if (comment) {
            comment = c != ')';
            continue;
        }
        if (c == '(') {
            comment = true;
            // "M3(x)0" becomes "M3|0", which must not read as M30. An unclosed comment reaches
            // only to the end of its own line, as each line is passed in separately.
            out += '|';
        } else {
            out += c;
        }
    }
    return out;
}

// Counts the digits directly after each point and keeps the longest run, trailing zeros included:
// "X1.250 Y2.5" gives 3. A point with no digit after it counts as 0.
inline int16_t most_places(const std::string& bare) {
    int16_t most = 0;
    for (size_t i = 0; i < bare.size(); ++i) {
        if (bare[i] != '.') continue;
        size_t j = i + 1;
        while (j < bare.size() && bare[j] >= '0' && bare[j] <= '9') ++j;
        most = std::max<int16_t>(most, int16_t(std::min<size_t>(j - i - 1, INT16_MAX)));
    }
    return most;
}

inline bool ends_program(const std::string& bare) {
    for (size_t i = 0; i < bare.size(); ++i) {
        if (bare[i] != 'M') continue;
        size_t j = i + 1;
        while (j < bare.size() && (bare[j] == ' ' || bare[j] == '\t')) ++j;
        // Takes the whole run of digits, so M300 is not mistaken for M30.
        size_t d = j;
        while (d < bare.size() && bare[d] >= '0' && bare[d] <= '9') ++d;
        std::string digits = bare.substr(j, d - j);
        // Leading zeros don't matter: "M 002" leaves "2". For all zeros the search returns npos,
        // which min cuts to the length; the string ends up empty and matches no end code.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        if (d > j && (digits == "30" || digits == "2" || digits == "99")) return true;
    }
    // Other controls' ends, as words of capitals: RTS, RET, END PGM.
    std::vector<std::pair<size_t, std::string>> words;
    // Splits into unbroken runs of capitals, so RETURN is one word and doesn't pass for RET. The
    // start positions are kept to examine the gap between END and PGM.
    for (size_t i = 0; i < bare.size();) {
        if (bare[i] < 'A' || bare[i] > 'Z') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < bare.size() && bare[j] >= 'A' && bare[j] <= 'Z') ++j;
        words.push_back({i, bare.substr(i, j - i)});
        i = j;
    }
    for (size_t w = 0; w < words.size(); ++w) {
        if (words[w].second == "RTS" || words[w].second == "RET") return true;
        if (words[w].second == "END" && w + 1 < words.size() && words[w + 1].second == "PGM") {
            // The 3 is the length of END. Only blanks and tabs may lie between: in "END PGM" the
            // first other character from 3 on is at 4, where PGM starts, but in "END 5 PGM" it is
            // the 5.
            const size_t gap_from = words[w].first + 3, gap_to = words[w + 1].first;
            if (bare.find_first_not_of(" \t", gap_from) == gap_to) return true;
        }
    }
    return false;
}

inline std::vector<CheckModelLine> check_model(const std::string& raw, int16_t rules, int16_t decimals,
                                               int16_t line_end, int16_t data_bits) {
    // Drops bits outside the known rules, so the -1 that program_check_one may pass means every
    // rule.
    rules &= CHECK_ALL;
    decimals = std::max<int16_t>(decimals, 0);
    const std::string text = model::text_mode(raw);
    std::vector<std::string> lines;
    // Remembers which lines had a line feed, because the block length rule below leaves out an
    // unfinished last line. A file ending in a line feed gets no extra empty line.
    std::vector<bool> ended;
    size_t from = 0;
    while (from < text.size()) {
        size_t lf = text.find('\n', from);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(from));
            ended.push_back(false);
            break;
        }
        lines.push_back(text.substr(from, lf - from));
        ended.push_back(true);
        from = lf + 1;
    }
    auto first_nonblank = [](const std::string& l) { return l.find_first_not_of(" \t"); };
    const bool percent_first = !lines.empty() && first_nonblank(lines[0]) != std::string::npos &&
                               lines[0][first_nonblank(lines[0])] == '%';
    bool o_number = false;
    std::string digits;
    // The first line that is more than lead-in decides. "%", "(HEAD)", "O12" has a number; "G0"
    // followed by "O12" has none.
    for (const std::string& l : lines) {
        const int found = model::program_number_line(l, &digits);
        if (found == 0) continue;
        o_number = found == 1;
        break;
    }
    bool program_end = false;
    for (const std::string& l : lines)
        if (ends_program(without_comments(l))) program_end = true;
    const size_t count = std::max<size_t>(lines.size(), 1);
    if (lines.empty()) {
        lines.push_back("");
        ended.push_back(false);
    }
    std::vector<CheckModelLine> out(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& l = lines[i];
        CheckModelLine& m = out[i];
        if (rules & CHECK_ISO840) {
            auto bad = std::find_if(l.begin(), l.end(), [](char c) { return !model_iso840(c); });
            if (bad != l.end()) {
                m.rules |= CHECK_ISO840;
                m.character = uint8_t(*bad);
            }
        }
        // The block length leaves out '%' and CR but includes the line end: "G01X5" on a later
        // line is 5 + 1 = 6 and passes, while a line end of 2 makes it 7, which is odd and breaks
        // the rule.
        const long sent = long(std::count_if(l.begin(), l.end(), [](char c) { return c != '%' && c != '\r'; }));
        const long block = sent + line_end;
        if ((rules & CHECK_TV) && sent > 0 && ended[i] && !(i == 0 && line_end <= 1) && block % 2 == 1) {
            m.rules |= CHECK_TV;
            m.block = int16_t(std::min<long>(block, INT16_MAX));
        }
        if (rules & CHECK_FRAME) {
            const size_t o_line = std::min<size_t>(percent_first ? 1 : 0, count - 1);
            if (i == 0 && !percent_first) m.frame |= FRAME_NO_PERCENT;
            if (i == o_line && !o_number) m.frame |= FRAME_NO_O_NUMBER;
            if (i == count - 1 && !program_end) m.frame |= FRAME_NO_END;
            if (m.frame) m.rules |= CHECK_FRAME;
        }
        const int16_t places = most_places(without_comments(l));
        if ((rules & CHECK_DECIMALS) && places > decimals) {
            m.rules |= CHECK_DECIMALS;
            m.places = places;
        }
        // With 7 data bits the limit is 128. With 8 it is 256, which no byte reaches, so the rule
        // can't be broken. The uint8_t casts below matter because a signed char above 127 would
        // compare as negative.
        const unsigned limit = 1u << data_bits;
        auto wide = std::find_if(l.begin(), l.end(), [&](char c) { return uint8_t(c) >= limit; });
        if ((rules & CHECK_CARRY) && wide != l.end()) {
            m.rules |= CHECK_CARRY;
            m.uncarried_byte = uint8_t(*wide);
            m.uncarried = int16_t(std::count_if(l.begin(), l.end(), [&](char c) { return uint8_t(c) >= limit; }));
        }
    }
    return out;
}

// Input: a setup byte (rules in its low four bits, all of them with bit 7;
// the line end's length 1 to 3 from bits 4 and 5; bit 6 a line of 7 data
// bits and its rule), a byte of decimals (signed), then the program file.
inline int program_check_one(const uint8_t* data, size_t size) {
    fresh_station();
    const uint8_t c0 = size > 0 ? data[0] : 0;
    const int16_t data_bits = c0 & 0x40 ? 7 : 8;
    const int16_t rules = c0 & 0x80 ? int16_t(-1) : int16_t((c0 & 15) | (c0 & 0x40 ? CHECK_CARRY : 0));
    // Bits 4 and 5 hold 0 to 3, giving lengths 1, 2, 3 and 1 again.
    const int16_t line_end = int16_t(1 + (c0 >> 4 & 3) % 3);
    // The remainder keeps its sign, so the range is -9 to 9: byte 0xF3 is -13 and gives -3, which
    // exercises the clamp to 0 in the model.
    const int16_t decimals = size > 1 ? int16_t(int8_t(data[1]) % 10) : 4;
    const std::string raw = size > 2 ? std::string(reinterpret_cast<const char*>(data) + 2, size - 2) : std::string();
    write("prog.nc", raw);

    PcFile* f = pc_fopen("prog.nc", "r");
    FUZZ_CHECK(f != nullptr);
    CheckResult r;
    const int16_t broken = check_program(f, rules, decimals, line_end, data_bits, &r);
    pc_fclose(f);

    const std::vector<CheckModelLine> model = check_model(raw, rules, decimals, line_end, data_bits);
    int16_t model_broken = 0;
    int32_t model_lines = 0;
    // Indexes of the broken lines in file order, so finding i must describe the line at
    // offending[i].
    std::vector<size_t> offending;
    for (size_t i = 0; i < model.size(); ++i) {
        model_broken |= model[i].rules;
        if (model[i].rules) {
            ++model_lines;
            offending.push_back(i);
        }
    }
    FUZZ_CHECK(broken == r.broken);
    FUZZ_CHECK(r.broken == model_broken);
    FUZZ_CHECK(r.lines == model_lines);
    // lines counts every offending line, whereas the stored findings stop at CHECK_SHOWN.
    FUZZ_CHECK(r.shown == std::min<int32_t>(model_lines, CHECK_SHOWN));
    for (int i = 0; i < r.shown; ++i) {
        const CheckFinding& got = r.findings[i];
        const CheckModelLine& want = model[offending[size_t(i)]];
        FUZZ_CHECK(got.line == int32_t(offending[size_t(i)] + 1));
        FUZZ_CHECK(got.rules == want.rules);
        // A detail is compared only if its rule is broken on that line; otherwise its value is
        // left open. frame is compared regardless, so it must be zero when nothing of the frame is
        // missing.
        FUZZ_CHECK(!(want.rules & CHECK_ISO840) || got.character == want.character);
        FUZZ_CHECK(!(want.rules & CHECK_TV) || got.block == want.block);
        FUZZ_CHECK(got.frame == want.frame);
        FUZZ_CHECK(!(want.rules & CHECK_DECIMALS) || got.places == want.places);
        FUZZ_CHECK(!(want.rules & CHECK_CARRY) || (got.uncarried == want.uncarried &&
                                                   got.uncarried_byte == want.uncarried_byte));
        char text[256];
        describe_finding(got, decimals, text, sizeof text);
        // Only the start of the description is fixed, with lines numbered from 1; the wording
        // after the colon may change without failing here.
        const std::string prefix = "line " + std::to_string(got.line) + ":";
        FUZZ_CHECK(std::string(text).compare(0, prefix.size(), prefix) == 0);
    }
    return 0;
}

}  // namespace fuzz
