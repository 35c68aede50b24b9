// Independent models of how the station reads its text files, written from
// the file rules rather than from the code, so a fuzz target can tell a
// wrong result from a right one and not only a crash from no crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

// A DOS text-mode read of the raw bytes: CR LF is one LF, byte 26 ends the file.
inline std::string text_mode(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == 26) break;
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

// One line as a line reader gives it, and where in the text-mode stream the
// reader stands after it.
struct Piece {
    std::string text;
    size_t end;
};

// The lines a line reader gives for a stream already read in text mode: each
// physical line in pieces of at most 127 characters, the line feed, leading
// blanks and tabs dropped, a content reader also cutting at '#', empty
// results skipped. A zero byte ends a line's text, as in any C string.
inline std::vector<Piece> reader_pieces(const std::string& text, bool content) {
    std::vector<Piece> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        while (len < 127 && pos + len < text.size()) {
            ++len;
            if (text[pos + len - 1] == '\n') break;
        }
        std::string piece = text.substr(pos, len);
        pos += len;
        size_t stop = piece.find_first_of(std::string("\n\0", 2));
        if (stop != std::string::npos) piece.resize(stop);
        size_t start = piece.find_first_not_of(" \t");
        piece = start == std::string::npos ? std::string() : piece.substr(start);
        if (content) {
            size_t hash = piece.find('#');
            if (hash != std::string::npos) piece.resize(hash);
        }
        if (!piece.empty()) pieces.push_back({piece, pos});
    }
    return pieces;
}

// The lines a line reader gives for a whole file.
inline std::vector<std::string> reader_lines(const std::string& raw, bool content) {
    std::vector<std::string> lines;
    for (auto& p : reader_pieces(text_mode(raw), content)) lines.push_back(p.text);
    return lines;
}

// A DOS text-mode write: LF goes out as CR LF.
inline std::string text_write(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A configuration number: white space, one sign, digits, modulo 65536.
inline int16_t number(const std::string& v) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n' ||
                            v[i] == '\v' || v[i] == '\f'))
        ++i;
    bool neg = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
    int64_t value = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) value = (value * 10 + (v[i] - '0')) % 65536;
    if (neg) value = (65536 - value) % 65536;
    return int16_t(value >= 32768 ? value - 65536 : value);
}

// The program number on one line of a program, by the rule of the whole
// station: a line of blanks, fill, '%' and comments (in parentheses, or
// after ';' or a '&' as of a tape's header) comes before the first block
// (0); a line that begins with O, o or ':' and a digit gives the number
// (1, digits filled, at most 15 kept); any other line is the first block
// and there is none (2).
inline int program_number_line(const std::string& line, std::string* digits) {
    constexpr int COMMENT = -1;  // a comment's place, unlike any byte of the text
    std::vector<int> bare;
    bool comment = false;
    for (char ch : line) {
        const int c = static_cast<unsigned char>(ch);
        if (comment) {
            comment = c != ')';
            continue;
        }
        if (c == '(' || c == ';' || c == '&') bare.push_back(COMMENT);
        if (c == ';' || c == '&') break;
        if (c == '(') comment = true;
        else bare.push_back(c);
    }
    size_t p = 0;
    auto lead = [](int c) {
        return c == COMMENT || c == ' ' || c == '\t' || c == '\r' || c == '%' || c == 0 || c == 127 || c == 255 ||
               c == 26;
    };
    while (p < bare.size() && lead(bare[p])) ++p;
    if (p == bare.size()) return 0;
    const int a = bare[p];
    if ((a != 'O' && a != 'o' && a != ':') || p + 1 == bare.size() || bare[p + 1] < '0' || bare[p + 1] > '9') return 2;
    digits->clear();
    for (size_t d = p + 1; d < bare.size() && bare[d] >= '0' && bare[d] <= '9'; ++d)
        if (digits->size() < 15) *digits += char(bare[d]);
    return 1;
}

}  // namespace model
