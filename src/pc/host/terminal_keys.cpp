// Key decoding: what a terminal sends becomes the (character, scan code)
// pairs a PC keyboard gives, for xterm, vt220, rxvt, tmux and the Linux
// console alike.
#include "pc/host/terminal_keys.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "pc/cp437.h"

namespace {

// PC scan codes of the keys the terminal can send.
constexpr uint8_t SCAN_ESC = 0x01, SCAN_1 = 0x02, SCAN_BACKSPACE = 0x0E, SCAN_TAB = 0x0F, SCAN_Q = 0x10,
                  SCAN_ENTER = 0x1C, SCAN_A = 0x1E, SCAN_BACKSLASH = 0x2B, SCAN_SPACE = 0x39,
                  SCAN_F1 = 0x3B, SCAN_F11 = 0x85, SCAN_F12 = 0x86, SCAN_HOME = 0x47, SCAN_UP = 0x48,
                  SCAN_PGUP = 0x49, SCAN_LEFT = 0x4B, SCAN_RIGHT = 0x4D, SCAN_END = 0x4F, SCAN_DOWN = 0x50,
                  SCAN_PGDN = 0x51, SCAN_INSERT = 0x52, SCAN_DELETE = 0x53;
// Shifted, Ctrl and Alt function keys F1 to F10 have scan codes of their own.
constexpr uint8_t SCAN_SHIFT_F1 = 0x54, SCAN_CTRL_F1 = 0x5E, SCAN_ALT_F1 = 0x68;
// So have the cursor block's keys with Ctrl.
constexpr uint8_t SCAN_CTRL_LEFT = 0x73, SCAN_CTRL_RIGHT = 0x74, SCAN_CTRL_END = 0x75, SCAN_CTRL_PGDN = 0x76,
                  SCAN_CTRL_HOME = 0x77, SCAN_CTRL_PGUP = 0x84, SCAN_CTRL_UP = 0x8D, SCAN_CTRL_DOWN = 0x91;

// Scan code of the key that types an ASCII character, 0 for none.
struct ScanRow {
    const char* plain;
    const char* shifted;
    uint8_t first;
};
constexpr ScanRow SCAN_ROWS[] = {
    {"1234567890-=", "!@#$%^&*()_+", SCAN_1},
    {"qwertyuiop[]", "QWERTYUIOP{}", SCAN_Q},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", SCAN_A},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", SCAN_BACKSLASH},
};

uint8_t scan_of_char(uint8_t c) {
    if (c == ' ') return SCAN_SPACE;
    for (const ScanRow& r : SCAN_ROWS) {
        const char* p = std::strchr(r.plain, c);
        if (p && c) return uint8_t(r.first + (p - r.plain));
        p = std::strchr(r.shifted, c);
        if (p && c) return uint8_t(r.first + (p - r.shifted));
    }
    return 0;
}

PcKey extended(uint8_t scan) { return {0, scan}; }

KeyDecodeStep make_key(int consumed, PcKey k) { return {KeyDecodeStatus::key, consumed, k}; }
KeyDecodeStep make_skip(int consumed) { return {KeyDecodeStatus::skip, consumed, {0, 0}}; }
KeyDecodeStep make_wait() { return {KeyDecodeStatus::need_more, 0, {0, 0}}; }

// A single byte that is not the start of a sequence.
KeyDecodeStep decode_plain(uint8_t b) {
    switch (b) {
        case 0: return make_skip(1);
        case 8:
        case 127: return make_key(1, {8, SCAN_BACKSPACE});
        case 9: return make_key(1, {9, SCAN_TAB});
        case 10: return make_key(1, {10, SCAN_ENTER});  // Ctrl+Enter
        case 13: return make_key(1, {13, SCAN_ENTER});
        // Ctrl with \ ] ^ and _: the scan codes of the keys that carry them.
        case 28: return make_key(1, {28, scan_of_char('\\')});
        case 29: return make_key(1, {29, scan_of_char(']')});
        case 30: return make_key(1, {30, scan_of_char('6')});
        case 31: return make_key(1, {31, scan_of_char('-')});
        default: break;
    }
    if (b < 27) return make_key(1, {b, scan_of_char(uint8_t('a' + b - 1))});  // Ctrl+letter
    return make_key(1, {b, scan_of_char(b)});
}

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
enum Modifier { MOD_NONE, MOD_SHIFT, MOD_ALT, MOD_CTRL };
Modifier modifier_of(int param) {
    if (param < 2) return MOD_NONE;
    int bits = param - 1;
    if (bits & 4) return MOD_CTRL;
    if (bits & 2) return MOD_ALT;
    if (bits & 1) return MOD_SHIFT;
    return MOD_NONE;
}

// Function key 1..12 with a modifier.
PcKey function_key(int n, Modifier m) {
    if (n >= 1 && n <= 10) {
        switch (m) {
            case MOD_SHIFT: return extended(uint8_t(SCAN_SHIFT_F1 + n - 1));
            case MOD_CTRL: return extended(uint8_t(SCAN_CTRL_F1 + n - 1));
            case MOD_ALT: return extended(uint8_t(SCAN_ALT_F1 + n - 1));
            default: return extended(uint8_t(SCAN_F1 + n - 1));
        }
    }
    // F11 and F12 with modifiers are not keys the station knows; keep them F11/F12.
    return extended(n == 11 ? SCAN_F11 : SCAN_F12);
}

// Cursor-block key with Ctrl has its own scan code on the PC.
PcKey cursor_key(uint8_t scan, Modifier m) {
    if (m == MOD_CTRL) {
        switch (scan) {
            case SCAN_HOME: return extended(SCAN_CTRL_HOME);
            case SCAN_END: return extended(SCAN_CTRL_END);
            case SCAN_PGUP: return extended(SCAN_CTRL_PGUP);
            case SCAN_PGDN: return extended(SCAN_CTRL_PGDN);
            case SCAN_LEFT: return extended(SCAN_CTRL_LEFT);
            case SCAN_RIGHT: return extended(SCAN_CTRL_RIGHT);
            case SCAN_UP: return extended(SCAN_CTRL_UP);
            case SCAN_DOWN: return extended(SCAN_CTRL_DOWN);
            default: break;
        }
    }
    return extended(scan);
}

// The key named by a CSI or SS3 final byte (no '~'), or scan 0.
PcKey key_of_final(uint8_t final_byte, Modifier m) {
    switch (final_byte) {
        case 'A': return cursor_key(SCAN_UP, m);
        case 'B': return cursor_key(SCAN_DOWN, m);
        case 'C': return cursor_key(SCAN_RIGHT, m);
        case 'D': return cursor_key(SCAN_LEFT, m);
        case 'H': return cursor_key(SCAN_HOME, m);
        case 'F': return cursor_key(SCAN_END, m);
        case 'P': return function_key(1, m);
        case 'Q': return function_key(2, m);
        case 'R': return function_key(3, m);
        case 'S': return function_key(4, m);
        case 'Z': return extended(SCAN_TAB);  // Shift+Tab
        default: return {0, 0};
    }
}

// ESC [ n ~ forms (xterm, vt220, linux console, rxvt, tmux).
PcKey key_of_tilde(int n, Modifier m) {
    switch (n) {
        case 1:
        case 7: return cursor_key(SCAN_HOME, m);
        case 2: return extended(SCAN_INSERT);
        case 3: return extended(SCAN_DELETE);
        case 4:
        case 8: return cursor_key(SCAN_END, m);
        case 5: return cursor_key(SCAN_PGUP, m);
        case 6: return cursor_key(SCAN_PGDN, m);
        case 11: case 12: case 13: case 14: case 15: return function_key(n - 10, m);
        case 17: case 18: case 19: case 20: case 21: return function_key(n - 11, m);
        case 23: case 24: return function_key(n - 12, m);
        default: return {0, 0};
    }
}

// Sequences never grow this long; a longer one is noise.
constexpr size_t MAX_SEQUENCE = 32;

// ESC [ ... : parameters 0x30-0x3F, intermediates 0x20-0x2F, final 0x40-0x7E.
KeyDecodeStep decode_csi(const uint8_t* s, size_t n, bool timed_out) {
    if (n < 3) return timed_out ? make_skip(int(n)) : make_wait();
    if (s[2] == '[') {  // linux console: ESC [ [ A .. E are F1 .. F5
        if (n < 4) return timed_out ? make_skip(int(n)) : make_wait();
        if (s[3] >= 'A' && s[3] <= 'E') return make_key(4, function_key(s[3] - 'A' + 1, MOD_NONE));
        return make_skip(s[3] >= 0x40 && s[3] <= 0x7E ? 4 : 3);
    }
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    bool private_marker = false, intermediate = false;
    size_t i = 2;
    for (; i < n; ++i) {
        uint8_t c = s[i];
        if (c >= '0' && c <= '9') {
            if (count < 4 && params[count] < 10000) params[count] = params[count] * 10 + (c - '0');
        } else if (c == ';') {
            ++count;
        } else if (c >= 0x3C && c <= 0x3F) {
            private_marker = true;
        } else if (c >= 0x20 && c <= 0x2F) {
            intermediate = true;
        } else if (c >= 0x40 && c <= 0x7E) {
            break;
        } else {
            // A control byte inside the sequence: it was broken off; the byte
            // is looked at again as input of its own.
            return make_skip(int(i));
        }
        if (i + 1 >= MAX_SEQUENCE) return make_skip(int(i + 1));
    }
    if (i >= n) return timed_out ? make_skip(int(n)) : make_wait();
    int consumed = int(i + 1);
    uint8_t final_byte = s[i];
    if (private_marker || intermediate) return make_skip(consumed);
    Modifier m = modifier_of(params[1]);
    PcKey k = final_byte == '~' ? key_of_tilde(params[0], m) : key_of_final(final_byte, m);
    if (k.scan == 0) return make_skip(consumed);
    return make_key(consumed, k);
}

// ESC O x: cursor keys in application mode, F1 to F4 (vt100, xterm, tmux),
// the keypad in application mode.
KeyDecodeStep decode_ss3(const uint8_t* s, size_t n, bool timed_out) {
    size_t i = 2;
    int mod = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9' && i < 6) mod = mod * 10 + (s[i++] - '0');
    if (i >= n) return timed_out ? make_skip(int(n)) : make_wait();
    uint8_t c = s[i];
    int consumed = int(i + 1);
    if (c == 'M') return make_key(consumed, {13, SCAN_ENTER});  // keypad Enter
    // Keypad in application mode: j * k + m - n . o / p..y 0..9 X =
    static const char keypad[] = "*+,-./0123456789";
    if (c >= 'j' && c <= 'y') {
        uint8_t ch = uint8_t(keypad[c - 'j']);
        return make_key(consumed, {ch, scan_of_char(ch)});
    }
    if (c == 'X') return make_key(consumed, {'=', scan_of_char('=')});
    PcKey k = key_of_final(c, modifier_of(mod));
    if (k.scan == 0) return make_skip(c >= 0x40 && c <= 0x7E ? consumed : int(i));
    return make_key(consumed, k);
}

KeyDecodeStep decode_escape(const uint8_t* s, size_t n, bool timed_out) {
    if (n < 2) return timed_out ? make_key(1, {27, SCAN_ESC}) : make_wait();
    uint8_t b = s[1];
    if (b == '[') return decode_csi(s, n, timed_out);
    if (b == 'O') return decode_ss3(s, n, timed_out);
    if (b >= 'a' && b <= 'z') return make_key(2, extended(scan_of_char(b)));  // Alt+letter
    if (b >= 'A' && b <= 'Z') return make_key(2, extended(scan_of_char(uint8_t(b | 0x20))));
    if (b > ' ' && b < 0x7F) return make_skip(2);  // Alt with another key: none the PC station uses
    // Esc followed by a control byte (another Esc, Enter...): the Esc stands
    // alone and the next byte is a key of its own.
    return make_key(1, {27, SCAN_ESC});
}

// A character beyond ASCII in UTF-8: the code page 437 byte that shows it.
KeyDecodeStep decode_utf8(const uint8_t* s, size_t n, bool timed_out) {
    uint8_t b = s[0];
    int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (b >= 0xF8) len = 0;
    if (len == 0) return make_skip(1);
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) {
        if (size_t(i) >= n) return timed_out ? make_skip(i) : make_wait();
        if ((s[i] & 0xC0) != 0x80) return make_skip(i);
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    int byte = cp437_from_unicode(cp);
    if (byte < 0x80) return make_skip(len);  // the PC has no such glyph, or an overlong form
    return make_key(len, {uint8_t(byte), 0});
}

}  // namespace

KeyDecodeStep decode_terminal_key(const uint8_t* bytes, size_t n, bool utf8, bool timed_out) {
    if (n == 0) return make_wait();
    uint8_t b = bytes[0];
    if (b == 27) return decode_escape(bytes, n, timed_out);
    if (b < 0x80) return decode_plain(b);
    if (utf8) return decode_utf8(bytes, n, timed_out);
    // A single-byte locale: the character the locale gives this byte.
    wint_t wc = btowc(b);
    int byte = wc == WEOF ? -1 : cp437_from_unicode(char32_t(wc));
    if (byte < 0x80) return make_skip(1);
    return make_key(1, {uint8_t(byte), 0});
}

std::vector<PcKey> decode_terminal_keys(const uint8_t* bytes, size_t n, bool utf8, bool timed_out,
                                        size_t* used) {
    std::vector<PcKey> keys;
    size_t pos = 0;
    while (pos < n) {
        KeyDecodeStep step = decode_terminal_key(bytes + pos, n - pos, utf8, timed_out);
        if (step.status == KeyDecodeStatus::need_more) break;
        if (step.status == KeyDecodeStatus::key) keys.push_back(step.key);
        pos += size_t(step.consumed > 0 ? step.consumed : 1);
    }
    if (used) *used = pos;
    return keys;
}

std::vector<PcKey> decode_pending_input(PendingInput* in, bool utf8, bool timed_out, int64_t now) {
    size_t used = 0;
    std::vector<PcKey> keys = decode_terminal_keys(in->bytes, in->len, utf8, timed_out, &used);
    if (used > 0) {
        std::memmove(in->bytes, in->bytes + used, in->len - used);
        in->len -= used;
        in->since_us = 0;
    }
    if (in->len > 0 && !in->since_us) in->since_us = now;
    return keys;
}

int64_t pending_input_deadline_us(const PendingInput& in) {
    return in.since_us ? in.since_us + ESCAPE_WAIT_US : INT64_MAX;
}
