// ncsim receiving: its buffer worked off at its own pace, XOFF and XON at
// the water marks, the programs stored, the feed holds and the stop after
// M30, and the overshoot after each XOFF.
#include "ncsim.h"

#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ncsim {

namespace {

// Whether the words of a block hold M30 (M30, M030, N100 M30; not M300).
bool has_m30(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != 'M' && line[i] != 'm') continue;
        if (i > 0 && std::isalpha(static_cast<unsigned char>(line[i - 1]))) continue;
        size_t j = i + 1;
        while (j < line.size() && line[j] == '0') ++j;
        if (line.compare(j, 2, "30") == 0 && (j + 2 >= line.size() || !std::isdigit(static_cast<unsigned char>(line[j + 2]))))
            return true;
    }
    return false;
}

}  // namespace

void write_program(Nc& nc, bool partial) {
    bool blank = nc.program.find_first_not_of("\r\n %") == std::string::npos;
    if (!blank) {
        ++nc.st.programs;
        if (!partial) nc.last_program = nc.program;
        if (!nc.o.out.empty()) {
            char name[64];
            snprintf(name, sizeof name, "program-%03lld.%s", nc.st.programs, partial ? "partial" : "nc");
            std::string path = nc.o.out + "/" + name;
            FILE* f = fopen(path.c_str(), "wb");
            if (!f || fwrite(nc.program.data(), 1, nc.program.size(), f) != nc.program.size())
                fprintf(stderr, "ncsim: cannot write %s: %s\n", path.c_str(), strerror(errno));
            if (f) fclose(f);
        }
    }
    nc.program.clear();
}

// The bytes after an XOFF, less those the wire brought while ncsim itself
// was late in sending it: a sender cannot heed an XOFF before it is sent.
void record_overshoot(Nc& nc) {
    long long n = nc.overshoot > nc.excused ? nc.overshoot - nc.excused : 0;
    nc.st.overshoot_total += n;
    if (n > nc.st.overshoot_max) nc.st.overshoot_max = n;
    if (nc.overshoot > nc.st.overshoot_raw_max) nc.st.overshoot_raw_max = nc.overshoot;
    long long sent = nc.overshoot > nc.waiting_at_xoff ? nc.overshoot - nc.waiting_at_xoff : 0;
    nc.st.sent_after_total += sent;
    if (sent > nc.st.sent_after_max) nc.st.sent_after_max = sent;
}

// A line end or '%' came: the feed holds, and the stop after M30.
void program_line(Nc& nc, uint8_t b, int64_t now) {
    if (b == '%') {
        nc.line_no = 0;
        nc.line.clear();
        return;
    }
    if (b != '\n') {
        if (b != '\r' && nc.line.size() < 256) nc.line += char(b);
        return;
    }
    const bool blank = nc.line.find_first_not_of(" \t") == std::string::npos;
    const bool m30 = has_m30(nc.line);
    nc.line.clear();
    if (blank) return;
    ++nc.line_no;
    for (const Options::FeedHold& h : nc.o.feed_holds) {
        if (h.line != nc.line_no) continue;
        nc.feed_hold_until = now + int64_t(h.seconds * 1e9);
        ++nc.feed_holds;
        if (nc.o.verbose) fprintf(stderr, "ncsim: feed hold at line %ld for %.1f s\n", h.line, h.seconds);
        if (!nc.xoff_sent) {
            hold_sender(nc, true);
            nc.xoff_sent = true;
            nc.overshoot = 0;
            const int64_t late_ns = mono_ns() - now;
            nc.excused = late_ns > 0 ? late_ns / nc.ct_ns : 0;
            nc.waiting_at_xoff = nc.in_hand;
            ++nc.st.xoffs;
        }
    }
    if (m30 && !nc.o.stop_at_m30.empty()) {
        if (nc.o.verbose) fprintf(stderr, "ncsim: M30 at line %ld: reading no more (%s)\n", nc.line_no, nc.o.stop_at_m30.c_str());
        if (nc.o.stop_at_m30 == "hangup") {
            nc.dropped = true;
        } else {
            if (!nc.xoff_sent) hold_sender(nc, true);
            nc.stopped = true;
        }
    }
}

void work_off(Nc& nc, int64_t now) {
    if (now < nc.feed_hold_until || nc.stopped) {
        nc.worked_ns = now;  // the machine stands still: nothing is worked off
        return;
    }
    if (nc.o.rate <= 0) {
        nc.held = 0;
    } else if (now > nc.worked_ns) {
        nc.held -= double(now - nc.worked_ns) * nc.o.rate / 1e9;
        if (nc.held < 0) nc.held = 0;
    }
    nc.worked_ns = now;
    if (nc.xoff_sent && nc.held <= double(nc.o.low)) {
        hold_sender(nc, false);
        if (nc.o.verbose) fprintf(stderr, "ncsim: XON, %lld bytes came after the XOFF\n", nc.overshoot);
        nc.xoff_sent = false;
        record_overshoot(nc);
    }
}

void take_byte(Nc& nc, uint8_t b, int64_t end_ns) {
    b &= uint8_t(0xFF >> (8 - nc.o.data_bits));
    if (!nc.st.bytes) nc.st.first_ns = end_ns;
    nc.st.last_ns = end_ns;
    ++nc.st.bytes;
    if (nc.xoff_sent) ++nc.overshoot;
    if (nc.held + 1 > double(nc.o.buffer)) {
        ++nc.st.overruns;  // lost, as a full NC buffer loses it
    } else {
        nc.held += 1;
        ++nc.st.kept;
        nc.program += char(b);
        if (b == '%') write_program(nc, false);
        if (!nc.o.feed_holds.empty() || !nc.o.stop_at_m30.empty()) program_line(nc, b, end_ns);
    }
    if (!nc.xoff_sent && nc.held >= double(nc.o.high)) {
        // Looked at before the XOFF goes: what waits then was surely sent before it.
        int waiting = 0;  // sent before the XOFF, not yet taken: the wire's pace holds it back
        if (ioctl(nc.fd, FIONREAD, &waiting) != 0) waiting = 0;
        nc.waiting_at_xoff = waiting + nc.in_hand;
        hold_sender(nc, true);
        int64_t late_ns = mono_ns() - end_ns;
        if (nc.o.verbose) {
            fprintf(stderr, "ncsim: XOFF at byte %lld, %lld us after it arrived, %d more waiting in the kernel\n",
                    nc.st.bytes, (long long)(late_ns / 1000), waiting);
        }
        nc.xoff_sent = true;
        nc.overshoot = 0;
        nc.excused = late_ns > 0 ? late_ns / nc.ct_ns : 0;
        ++nc.st.xoffs;
    }
}

// When the held bytes will be down to the low-water mark.
int64_t xon_due_ns(const Nc& nc) {
    if (!nc.xoff_sent || nc.stopped) return INT64_MAX;
    if (nc.o.rate <= 0) return nc.feed_hold_until > nc.worked_ns ? nc.feed_hold_until : INT64_MAX;
    if (nc.feed_hold_until > nc.worked_ns) {
        double excess = nc.held - double(nc.o.low);
        return nc.feed_hold_until + (excess <= 0 ? 0 : int64_t(excess * 1e9 / nc.o.rate) + 1);
    }
    double excess = nc.held - double(nc.o.low);
    return nc.worked_ns + (excess <= 0 ? 0 : int64_t(excess * 1e9 / nc.o.rate) + 1);
}

}  // namespace ncsim
