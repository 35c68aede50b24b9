// ncsim's figures on standard error and in the report file, and the
// station's answer to a request.
#include "ncsim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ncsim {

// Turns the counters gathered in Nc into figures, written as readable lines on standard error
// unless quiet and as key=value lines when a report file is named. The two outputs are
// independent, so quiet does not empty the file, and a file that cannot be opened costs only the
// file. Figures on punching, feed holds and the answer's delay appear only when the run had them.
// For a request, report_answer prints the last complete program received. Neither function changes
// Nc.
void report(const Nc& nc) {
    const Stats& s = nc.st;
    // Both times mark the end of a character, so one character time is added to cover the first.
    // Ten bytes back to back lie nine character times apart; with the added one the span is ten,
    // and the throughput comes out as exactly 1.
    double span = s.bytes ? double(s.last_ns - s.first_ns + nc.ct_ns) : 0;
    double throughput = span > 0 ? double(s.bytes) * double(nc.ct_ns) / span : 0;
    double mean = s.xoffs ? double(s.overshoot_total) / double(s.xoffs) : 0;
    if (!nc.o.quiet && !nc.punch.empty())
        fprintf(stderr, "ncsim: punched %zu of %zu bytes, %lld XOFF from the station, at most %lld bytes after one\n",
                nc.punched, nc.punch.size(), nc.punch_xoffs, nc.punch_after_xoff_max);
    if (!nc.o.quiet) {
        fprintf(stderr, "ncsim: %lld bytes, %lld programs, %.2f s at %ld %d%c%d\n", s.bytes, s.programs, span / 1e9,
                nc.o.baud, nc.o.data_bits, nc.o.parity, nc.o.stop_bits);
        fprintf(stderr, "ncsim: throughput %.4f of the line rate\n", throughput);
        fprintf(stderr, "ncsim: %lld XOFF, overshoot max %lld (%lld with ncsim's own delay) mean %.2f bytes, %lld overruns\n",
                s.xoffs, s.overshoot_max, s.overshoot_raw_max, mean, s.overruns);
    }
    if (!nc.o.report.empty()) {
        FILE* f = fopen(nc.o.report.c_str(), "w");
        if (!f) {
            fprintf(stderr, "ncsim: cannot write %s: %s\n", nc.o.report.c_str(), strerror(errno));
            return;
        }
        fprintf(f, "bytes=%lld\nkept=%lld\nprograms=%lld\nseconds=%.6f\nbps=%ld\nchar_time_us=%.3f\n", s.bytes, s.kept,
                s.programs, span / 1e9, nc.o.baud, double(nc.ct_ns) / 1e3);
        fprintf(f, "throughput=%.6f\nxoffs=%lld\novershoot_max=%lld\novershoot_mean=%.4f\noverruns=%lld\n", throughput,
                s.xoffs, s.overshoot_max, mean, s.overruns);
        fprintf(f, "overshoot_raw_max=%lld\n", s.overshoot_raw_max);
        if (!nc.o.feed_holds.empty()) fprintf(f, "feed_holds=%lld\n", nc.feed_holds);
        fprintf(f, "sent_after_max=%lld\nsent_after_mean=%.4f\n", s.sent_after_max,
                s.xoffs ? double(s.sent_after_total) / double(s.xoffs) : 0.0);
        if (!nc.punch.empty()) {
            // punch_step records the end only once the last character has gone out; without an end
            // later than the start, the seconds are given as 0.
            double punch_s = nc.punch_end_ns > nc.punch_start_ns ? double(nc.punch_end_ns - nc.punch_start_ns) / 1e9 : 0;
            fprintf(f, "punch_bytes=%zu\npunch_total=%zu\npunch_seconds=%.6f\npunch_xoffs=%lld\npunch_overshoot_max=%lld\n",
                    nc.punched, nc.punch.size(), punch_s, nc.punch_xoffs, nc.punch_after_xoff_max);
            fprintf(f, "punch_end_realtime=%.6f\n", nc.punch_end_real);
        }
        // From the request's last character to the answer's first, both as on the wire.
        if (!nc.o.request.empty() && s.bytes && nc.punch_end_ns)
            fprintf(f, "answer_after_seconds=%.6f\n", double(s.first_ns - nc.punch_end_ns) / 1e9);
        fclose(f);
    }
}

// The station's answer to a request: what came, line by line.
int report_answer(const Nc& nc) {
    const std::string& a = nc.last_program;
    long lines = 0;
    std::string line, first;
    if (!nc.o.quiet)
        fprintf(stderr, "ncsim: answer of %zu bytes, its first %.3f s after the request's end:\n", a.size(),
                double(nc.st.first_ns - nc.punch_end_ns) / 1e9);
    for (char c : a) {
        if (c == '\r') continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        // Blank lines are neither shown nor counted. The closing '%' is the last byte of a stored
        // program with no line end behind it, so it stays in line and is not printed.
        if (!line.empty()) {
            ++lines;
            // Only the printing stops at 40; the count runs on for the total below.
            if (!nc.o.quiet && lines <= 40) fprintf(stderr, "ncsim:   %s\n", line.c_str());
        }
        line.clear();
    }
    if (!nc.o.quiet && lines > 40) fprintf(stderr, "ncsim:   ... %ld lines in all\n", lines);
    return 0;
}

}  // namespace ncsim
