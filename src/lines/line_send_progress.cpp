// How the background transfers stand: running or not, their progress and
// rate for the Lines screen and the shop, and when the passes next have
// work that no byte or key brings.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lines/line_cues.h"
#include "lines/line_send.h"
#include "lines/line_send_internal.h"
#include "rules/transfer_endings.h"
#include "serial/uart_driver.h"

using namespace background;

namespace background {

// The rate shown is a moving average over the last 10 s, from a sample a second.
constexpr int64_t RATE_SAMPLE_US = 1000000;

void start_rate(LineSend& s, int64_t now, uint32_t sent) {
    s.rate_newest = 0;
    s.rate_kept = 1;
    s.rate_at_us[0] = now;
    s.rate_sent[0] = sent;
}

// The slope through the samples of the last 10 s (least squares), so that
// neither one second's burst into the UART nor the NC's own rhythm of XOFF
// and XON makes the rate and the time left jump: a plain difference of the
// window's ends still swings by a burst over the window.
void update_rate(LineSend& s, int64_t now) {
    if (now - s.rate_at_us[s.rate_newest] < RATE_SAMPLE_US) return;
    s.rate_newest = int16_t((s.rate_newest + 1) % RATE_SAMPLES);
    s.rate_at_us[s.rate_newest] = now;
    s.rate_sent[s.rate_newest] = port_of(s).tx_sent;
    if (s.rate_kept < RATE_SAMPLES) ++s.rate_kept;
    const int n = s.rate_kept;
    const int oldest = (s.rate_newest - n + 1 + RATE_SAMPLES) % RATE_SAMPLES;
    // Milliseconds and bytes from the oldest sample: small enough for exact sums.
    int64_t t[RATE_SAMPLES], b[RATE_SAMPLES], st = 0, sb = 0;
    for (int i = 0; i < n; ++i) {
        const int k = (oldest + i) % RATE_SAMPLES;
        t[i] = (s.rate_at_us[k] - s.rate_at_us[oldest]) / 1000;
        b[i] = int64_t(uint32_t(s.rate_sent[k] - s.rate_sent[oldest]));
        st += t[i];
        sb += b[i];
    }
    int64_t stt = 0, stb = 0;
    for (int i = 0; i < n; ++i) {
        stt += (n * t[i] - st) * (n * t[i] - st);
        stb += (n * t[i] - st) * (n * b[i] - sb);
    }
    const int64_t per_ms = stt > 0 ? stb * 1000 / stt : 0;
    s.rate = int32_t(per_ms < 0 ? 0 : per_ms > INT32_MAX ? INT32_MAX : per_ms);
}

}  // namespace background

bool nc_transfer_running(int16_t nc) { return nc >= 0 && nc < 4 && running(sends[nc]); }

bool comm_transfer_running(int16_t comm) {
    for (const LineSend& s : sends)
        if (running(s) && s.comm == comm) return true;
    return false;
}

int16_t transfers_running() {
    int16_t n = 0;
    for (const LineSend& s : sends) n = int16_t(n + (running(s) ? 1 : 0));
    return n;
}

int16_t send_progress(int16_t nc, SendProgress* out) {
    if (nc < 0 || nc > 3 || sends[nc].phase == IDLE) return 0;
    const LineSend& s = sends[nc];
    const LinePort& p = port_of(s);
    SendProgress r{};
    r.comm = s.comm;
    std::snprintf(r.part, sizeof r.part, "%s", s.part);
    r.program = s.cur.shown;
    r.count = s.cur.count;
    r.total = s.total;
    r.outcome = s.outcome;
    r.rate = s.rate;
    r.seconds_left = -1;
    switch (s.phase) {
    case START:
    case CONNECTING: r.state = SEND_STARTING; break;
    case PROMPT: r.state = s.prompt_since >= 0 ? SEND_WAITING : SEND_SENDING; break;
    case PAUSE: r.state = SEND_PAUSING; break;
    case ENDED: r.state = SEND_ENDED; break;
    default: r.state = s.holding ? SEND_HOLDING : SEND_SENDING; break;
    }
    if (running(s)) {
        r.bytes = int32_t(p.tx_sent - s.sent_base);
        // Line ends still on the ring are blocks not yet on the wire.
        int32_t waiting = 0;
        for (uint16_t i = p.tx.tail; i != p.tx.head; ++i)
            if (p.tx.slots[i & (LINE_RING_SIZE - 1)] == LF) ++waiting;
        r.block = s.blocks - waiting + 1;
        if (s.holding) r.hold_seconds = int32_t((pc_now_us() - s.hold_since_us) / 1000000);
        if (s.rate > 0 && r.total >= r.bytes) r.seconds_left = (r.total - r.bytes) / s.rate;
    } else {
        r.bytes = int32_t(s.audit.bytes);
        r.block = s.blocks;
    }
    *out = r;
    return 1;
}

bool line_send_at_rest() {
    return !transfers_running() && !line_cues_waiting();
}

namespace {

// When passed(now, since, seconds) first holds.
int64_t passes_at(int64_t since, int16_t seconds) { return since + int64_t(seconds > 0 ? seconds : 0) * 1000000 + 1000000; }

// A transfer that only waits for the NC or a key (held in XOFF, before the
// first XON, at a prompt): when its time-out falls due, INT64_MAX for none;
// 0 for one with work in hand.
int64_t waiting_until(const LineSend& s) {
    const LinePort& p = port_of(s);
    if (s.phase == START) return p.tx_stopped ? passes_at(s.start_since, s.nc_record.waitxon) : 0;
    if (s.phase == PROMPT)
        return s.prompt_since >= 0 && s.answer == 0 ? passes_at(s.prompt_since, settings.keytimeout) : 0;
    if ((s.phase != RUN && s.phase != DRAINING && s.phase != CLOSING) || !s.holding || !p.tx_stopped ||
        line_tx_count(p) == 0)
        return 0;
    // Held in XOFF with the ring topped up: nothing moves until the NC's XON.
    const bool topped_up = s.nc_record.delay > 0 || room(s) < std::strlen(nc_line_end(&s.nc_record)) + 2;
    if (s.phase == RUN && !topped_up) return 0;
    int64_t due = INT64_MAX;
    if (m30_on_the_wire(s) || (s.phase == CLOSING && s.ending == ENDING_STOPPED))
        due = passes_at(s.hold_since_us, settings.transfertimeout);
    if (s.nc_record.holdtimeout > 0) due = std::min(due, passes_at(s.hold_since_us, s.nc_record.holdtimeout));
    return due;
}

}  // namespace

int64_t line_send_due_us() {
    if (line_cues_waiting()) return 0;
    int64_t due = INT64_MAX;
    for (const LineSend& s : sends) {
        if (!running(s)) continue;
        if (serial_line_state_at(port_of(s).base) != LINE_OK) return 0;
        const int64_t at = waiting_until(s);
        if (at == 0) return 0;
        due = std::min(due, at);
    }
    return due;
}
