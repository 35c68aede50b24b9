// The per-NC status record and its hand-over to the publisher.
#include "status/status.h"

#include <cstdio>

#include "config/settings.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"
#include "station/station.h"

// Keeps a status record for each of four NCs and hands it to the installed sink as it changes. The
// sink is installed first and status_configure called after it; until the sink asks for
// publishing, record_of gives null and updates return early. Foreground transfers move a record
// through begun, sent, hold, prompt and ended, while status_lines_served sets the listening and
// receiving states of NCs outside such a transfer. Transfer calls number NCs from 1, but the sink
// and nc_table count from 0.
NcStatus nc_status[4];

namespace {

const StatusSink* status_sink;
bool publishing;

// What the line service last told of each NC's line.
struct LinePicture {
    int16_t state;  // NC_LISTENING, NC_RECEIVING or NC_IDLE
    int32_t bytes;
};
LinePicture line_told[4];

// The record of NC number nc (1 to 4), or null.
NcStatus* record_of(int16_t nc) { return publishing && nc >= 1 && nc <= 4 ? &nc_status[nc - 1] : nullptr; }

// Cuts the text to the field and always terminates it; null becomes an empty string.
void copy_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text ? text : ""); }

// Name, port and line as configured now, then off to the sink.
void publish(NcStatus& s) {
    int16_t index = int16_t(&s - nc_status);
    const NcRecord& r = nc_table[index];
    copy_text(s.name, sizeof s.name, r.name);
    s.comm = r.comm;
    copy_text(s.line, sizeof s.line, pc_line_device(com_port_of(r.comm)));
    status_sink->state(index, &s);
}

int16_t state_at_rest(const NcStatus& s) { return nc_table[&s - nc_status].enable ? NC_IDLE : NC_OFF; }

// With no transfer of its own the NC shows what its line service does.
void show_line(int16_t nc) {
    if (!publishing) return;
    NcStatus& s = nc_status[nc];
    // A foreground transfer on the NC's line tells its own states.
    if (s.state == NC_SENDING || s.state == NC_HOLDING || s.state == NC_WAITING) return;
    const LinePicture& told = line_told[nc];
    const int16_t state = told.state == NC_LISTENING || told.state == NC_RECEIVING ? told.state : state_at_rest(s);
    if (state == NC_RECEIVING) {
        if (s.state != NC_RECEIVING) {
            // What arrives has no name until its O line; the file is not there yet.
            s.part[0] = 0;
            s.total = 0;
            s.started_us = pc_now_us();
            s.longest_hold_us = 0;
        }
        if (s.state == NC_RECEIVING && told.bytes == s.bytes) return;
        s.bytes = told.bytes;
    } else if (state == s.state) {
        return;
    }
    s.state = state;
    publish(s);
}

}  // namespace

const char* nc_state_name(int16_t state) {
    static const char* const names[] = {"off", "idle", "listening", "receiving", "sending", "holding", "waiting"};
    return state >= 0 && state < 7 ? names[state] : "idle";
}

void status_install_sink(const StatusSink* sink) {
    status_sink = sink;
    publishing = false;
    for (NcStatus& s : nc_status) s = NcStatus{NC_IDLE, -1, {}, 0, {}, {}, 0, 0, 0, 0, 0};
    for (LinePicture& l : line_told) l = LinePicture{NC_IDLE, 0};
}

bool status_publishing() { return publishing; }

void status_configure() {
    if (!status_sink) return;
    publishing = status_sink->configure() != 0;
    status_service();
    if (!publishing) return;
    // Settings load only between transfers: every NC is at rest.
    for (NcStatus& s : nc_status) {
        s.state = state_at_rest(s);
        publish(s);
    }
    for (int16_t nc = 0; nc < 4; ++nc) show_line(nc);
}

void status_stop() {
    // The line services have stopped without a word.
    for (LinePicture& l : line_told) l = LinePicture{NC_IDLE, 0};
    if (!status_sink) return;
    status_sink->stop();
    publishing = false;
}

void status_service() {
    if (!status_sink) return;
    int16_t level = 0;
    char text[256];
    while (status_sink->take_notice(&level, text, int16_t(sizeof text))) {
        log_event(level, "%s", text);
        if (level == WARNING) play_cue(CUE_WARNING);
    }
}

void status_transfer_begun(const AuditRecord& r, int64_t on_line) {
    NcStatus* s = record_of(r.nc);
    if (!s) return;
    copy_text(s->part, sizeof s->part, r.part);
    s->total = on_line >= 0 ? on_line : r.size > 0 ? r.size : 0;
    s->bytes = 0;
    s->outcome = -1;
    s->started_us = pc_now_us();
    s->hold_started_us = 0;
    s->longest_hold_us = 0;
    s->state = NC_SENDING;
    publish(*s);
}

void status_sent(int16_t nc, uint32_t bytes) {
    NcStatus* s = record_of(nc);
    if (!s) return;
    s->bytes = bytes;
    // The sink keeps the latest picture; publishing it is paced there.
    status_sink->state(int16_t(nc - 1), s);
}

void status_hold(int16_t nc, bool holding) {
    NcStatus* s = record_of(nc);
    if (!s) return;
    int64_t now = pc_now_us();
    if (holding) {
        s->hold_started_us = now;
        s->state = NC_HOLDING;
    } else {
        // A release with no hold begun leaves the longest as it is. Held at 5 s and released at 8
        // s gives 3 s, kept only if longer than before.
        if (s->hold_started_us && now - s->hold_started_us > s->longest_hold_us)
            s->longest_hold_us = now - s->hold_started_us;
        s->hold_started_us = 0;
        s->state = NC_SENDING;
    }
    publish(*s);
}

void status_prompt(int16_t nc, bool waiting) {
    NcStatus* s = record_of(nc);
    if (!s) return;
    s->state = waiting ? NC_WAITING : NC_SENDING;
    publish(*s);
}

void status_transfer_ended(const AuditRecord& r) {
    NcStatus* s = record_of(r.nc);
    if (!s) return;
    copy_text(s->part, sizeof s->part, r.part);
    s->bytes = r.bytes;
    s->longest_hold_us = int64_t(r.longest_hold_ms) * 1000;
    s->hold_started_us = 0;
    s->outcome = r.outcome;
    s->state = state_at_rest(*s);
    publish(*s);
    status_sink->event(&r);
    // A reception's end is followed by its line service's own news.
    if (r.kind != AUDIT_RECEIVE) show_line(int16_t(r.nc - 1));
}

void status_line_service(int16_t nc, int16_t state, int32_t bytes) {
    if (nc < 0 || nc > 3) return;
    line_told[nc] = LinePicture{state, bytes};
    show_line(nc);
}
