// How the background transfers end: each by the table of endings, its log
// lines naming its NC and COM, its cue queued for after the pass, its event
// on the Lines screen and its audit record.
#include <cstdio>

#include "lines/line_cues.h"
#include "lines/line_events.h"
#include "lines/line_send.h"
#include "lines/line_send_internal.h"
#include "log/event_log.h"
#include "rules/send_preparation.h"
#include "rules/transfer_endings.h"
#include "serial/uart_driver.h"

using namespace background;

namespace {

void record(LineSend& s, int16_t outcome) {
    s.outcome = outcome;
    s.audit.bytes = int64_t(uint32_t(port_of(s).tx_sent - s.sent_base));
    s.audit.xoffs = int32_t(uint16_t(port_of(s).xoffs - s.xoffs_base));
    end_send_record(&s.audit, outcome);
}

EndingFacts facts_of(const LineSend& s) {
    EndingFacts f{};
    f.part = s.part;
    f.nc_name = s.nc_record.name;
    f.comm = s.comm;
    f.path = s.path;
    f.waitxon = s.nc_record.waitxon;
    f.sum = settings.showsum != 0 ? s.audit.sha256 : nullptr;
    return f;
}

// The ending's log line, when the background writes one, and the line's
// reason when the ending has one.
void log_ending(const LineSend& s, int16_t ending, const char* signal = nullptr) {
    const EndingRule& r = ending_rule(ending);
    if (!(r.logged_by & LOGGED_BY_BACKGROUND)) return;
    EndingFacts f = facts_of(s);
    f.signal = signal;
    char text[400];
    ending_text(r.logged, f, text, sizeof text);
    if (r.names_nc) log_event(r.level, "%s", text);
    else send_log(s, r.level, "%s", text);
    if (!r.reason) return;
    const char* reason = serial_line_reason_at(port_of(s).base);
    if (reason && *reason) send_log(s, WARNING, "Serial line: %s", reason);
}

void add_ending_event(const LineSend& s, int16_t ending) {
    char text[80];
    ending_text(ending_rule(ending).event, facts_of(s), text, sizeof text);
    line_event_named(s.nc_record.name, "%s", text);
}

int16_t in_pass;

void signal_ending(const LineSend& s, int16_t ending) {
    const int16_t cue = ending_rule(ending).cue;
    if (cue == ENDING_CUE_NONE) return;
    if (cue == ENDING_CUE_FINISHED) queue_line_finished(s.nc);
    else queue_line_warning();
    // Inside a pass the cue waits for the pass to end.
    if (!in_pass) play_line_cues();
}

void close_line(LineSend& s, const char* closed) {
    line_port_send_end(s.comm);
    send_log(s, DEBUG2, closed, s.comm);
}

}  // namespace

namespace background {

// The closing bytes are out: finished, or through without a program start
// (whose warning was logged when the file was through).
void finish(LineSend& s) {
    const EndingRule& r = ending_rule(s.ending);
    close_line(s, r.closed);
    record(s, r.outcome);
    signal_ending(s, s.ending);
    if (s.ending == ENDING_FINISHED) log_ending(s, ENDING_FINISHED);
    add_ending_event(s, s.ending);
    s.phase = ENDED;
}

// Stopped from the Lines screen, once the closing '%' is out or the NC
// will not take it.
void end_stopped(LineSend& s) {
    const EndingRule& r = ending_rule(ENDING_STOPPED);
    close_line(s, r.closed);
    record(s, r.outcome);
    s.phase = ENDED;
}

// The endings without the closing '%': the port closes before the file.
void end_early(LineSend& s, int16_t ending) {
    line_tx_drop(port_of(s));
    const EndingRule& r = ending_rule(ending);
    log_ending(s, ending);
    signal_ending(s, ending);
    close_line(s, r.closed);
    add_ending_event(s, ending);
    close_file(s);
    record(s, r.outcome);
    s.phase = ENDED;
}

// The NC stopped taking bytes after the last M30: what it needed is there.
void end_after_m30(LineSend& s, const char* how) {
    line_tx_drop(port_of(s));
    send_log(s, STATUS, "The NC stopped reading after M30 (%s): the transfer is complete", how);
    if (s.file) {
        send_log(s, DEBUG2, "MSG7 Sent program %d of %d", s.cur.shown, s.cur.count);
        close_file(s);
        send_log(s, DEBUG2, "MSG11 Closed program file: \"%s\"", s.path);
    }
    s.ending = ENDING_FINISHED;
    finish(s);
}

void close_program(LineSend& s) {
    const int16_t ending = s.ending;
    if (ending == ENDING_NO_PROGRAM_START) log_ending(s, ENDING_NO_PROGRAM_START);
    send_log(s, DEBUG2, "MSG7 Sent program %d of %d", s.cur.shown, s.cur.count);
    close_file(s);
    send_log(s, DEBUG2, "MSG11 Closed program file: \"%s\"", s.path);
    queue(s, '%');
    queue_nuls(s);
    s.ending = ending;
    s.phase = CLOSING;
    line_port_send_closing(s.comm);
}

}  // namespace background

void stop_background_transfer(int16_t nc) {
    if (!nc_transfer_running(nc)) return;
    LineSend& s = sends[nc];
    if (s.phase == CLOSING && s.ending == ENDING_STOPPED) return;
    line_tx_drop(port_of(s));
    close_file(s);
    log_ending(s, ENDING_STOPPED);
    add_ending_event(s, ENDING_STOPPED);
    queue(s, '%');
    queue_nuls(s);
    s.ending = ENDING_STOPPED;
    s.phase = CLOSING;
    line_port_send_closing(s.comm);
    // Held in XOFF the '%' waits, as long as a foreground transfer would.
    line_tx_kick(port_of(s));
}

void stop_all_transfers() {
    for (LineSend& s : sends)
        if (running(s)) end_early(s, ENDING_ESC);
}

void stop_transfers_for_signal(const char* signal_name) {
    for (LineSend& s : sends) {
        if (!running(s)) continue;
        // The process ends next: only the record of it, no cue, no closing.
        log_ending(s, ENDING_SIGNAL, signal_name);
        record(s, ending_rule(ENDING_SIGNAL).outcome);
        s.phase = ENDED;
    }
}
