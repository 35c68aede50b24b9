// The flat JSON objects of the stations' states and events.
#include "shop/shop_json.h"

#include <cstdio>

namespace {

// Parses one flat JSON object and quotes texts for output. Reader goes through the text once, its
// index i moving past whatever a method accepts. take skips only blanks when the character
// differs, so shop_parse_flat_json can use it to try what comes next; a false from string, hex4 or
// scalar may leave i midway and ends the parse. Fields collect in a local map and reach the caller
// only once the whole text is accepted. Reader refers to the text without copying it, so the text
// must outlive it.
struct Reader {
    const std::string& s;
    size_t i = 0;
    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool take(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // U+20AC, for one, is below 0x10000 and becomes the three bytes E2 82 AC.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    // Takes exactly four digits in either case: "00e9" gives 0xE9. On false, v may be half built.
    bool hex4(unsigned* v) {
        if (i + 4 > s.size()) return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            *v <<= 4;
            if (c >= '0' && c <= '9') *v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') *v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *v |= unsigned(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Appends to out, so the caller passes an empty string. Bytes from 0x80 up are copied without
    // a check that they are UTF-8.
    bool string(std::string* out) {
        if (!take('"')) return false;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += char(c);
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned low;
                        if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
                        i += 2;
                        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        // A low half on its own stands for no character.
                        return false;
                    }
                    utf8(*out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // null comes back as the text "null", which the caller cannot tell from a quoted "null". For
    // 1.5 this stops at the dot, and the parser then finds neither comma nor brace and refuses the
    // object.
    bool scalar(std::string* out) {
        blanks();
        if (s.compare(i, 4, "null") == 0) {
            i += 4;
            *out = "null";
            return true;
        }
        size_t b = i;
        if (i < s.size() && s[i] == '-') ++i;
        size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // No digits refuses true and a lone minus. The 20 characters include the sign, so a value
        // can still be too large for int64_t; whoever converts it must allow for that.
        if (i == digits || i - b > 20) return false;
        *out = s.substr(b, i - b);
        return true;
    }
};

}  // namespace

bool shop_parse_flat_json(const std::string& text, ShopJsonObject* out) {
    Reader r{text};
    ShopJsonObject fields;
    if (!r.take('{')) return false;
    // An empty object is valid. After a comma the loop needs another name, so a trailing comma is
    // refused.
    if (!r.take('}')) {
        do {
            std::string name, value;
            if (!r.string(&name) || !r.take(':')) return false;
            r.blanks();
            if (r.i < text.size() && text[r.i] == '"') {
                if (!r.string(&value)) return false;
            } else if (!r.scalar(&value)) {
                return false;
            }
            // A name that comes twice keeps its last value.
            fields[name] = value;
        } while (r.take(','));
        if (!r.take('}')) return false;
    }
    r.blanks();
    if (r.i != text.size()) return false;
    *out = std::move(fields);
    return true;
}

std::string shop_json_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and be escaped as control
        // characters.
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
