// Background transfers as state machines: each pass tops up its line's
// transmit ring from the file by the cursor's rules and keeps the prompts,
// the pauses and the NC's holds; the endings are line_send_end.cpp's.
#include "lines/line_send.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lines/line_cues.h"
#include "lines/line_events.h"
#include "lines/line_send_internal.h"
#include "log/event_log.h"
#include "serial/uart_driver.h"
#include "status/status.h"
#include "rules/transfer_endings.h"

using namespace background;

namespace {

// The rest of a start once the line has opened, or the end of one whose
// line could not be.
int16_t line_opened(LineSend& s);

}  // namespace

namespace background {

constexpr uint8_t NUL = 0;

LineSend sends[4];
int16_t in_pass;

void send_log(const LineSend& s, int16_t level, const char* format, ...) {
    char text[400];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_event(level, "%s (\"%s\" on COM%d)", text, s.nc_record.name, s.comm);
}

void queue(LineSend& s, uint8_t byte) {
    line_tx_put(port_of(s), byte);
    ++s.queued;
}

void queue_nuls(LineSend& s) {
    for (int16_t i = 0; i < s.nc_record.leader; ++i) queue(s, NUL);
}

bool m30_on_the_wire(const LineSend& s) {
    return s.m30_end != 0 && int32_t(port_of(s).tx_sent - s.m30_end) >= 0;
}

void close_file(LineSend& s) {
    if (!s.file) return;
    pc_fclose(s.file);
    s.file = nullptr;
}

// A time-out of whole seconds: never less than a second, as the
// foreground's seconds clock gives it. The passes read no seconds clock: on
// the test host a read of it lets time move.
bool passed(int64_t now, int64_t since, int16_t seconds) {
    return now - since > int64_t(seconds > 0 ? seconds : 0) * 1000000 + 999999;
}

}  // namespace background

namespace {

// What one pass puts on the ring at most: the rest comes next pass.
constexpr uint16_t FILL_LIMIT = 4096;
// A changed file is looked for at its end, before the closing '%', and this
// often while it goes out.
constexpr int64_t STAMP_EVERY_US = 100 * 1000;

void queue_text(LineSend& s, const char* text) {
    for (const char* p = text; *p; ++p) queue(s, uint8_t(*p));
}

// The M30 that ends the last program: once it and its line end are on the
// wire, an NC that stops reading has all it needs.
void note_line(LineSend& s) {
    s.line[s.line_length] = 0;
    const char* p = s.line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strcmp(p, "M30") == 0) s.m30_end = s.queued;
    else if (*p && std::strspn(p, "% \t") != std::strlen(p)) s.m30_end = 0;
    s.line_length = 0;
}

// The file is through: once what was read ahead has gone to the line, and
// the file is still what it was, the closing '%' and the trailer follow.
void end_of_file(LineSend& s, int16_t ending) {
    s.ending = ending;
    s.phase = DRAINING;
}

// Cut or rewritten since it was opened: what the NC has is not the program.
bool file_changed(LineSend& s, int64_t now) {
    s.stamp_checked_us = now;
    if (!s.stamped || !s.file) return false;
    PcFileStamp stamp{};
    return !pc_file_stamp(s.file, &stamp) || !(stamp == s.opened);
}

void program_started(LineSend& s) {
    send_log(s, DEBUG2, "MSG7 Sent program %d of %d", s.cur.counter, s.cur.count);
    cursor_program_started(&s.cur);
    s.phase = RUN;
}

// Tops the ring up from the file.
void fill(LineSend& s, int64_t now) {
    const char* end = nc_line_end(&s.nc_record);
    const uint16_t end_length = uint16_t(std::strlen(end));
    uint16_t budget = FILL_LIMIT;
    while (s.phase == RUN && budget > 0) {
        // One byte per NCnDELAY, each after the one before has gone.
        if (s.nc_record.delay > 0) {
            if (now < s.next_byte_us || line_tx_count(port_of(s)) > 0) return;
        }
        if (room(s) < end_length + 2) return;
        int16_t b = 0;
        int16_t step = cursor_step(&s.cur, &b);
        switch (step) {
        case CURSOR_FINISHED: end_of_file(s, ENDING_FINISHED); return;
        case CURSOR_NO_PROGRAM_START: end_of_file(s, ENDING_NO_PROGRAM_START); return;
        case CURSOR_PROGRAM_START:
            if (s.nc_record.transfermode == 1) {
                queue(s, '%');
                s.phase = PROMPT;
                s.prompt_since = -1;
                s.answer = 0;
            } else if (s.nc_record.transfermode == 2 && settings.interdelay > 0) {
                s.phase = PAUSE;
                s.pause_end_us = -1;
            } else {
                program_started(s);
            }
            continue;
        default: break;
        }
        if (cursor_sends(b)) {
            if (b == LF) {
                queue_text(s, end);
                ++s.blocks;
                note_line(s);
            } else {
                queue(s, uint8_t(b));
                if (s.line_length < LINE_BUFFER_SIZE - 1) s.line[s.line_length++] = char(b);
            }
            --budget;
        }
        if (s.nc_record.delay > 0) s.next_byte_us = now + int64_t(s.nc_record.delay) * 1000;
    }
}

void track_hold(LineSend& s, int64_t now) {
    LinePort& p = port_of(s);
    if (p.tx_stopped && line_tx_count(p) > 0) {
        if (!s.holding) {
            s.holding = 1;
            s.hold_since_us = now;
            status_hold(s.audit.nc, true);
        }
        return;
    }
    if (!s.holding) return;
    s.holding = 0;
    status_hold(s.audit.nc, false);
    int64_t held_ms = (now - s.hold_since_us) / 1000;
    if (held_ms > s.audit.longest_hold_ms) s.audit.longest_hold_ms = int32_t(held_ms > INT32_MAX ? INT32_MAX : held_ms);
}

void serve(LineSend& s, int64_t now) {
    LinePort& p = port_of(s);
    if (s.phase == CONNECTING) {
        if (serial_line_state_at(p.base) != LINE_PENDING) line_opened(s);
        return;
    }
    if (serial_line_state_at(p.base) != LINE_OK) {
        if (m30_on_the_wire(s)) end_after_m30(s, "line dropped");
        else end_early(s, ENDING_LINE_LOST);
        return;
    }
    // Before the first XON the NC has not begun to read: that is a wait, not a hold.
    if (s.phase != START) track_hold(s, now);
    update_rate(s, now);

    if (s.holding && s.phase != START) {
        // After the last M30 nothing the NC runs can hold it: it has stopped.
        int16_t limit = settings.transfertimeout;
        if (m30_on_the_wire(s) && passed(now, s.hold_since_us, limit)) {
            end_after_m30(s, "held in XOFF");
            return;
        }
        if (s.phase == CLOSING && s.ending == ENDING_STOPPED && passed(now, s.hold_since_us, limit)) {
            // Stopped, and the NC will not take the closing '%'.
            line_tx_drop(p);
            end_stopped(s);
            return;
        }
        if (s.nc_record.holdtimeout > 0 && passed(now, s.hold_since_us, s.nc_record.holdtimeout)) {
            end_early(s, ENDING_FLOW_TIMEOUT);
            return;
        }
    }

    switch (s.phase) {
    case START:
        if (!p.tx_stopped) {
            s.phase = RUN;
            s.holding = 0;
            status_prompt(s.audit.nc, false);
            break;
        }
        if (passed(now, s.start_since, s.nc_record.waitxon)) end_early(s, ENDING_START_TIMEOUT);
        return;
    case PROMPT:
        if (s.prompt_since < 0) {
            if (!line_tx_empty(p)) break;
            s.prompt_since = now;
            status_prompt(s.audit.nc, true);
            line_event_named(s.nc_record.name, "press Enter for program %d of %d", s.cur.counter + 1, s.cur.count);
        }
        if (s.answer != 0 || passed(now, s.prompt_since, settings.keytimeout)) status_prompt(s.audit.nc, false);
        if (s.answer == 1) {
            queue_text(s, nc_line_end(&s.nc_record));
            program_started(s);
        } else if (s.answer == 2) {
            end_early(s, ENDING_ESC);
            return;
        } else if (passed(now, s.prompt_since, settings.keytimeout)) {
            end_early(s, ENDING_KEY_TIMEOUT);
            return;
        }
        break;
    case PAUSE:
        if (s.pause_end_us < 0) {
            if (!line_tx_empty(p)) break;
            s.pause_end_us = now + int64_t(settings.interdelay) * 1000;
        }
        if (now >= s.pause_end_us) program_started(s);
        break;
    case DRAINING:
        if (line_tx_count(p) > 0) break;
        if (file_changed(s, now)) {
            end_early(s, ENDING_FILE_CHANGED);
            return;
        }
        close_program(s);
        break;
    case CLOSING:
        if (line_tx_empty(p)) {
            if (s.ending == ENDING_STOPPED) {
                end_stopped(s);
            } else {
                finish(s);
            }
            return;
        }
        break;
    default: break;
    }
    if ((s.phase == RUN || s.phase == PROMPT || s.phase == PAUSE) && now - s.stamp_checked_us >= STAMP_EVERY_US &&
        file_changed(s, now)) {
        end_early(s, ENDING_FILE_CHANGED);
        return;
    }
    if (s.phase == RUN) fill(s, now);
    line_tx_kick(p);
    status_sent(s.audit.nc, p.tx_sent - s.sent_base);
}

}  // namespace

int16_t start_background_transfer(const PreparedSend* start) {
    LineSend& s = sends[start->nc];
    s = LineSend{};
    s.nc = start->nc;
    s.nc_record = *start->record;
    s.comm = s.nc_record.comm >= 1 && s.nc_record.comm <= 4 ? s.nc_record.comm : 1;
    std::snprintf(s.part, sizeof s.part, "%s", start->part);
    std::snprintf(s.path, sizeof s.path, "%s", start->path);
    s.file = start->file;
    if (start->stamped) {
        s.opened = start->opened;
        s.stamped = true;
    } else {
        s.stamped = pc_file_stamp(s.file, &s.opened) == 1;
    }
    s.audit = *start->audit;
    s.cur.count = start->count;
    s.total = program_bytes_on_line(s.file, &s.nc_record, s.cur.count);
    cursor_begin(&s.cur, s.file, start->count);

    LinePort& p = port_of(s);
    line_port_send_start(s.comm, baud_divisor(s.nc_record.baud),
                         line_control_byte(s.nc_record.data, s.nc_record.stop, s.nc_record.parity),
                         nc_xon(&s.nc_record), nc_xoff(&s.nc_record));
    s.sent_base = s.queued = p.tx_sent;
    s.xoffs_base = p.xoffs;
    start_rate(s, pc_now_us(), p.tx_sent);
    if (serial_line_state_at(p.base) == LINE_PENDING) {
        // Taken up by the passes once the line works or has failed.
        s.phase = CONNECTING;
        return 1;
    }
    return line_opened(s);
}

namespace {

int16_t line_opened(LineSend& s) {
    LinePort& p = port_of(s);
    if (serial_line_state_at(p.base) != LINE_OK) {
        end_early(s, ENDING_LINE_NOT_OPENED);
        return 0;
    }
    send_log(s, DEBUG2, "MSG5 Opened serial port. COM%d", s.comm);
    queue_nuls(s);
    if (opens_with_line_end(&s.nc_record)) queue_text(s, nc_line_end(&s.nc_record));
    line_event_named(s.nc_record.name, "sending %.40s", s.part);
    if (s.nc_record.waitxon > 0) {
        // Held as by an XOFF until the NC's first XON.
        p.tx_stopped = 1;
        s.start_since = pc_now_us();
        s.phase = START;
        status_prompt(s.audit.nc, true);
    } else {
        s.phase = RUN;
        fill(s, pc_now_us());
        line_tx_kick(p);
    }
    return 1;
}

}  // namespace

void answer_transfer_prompt(int16_t nc, bool go_on) {
    if (!nc_transfer_running(nc) || sends[nc].phase != PROMPT || sends[nc].prompt_since < 0) return;
    sends[nc].answer = go_on ? 1 : 2;
    line_send_pass();
}

void line_send_pass() {
    if (in_pass) return;
    in_pass = 1;
    int64_t now = pc_now_us();
    for (LineSend& s : sends)
        if (running(s)) serve(s, now);
    in_pass = 0;
}

void signal_line_warning() { queue_line_warning(); }

bool background_configured() {
    for (const NcRecord& r : nc_table)
        if (r.background != 0) return true;
    return false;
}

void reset_line_send() {
    for (LineSend& s : sends) {
        if (s.file) pc_fclose(s.file);
        s = LineSend{};
    }
    // The events go with the transfers: a reset of the line services starts both afresh.
    reset_line_events();
    in_pass = 0;
    reset_line_cues();
}
