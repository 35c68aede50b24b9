// Warnings for what a load of veldar.ini did not understand. Each says the
// key, the value as written and what the station makes of it.
#include "config/setting_checks.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/event_log.h"
#include "serial/uart_driver.h"

namespace {

constexpr const char* CONFIG_FILE = "veldar.ini";

// A file that is not a configuration at all (a binary, the wrong file)
// would fill the log and beep for a minute: the first lines are named, the
// rest counted; the loader sounds the cue once.
constexpr int WARNINGS_NAMED = 20;
int warnings_this_load;

bool warned;

void say(const char* format, va_list args) {
    char text[320];
    std::vsnprintf(text, sizeof text, format, args);
    log_event(WARNING, "%s", text);
    warned = true;
}

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
    if (++warnings_this_load > WARNINGS_NAMED) return;
    va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

// A value replaced is always named, however many lines came before.
void warn_replaced(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn_replaced(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

// What the station does with a number outside a key's range; keys without
// a rule take any number (0 or less meaning none, as their texts say).
struct RangeRule {
    const char* key;  // per-NC keys without their "NCn"
    bool per_nc;
    int32_t low, high;
    const char* instead;
    int16_t replaced_by;  // stored in place of the value; INT16_MIN keeps it
};
constexpr int16_t KEEP = INT16_MIN;

const RangeRule RANGE_RULES[] = {
    {"COMM", true, 1, 4, "the NC is served on COM1", KEEP},
    {"DATA", true, 5, 8, "7 data bits are used", KEEP},
    {"STOP", true, 1, 2, "1 stop bit is used", KEEP},
    {"PARITY", true, 0, 2, "even parity is used", KEEP},
    {"TRANSFERMODE", true, 0, 2, "the programs go one after the other", KEEP},
    // The driver has no such handshake: the NC runs under XON/XOFF alone.
    {"HANDSHAKE", true, 0, 3, "0 (XON/XOFF alone) is used", 0},
    {"LINEEND", true, 0, 4, "the line end TERM gives is used", KEEP},
    {"XON", true, 1, 255, "DC1 (17) is used", KEEP},
    {"XOFF", true, 1, 255, "DC3 (19) is used", KEEP},
    {"CHECK", true, -1, 31, "only the rules 1, 2, 4, 8 and 16 in it count", KEEP},
    {"REQUESTWIDTH", false, 10, 127, "the nearest of 10 and 127 is used", KEEP},
};

const RangeRule* range_rule(const char* key) {
    bool nc_key = key[0] == 'N' && key[1] == 'C' && key[2] >= '1' && key[2] <= '4';
    for (const RangeRule& r : RANGE_RULES) {
        if (r.per_nc ? nc_key && std::strcmp(key + 3, r.key) == 0 : std::strcmp(key, r.key) == 0) return &r;
    }
    return nullptr;
}

bool is_baud_key(const char* key) {
    return key[0] == 'N' && key[1] == 'C' && key[2] >= '1' && key[2] <= '4' && std::strcmp(key + 3, "BAUD") == 0;
}

// The value as a number and whether it is one: blanks, a sign, digits and
// blanks; an empty value is the documented 0.
bool number_text(const char* value, long long* out) {
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) {
        *out = 0;
        return true;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v < 1000000000LL) v = v * 10 + (*p - '0');
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return false;
    *out = negative ? -v : v;
    return true;
}

bool is_utf8(const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        int follow = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (follow < 0 || (follow == 1 && *p < 0xC2) || (*p > 0xF4)) return false;
        uint32_t cp = *p & (0x3F >> follow);
        for (int i = 1; i <= follow; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        if ((follow == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (follow == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += follow + 1;
    }
    return true;
}

// A text with the bytes that are not printable ASCII as \xNN, for the log.
void shown(const char* s, char* out, size_t size) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p && n + 5 < size; ++p) {
        if (*p >= 0x20 && *p < 0x7F) out[n++] = char(*p);
        else n += size_t(std::snprintf(out + n, size - n, "\\x%02X", *p));
    }
    out[n] = 0;
}

// Optimal string alignment distance, capped: enough to tell 0, 1, 2 and more.
int distance(const char* a, const char* b) {
    const int la = int(std::strlen(a)), lb = int(std::strlen(b));
    if (std::abs(la - lb) > 2 || la > 40 || lb > 40) return 3;
    int d[42][42];
    for (int i = 0; i <= la; ++i) d[i][0] = i;
    for (int j = 0; j <= lb; ++j) d[0][j] = j;
    for (int i = 1; i <= la; ++i)
        for (int j = 1; j <= lb; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (d[i - 1][j - 1] + cost < best) best = d[i - 1][j - 1] + cost;
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] && d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    return d[la][lb];
}

}  // namespace

const char* nearest_setting_key(const char* key) {
    const char* best = nullptr;
    int best_distance = 3;
    for (int i = 0; i < setting_key_count; ++i) {
        int d = distance(key, setting_keys[i].key);
        if (d < best_distance) {
            best_distance = d;
            best = setting_keys[i].key;
        }
    }
    // Two changes in a short key make another word, not a slip.
    if (best && best_distance == 2 && std::strlen(key) < 6) return nullptr;
    return best;
}

int16_t check_setting_line(const char* line, const char* key, const SettingKeyInfo* k, const char* value,
                           int16_t number) {
    if (!*key) {
        char text[200];
        shown(line, text, sizeof text);
        warn("Line not understood in %s, ignored: %s", CONFIG_FILE, text);
        return number;
    }
    if (!k) {
        if (const char* near = nearest_setting_key(key))
            warn("Unknown key %s in %s, ignored (the nearest known key is %s)", key, CONFIG_FILE, near);
        else warn("Unknown key %s in %s, ignored", key, CONFIG_FILE);
        return number;
    }
    if (k->is_text) return number;
    char text[200];
    shown(value, text, sizeof text);
    long long v = 0;
    if (!number_text(value, &v)) {
        warn("%s=%s in %s is not a number: read as %d", k->key, text, CONFIG_FILE, number);
        return number;
    }
    if (is_baud_key(k->key)) {
        // Rates past 32767 are meant to wrap (115200 is read as -15872); an
        // unsupported rate has its own warning once the file is read. Only a
        // number that wraps onto a rate it is not would pass unannounced.
        static const long long RATES[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
        bool rate = false;
        for (long long r : RATES) rate = rate || r == v;
        if (!rate && baud_rate_supported(number))
            warn("%s=%s in %s is not a rate: read as %d", k->key, text, CONFIG_FILE, number);
        return number;
    }
    if (v < -32768 || v > 65535) {
        warn("%s=%s in %s is beyond 16 bits: read as %d", k->key, text, CONFIG_FILE, number);
        return number;
    }
    const RangeRule* r = range_rule(k->key);
    if (!r || (number >= r->low && number <= r->high)) return number;
    if (r->replaced_by == KEEP) {
        warn("%s=%s in %s is outside %d to %d: %s", k->key, text, CONFIG_FILE, int(r->low), int(r->high), r->instead);
        return number;
    }
    warn_replaced("%s=%s in %s is outside %d to %d: %s", k->key, text, CONFIG_FILE, int(r->low), int(r->high), r->instead);
    return r->replaced_by;
}

void begin_setting_checks() {
    warnings_this_load = 0;
    warned = false;
}

bool setting_checks_warned() { return warned; }

void check_loaded_settings() {
    for (int n = 0; n < 4; ++n) {
        NcRecord& nc = nc_table[n];
        // As the transfer takes them: out of range is DC1 and DC3.
        int xon = nc.xon > 0 && nc.xon < 256 ? nc.xon : 17;
        int xoff = nc.xoff > 0 && nc.xoff < 256 ? nc.xoff : 19;
        if (xon != xoff) continue;
        // One character for both would hold the sending for ever.
        warn_replaced("NC%dXON=%d and NC%dXOFF=%d in %s are one character: DC1 (17) and DC3 (19) are used", n + 1, xon, n + 1, xoff,
             CONFIG_FILE);
        nc.xon = 17;
        nc.xoff = 19;
    }
    if (!is_utf8(settings.station)) {
        char text[200];
        shown(settings.station, text, sizeof text);
        warn_replaced("STATION=%s in %s is not UTF-8: the host name is used", text, CONFIG_FILE);
        settings.station[0] = 0;
    }
    if (warnings_this_load > WARNINGS_NAMED)
        warn_replaced("%d more lines of %s not understood", warnings_this_load - WARNINGS_NAMED, CONFIG_FILE);
}
