// The service's log lines.
#include "shop/shop_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
// Writes time-stamped lines to stderr, holding this lock only for the output, so that lines from
// several threads do not mix.
std::mutex log_lock;
}

void shop_log(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 1023 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> g(log_lock);
    std::fprintf(stderr, "%s %s\n", when, text);
    std::fflush(stderr);
}

std::string shop_log_text(const std::string& text, size_t limit) {
    std::string out;
    // The limit is tested before each byte, so a four-character escape can overshoot it by up to
    // three. Reaching the limit exactly also adds the dots.
    for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    if (out.size() >= limit) out += "...";
    return out;
}
