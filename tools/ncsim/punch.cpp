// ncsim punching: a program file or a request as the controller punches
// it, sent at the line rate and held by the station's XOFF.
#include "ncsim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ncsim {

bool load_punch(Nc& nc) {
    FILE* f = fopen(nc.o.punch.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "ncsim: %s: %s\n", nc.o.punch.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    build_punch(nc, text);
    return true;
}

// The request program, punched as a file would be.
void load_request(Nc& nc) {
    // A control's keyboard has capitals only.
    std::string n = nc.o.request;
    for (char& c : n)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    const bool listing = n == "DIR";
    std::string text = "%\nO" + std::to_string(nc.o.request_number) + "\n" + (listing ? "(DIR)" : "(PRG=" + n + ")") + "\nM30\n%\n";
    build_punch(nc, text);
}

void build_punch(Nc& nc, const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (nc.o.end_marker != "%" && !lines.empty() && lines.back() == "%") lines.pop_back();
    const std::string end = nc.o.line_end == "crlf" ? "\r\n" : nc.o.line_end == "lfcrcr" ? "\n\r\r" : "\n";
    std::string& p = nc.punch;
    p.assign(size_t(nc.o.leader), '\0');
    for (size_t i = 0; i < lines.size(); ++i) {
        p += lines[i];
        // The closing '%' ends the program: no line end after it.
        if (!(i + 1 == lines.size() && lines[i] == "%")) p += end;
    }
    if (nc.o.end_marker == "etx") p += '\x03';
    if (nc.o.end_marker == "eot") p += '\x04';
    p.append(size_t(nc.o.leader), '\0');
}

// Sends the next punched character when its time has come and the station
// lets it. Returns when it wants to be called again (INT64_MAX: not before
// something arrives).
int64_t punch_step(Nc& nc, int64_t now) {
    if (!nc.punching || nc.fd < 0) return INT64_MAX;
    if (nc.punch_held && nc.punch_budget <= 0) return INT64_MAX;
    if (now < nc.punch_next_ns) return nc.punch_next_ns;
    uint8_t b = uint8_t(nc.punch[nc.punched]);
    ssize_t w = write(nc.fd, &b, 1);
    if (w != 1) return now + nc.ct_ns;  // the kernel is full: try again shortly
    if (nc.punch_held) {
        --nc.punch_budget;
        if (++nc.punch_after_xoff > nc.punch_after_xoff_max) nc.punch_after_xoff_max = nc.punch_after_xoff;
    }
    // Deadlines, not sleeps: back to back, never catching up a burst.
    nc.punch_next_ns += nc.ct_ns;
    if (now - nc.punch_next_ns > nc.ct_ns) nc.punch_next_ns = now + nc.ct_ns;
    if (++nc.punched >= nc.punch.size()) {
        nc.punching = false;
        nc.punch_end_ns = nc.punch_next_ns;
        nc.programs_at_punch_end = nc.st.programs;
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        // When the last character is through, on the calendar clock, which
        // file times are on.
        nc.punch_end_real = double(real.tv_sec) + double(real.tv_nsec) / 1e9 + double(nc.punch_end_ns - now) / 1e9;
        if (!nc.o.quiet)
            fprintf(stderr, "ncsim: punched %zu bytes of %s\n", nc.punched,
                    nc.o.request.empty() ? nc.o.punch.c_str() : "the request");
        return INT64_MAX;
    }
    return nc.punch_next_ns;
}

// The station's flow control while punching.
bool punch_flow(Nc& nc, uint8_t b) {
    if (nc.punch.empty() || (b != XON && b != XOFF)) return false;
    if (b == XOFF && !nc.punch_held) {
        nc.punch_held = true;
        nc.punch_budget = nc.o.overshoot;
        nc.punch_after_xoff = 0;
        ++nc.punch_xoffs;
        if (nc.o.verbose) fprintf(stderr, "ncsim: XOFF from the station at punched byte %zu\n", nc.punched);
    } else if (b == XON && nc.punch_held) {
        nc.punch_held = false;
        if (nc.o.verbose) fprintf(stderr, "ncsim: XON from the station at punched byte %zu\n", nc.punched);
    }
    return true;
}

}  // namespace ncsim
