// The per-NC status record and its hand-over to the publisher.
#include "status/status.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "app/cues.h"
#include "config/settings.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "pc/serial_line.h"
#include "serial/uart_driver.h"

NcStatus nc_status[4];

namespace {

const StatusSink* status_sink;

bool valid_nc(int16_t nc) { return nc >= 0 && nc < 4; }

void copy_text(char* field, size_t size, const char* text) {
    std::snprintf(field, size, "%s", text ? text : "");
}

// Name, port and line as configured now, then off to the sink.
void publish(int16_t nc) {
    NcStatus& s = nc_status[nc];
    const NcRecord& r = nc_table[nc];
    copy_text(s.name, sizeof s.name, r.name);
    s.comm = r.comm;
    const SerialLine* line = uart_line(uart_com_of_base(com_base_port(r.comm)));
    copy_text(s.line, sizeof s.line, line && line->device ? line->device : "");
    status_sink->state(nc, &s);
}

void set_state(int16_t nc, int16_t state) {
    nc_status[nc].state = state;
    publish(nc);
}

}  // namespace

const char* nc_state_name(int16_t state) {
    static const char* const names[] = {"off", "idle", "listening", "receiving", "sending", "holding", "waiting"};
    return state >= 0 && state < 7 ? names[state] : "idle";
}

const char* transfer_outcome_name(int16_t outcome) {
    static const char* const names[] = {"", "finished", "stopped", "timed out", "line lost", "refused"};
    return outcome >= 0 && outcome < 6 ? names[outcome] : "";
}

void status_install_sink(const StatusSink* sink) { status_sink = sink; }

void status_configure() {
    if (!status_sink) return;
    status_sink->configure();
    // Settings load only between transfers: every NC is at rest.
    for (int16_t nc = 0; nc < 4; ++nc) set_state(nc, nc_table[nc].enable ? NC_IDLE : NC_OFF);
    status_service();
}

void status_stop() {
    if (!status_sink) return;
    status_sink->stop();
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

void status_transfer_begun(int16_t nc, const char* part, const char* program) {
    if (!status_sink || !valid_nc(nc)) return;
    NcStatus& s = nc_status[nc];
    copy_text(s.part, sizeof s.part, part);
    copy_text(s.program, sizeof s.program, program);
    char path[256];
    pc_host_path(program, path, sizeof path);
    struct stat st {};
    s.total = stat(path, &st) == 0 && st.st_size < INT32_MAX ? int32_t(st.st_size) : 0;
    s.bytes = 0;
    s.xoffs = 0;
    s.outcome = TRANSFER_NONE;
    s.started_us = pc_now_us();
    s.ended_us = 0;
    s.hold_started_us = 0;
    s.longest_hold_us = 0;
    set_state(nc, NC_SENDING);
}

void status_byte_sent(int16_t nc) {
    if (!status_sink || !valid_nc(nc)) return;
    ++nc_status[nc].bytes;
    // The sink keeps the latest picture; publishing it is paced there.
    status_sink->state(nc, &nc_status[nc]);
}

void status_hold(int16_t nc, bool holding) {
    if (!status_sink || !valid_nc(nc)) return;
    NcStatus& s = nc_status[nc];
    int64_t now = pc_now_us();
    if (holding) {
        ++s.xoffs;
        s.hold_started_us = now;
        set_state(nc, NC_HOLDING);
        return;
    }
    if (s.hold_started_us && now - s.hold_started_us > s.longest_hold_us) s.longest_hold_us = now - s.hold_started_us;
    s.hold_started_us = 0;
    set_state(nc, NC_SENDING);
}

void status_prompt(int16_t nc, bool waiting) {
    if (!status_sink || !valid_nc(nc)) return;
    set_state(nc, waiting ? NC_WAITING : NC_SENDING);
}

void status_transfer_ended(int16_t nc, int16_t outcome) {
    if (!status_sink || !valid_nc(nc)) return;
    NcStatus& s = nc_status[nc];
    s.ended_us = pc_now_us();
    if (s.hold_started_us && s.ended_us - s.hold_started_us > s.longest_hold_us)
        s.longest_hold_us = s.ended_us - s.hold_started_us;
    s.hold_started_us = 0;
    s.outcome = outcome;
    s.state = nc_table[nc].enable ? NC_IDLE : NC_OFF;
    publish(nc);
    status_sink->event(nc, &s);
}
