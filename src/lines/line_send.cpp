// Background transfers as state machines: each pass tops up its line's
// transmit ring from the file by the cursor's rules, keeps the prompts, the
// pauses and the NC's holds, and ends the transfer with the foreground
// engine's log lines, each naming its NC and COM.
#include "lines/line_send.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cues/cues.h"
#include "lines/line_cues.h"
#include "config/line_readers.h"
#include "config/settings.h"
#include "console/console.h"
#include "lines/line_ports.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"
#include "status/status.h"
#include "transfer/program_cursor.h"

namespace {

constexpr uint8_t NUL = 0;
constexpr int16_t LF = 10;
// The rate shown is a moving average over the last 10 s, from a sample a second.
constexpr int64_t RATE_SAMPLE_US = 1000000;
constexpr int RATE_SAMPLES = 11;
// What one pass puts on the ring at most: the rest comes next pass.
constexpr uint16_t FILL_LIMIT = 4096;

enum Phase : int16_t {
    IDLE = 0,
    START = 1,      // held until the NC's first XON
    RUN = 2,
    PROMPT = 3,     // the '%' before the prompt is going out, then the key wait
    PAUSE = 4,      // the bytes before the pause are going out, then INTERDELAY
    CLOSING = 5,    // the closing '%' and trailer are going out
    ENDED = 6,
    DRAINING = 7,   // the file is through: its last bytes go out, then the closing '%'
    CONNECTING = 8, // the line's device server is being connected
};

// How it ends, as the foreground's endings.
enum Ending : int16_t {
    END_FINISHED,
    END_NO_PROGRAM_START,
    END_STOPPED,        // S on the Lines screen: with the closing '%'
    END_ESC,            // Esc at the prompt, a quit or restart: nothing more
    END_KEY_TIMEOUT,
    END_HOLD_TIMEOUT,
    END_START_TIMEOUT,
    END_LINE_LOST,
    END_FILE_CHANGED,   // the program file was cut or rewritten while it went out
};

// A changed file is looked for at its end, before the closing '%', and this
// often while it goes out.
constexpr int64_t STAMP_EVERY_US = 100 * 1000;

struct LineSend {
    int16_t phase;
    int16_t nc;
    NcRecord nc_record;  // as it was at the start: a reload cannot move it
    int16_t comm;
    char part[64];
    char path[64];
    PcFile* file;
    PcFileStamp opened;
    bool stamped;
    int64_t stamp_checked_us;  // the last look
    ProgramCursor cur;
    AuditRecord audit;
    int16_t ending;      // set when the closing bytes are queued
    int16_t outcome;     // AuditOutcome once ENDED

    uint32_t sent_base;  // the port's tx_sent at the start
    uint32_t queued;     // the port's count of bytes put on the ring, same base
    int32_t total;
    int32_t blocks;      // line ends queued
    uint32_t m30_end;    // queued count after the last M30 line's end; 0 none
    char line[LINE_BUFFER_SIZE];
    int16_t line_length;

    int64_t next_byte_us;   // NCnDELAY: when the next byte may be queued
    int64_t pause_end_us;   // INTERDELAY, once the ring is empty
    int64_t prompt_since;   // when the prompt began, -1 not yet
    int64_t start_since;    // when the first XON wait began
    int16_t answer;         // prompt: 0 none, 1 go on, 2 stop

    int16_t holding;
    int64_t hold_since_us;
    uint16_t xoffs_base;

    int64_t rate_at_us[RATE_SAMPLES];  // a ring of (time, bytes on the line) samples
    uint32_t rate_sent[RATE_SAMPLES];
    int16_t rate_newest, rate_kept;
    int32_t rate;
};

LineSend sends[4];
char events[LINE_EVENTS][96];
int16_t event_count;

LinePort& port_of(const LineSend& s) { return line_ports[s.comm - 1]; }

bool running(const LineSend& s) { return s.phase != IDLE && s.phase != ENDED; }

// The rest of a start once the line has opened, or the end of one whose
// line could not be.
int16_t line_opened(LineSend& s);

// The foreground's log line, then the NC and COM it concerns.
__attribute__((format(printf, 3, 4))) void send_log(const LineSend& s, int16_t level, const char* format, ...) {
    char text[400];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    log_event(level, "%s (\"%s\" on COM%d)", text, s.nc_record.name, s.comm);
}

void keep_event(const char* name, const char* text) {
    if (event_count == LINE_EVENTS) {
        std::memmove(events[0], events[1], sizeof events[0] * (LINE_EVENTS - 1));
        --event_count;
    }
    TimeRecord t{};
    get_clock(&t);
    std::snprintf(events[event_count++], sizeof events[0], "%02d:%02d:%02d %s: %s", t.hour, t.minute, t.second, name,
                  text);
}

__attribute__((format(printf, 2, 3))) void add_event(const LineSend& s, const char* format, ...) {
    char text[80];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    keep_event(s.nc_record.name, text);
}

void queue(LineSend& s, uint8_t byte) {
    line_tx_put(port_of(s), byte);
    ++s.queued;
}

void queue_text(LineSend& s, const char* text) {
    for (const char* p = text; *p; ++p) queue(s, uint8_t(*p));
}

void queue_nuls(LineSend& s) {
    for (int16_t i = 0; i < s.nc_record.leader; ++i) queue(s, NUL);
}

uint16_t room(const LineSend& s) { return line_tx_room(port_of(s)); }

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

bool m30_on_the_wire(const LineSend& s) {
    return s.m30_end != 0 && int32_t(port_of(s).tx_sent - s.m30_end) >= 0;
}

void close_file(LineSend& s) {
    if (!s.file) return;
    pc_fclose(s.file);
    s.file = nullptr;
}

void record(LineSend& s, int16_t outcome) {
    s.outcome = outcome;
    s.audit.bytes = int64_t(uint32_t(port_of(s).tx_sent - s.sent_base));
    s.audit.xoffs = int32_t(uint16_t(port_of(s).xoffs - s.xoffs_base));
    s.audit.outcome = outcome;
    if (settings.audit == 0 && !status_publishing()) return;
    audit_time_now(s.audit.end);
    if (settings.audit != 0) write_audit_record(s.audit);
    status_transfer_ended(s.audit);
}

void close_line(LineSend& s, const char* closed) {
    line_port_send_end(s.comm);
    send_log(s, DEBUG2, closed, s.comm);
}

void finish(LineSend& s) {
    close_line(s, "MSG12 Closed serial port. COM%d");
    record(s, AUDIT_FINISHED);
    if (s.ending == END_NO_PROGRAM_START) {
        queue_line_warning();
        add_event(s, "no program start in %.40s", s.part);
    } else {
        queue_line_finished(s.nc);
        if (settings.showsum != 0 && s.audit.sha256[0])
            log_event(STATUS, "Finish transfering \"%s\" to \"%s\" on COM%d, SHA-256 %.8s", s.part,
                      s.nc_record.name, s.comm, s.audit.sha256);
        else
            log_event(STATUS, "Finish transfering \"%s\" to \"%s\" on COM%d", s.part, s.nc_record.name, s.comm);
        add_event(s, "finished %.40s", s.part);
    }
    s.phase = ENDED;
}

// The endings without the closing '%': the port closes before the file.
void end_early(LineSend& s, int16_t ending) {
    line_tx_drop(port_of(s));
    int16_t outcome = AUDIT_STOPPED;
    switch (ending) {
    case END_KEY_TIMEOUT:
        send_log(s, DEBUG1, "Key wait timed out.");
        queue_line_warning();
        close_line(s, "MSG8 Closed serial port. COM%d");
        outcome = AUDIT_TIMED_OUT;
        add_event(s, "timed out at the prompt");
        break;
    case END_HOLD_TIMEOUT:
        send_log(s, WARNING, "Transfer timed out.");
        queue_line_warning();
        close_line(s, "MSG10 Closed serial port. COM%d");
        outcome = AUDIT_TIMED_OUT;
        add_event(s, "timed out in XOFF");
        break;
    case END_START_TIMEOUT:
        send_log(s, WARNING, "No XON from \"%s\" within %d seconds.", s.nc_record.name, s.nc_record.waitxon);
        queue_line_warning();
        close_line(s, "MSG12 Closed serial port. COM%d");
        outcome = AUDIT_TIMED_OUT;
        add_event(s, "no first XON");
        break;
    case END_FILE_CHANGED:
        send_log(s, WARNING, "Program file changed during transfer: %s", s.path);
        queue_line_warning();
        close_line(s, "MSG12 Closed serial port. COM%d");
        add_event(s, "file changed: %.40s", s.part);
        break;
    case END_LINE_LOST: {
        send_log(s, WARNING, "Line lost on serial port. COM%d", s.comm);
        const char* reason = serial_line_reason_at(port_of(s).base);
        if (reason && *reason) send_log(s, WARNING, "Serial line: %s", reason);
        queue_line_warning();
        close_line(s, "MSG12 Closed serial port. COM%d");
        outcome = AUDIT_LINE_LOST;
        add_event(s, "line lost");
        break;
    }
    default:
        send_log(s, STATUS, "Transfer of \"%s\" stopped", s.part);
        close_line(s, "MSG12 Closed serial port. COM%d");
        add_event(s, "stopped %.40s", s.part);
        break;
    }
    close_file(s);
    record(s, outcome);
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
    s.ending = END_FINISHED;
    finish(s);
}

// The file is through: once what was read ahead has gone to the line, and
// the file is still what it was, the closing '%' and the trailer follow.
void end_of_file(LineSend& s, int16_t ending) {
    s.ending = ending;
    s.phase = DRAINING;
}

void close_program(LineSend& s) {
    const int16_t ending = s.ending;
    if (ending == END_NO_PROGRAM_START)
        send_log(s, WARNING, "No program start found in program file: %s", s.path);
    send_log(s, DEBUG2, "MSG7 Sent program %d of %d", s.cur.shown, s.cur.count);
    close_file(s);
    send_log(s, DEBUG2, "MSG11 Closed program file: \"%s\"", s.path);
    queue(s, '%');
    queue_nuls(s);
    s.ending = ending;
    s.phase = CLOSING;
    line_port_send_closing(s.comm);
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
        case CURSOR_FINISHED: end_of_file(s, END_FINISHED); return;
        case CURSOR_NO_PROGRAM_START: end_of_file(s, END_NO_PROGRAM_START); return;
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

// A time-out of whole seconds: never less than a second, as the
// foreground's seconds clock gives it. The passes read no seconds clock: on
// the test host a read of it lets time move.
bool passed(int64_t now, int64_t since, int16_t seconds) {
    return now - since > int64_t(seconds > 0 ? seconds : 0) * 1000000 + 999999;
}

void serve(LineSend& s, int64_t now) {
    LinePort& p = port_of(s);
    if (s.phase == CONNECTING) {
        if (serial_line_state_at(p.base) != LINE_PENDING) line_opened(s);
        return;
    }
    if (serial_line_state_at(p.base) != LINE_OK) {
        if (m30_on_the_wire(s)) end_after_m30(s, "line dropped");
        else end_early(s, END_LINE_LOST);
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
        if (s.phase == CLOSING && s.ending == END_STOPPED && passed(now, s.hold_since_us, limit)) {
            // Stopped, and the NC will not take the closing '%'.
            line_tx_drop(p);
            close_line(s, "MSG12 Closed serial port. COM%d");
            record(s, AUDIT_STOPPED);
            s.phase = ENDED;
            return;
        }
        if (s.nc_record.holdtimeout > 0 && passed(now, s.hold_since_us, s.nc_record.holdtimeout)) {
            end_early(s, END_HOLD_TIMEOUT);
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
        if (passed(now, s.start_since, s.nc_record.waitxon)) end_early(s, END_START_TIMEOUT);
        return;
    case PROMPT:
        if (s.prompt_since < 0) {
            if (!line_tx_empty(p)) break;
            s.prompt_since = now;
            status_prompt(s.audit.nc, true);
            add_event(s, "press Enter for program %d of %d", s.cur.counter + 1, s.cur.count);
        }
        if (s.answer != 0 || passed(now, s.prompt_since, settings.keytimeout)) status_prompt(s.audit.nc, false);
        if (s.answer == 1) {
            queue_text(s, nc_line_end(&s.nc_record));
            program_started(s);
        } else if (s.answer == 2) {
            end_early(s, END_ESC);
            return;
        } else if (passed(now, s.prompt_since, settings.keytimeout)) {
            end_early(s, END_KEY_TIMEOUT);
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
            end_early(s, END_FILE_CHANGED);
            return;
        }
        close_program(s);
        break;
    case CLOSING:
        if (line_tx_empty(p)) {
            if (s.ending == END_STOPPED) {
                close_line(s, "MSG12 Closed serial port. COM%d");
                record(s, AUDIT_STOPPED);
                s.phase = ENDED;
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
        end_early(s, END_FILE_CHANGED);
        return;
    }
    if (s.phase == RUN) fill(s, now);
    line_tx_kick(p);
    status_sent(s.audit.nc, p.tx_sent - s.sent_base);
}

int16_t in_pass;

}  // namespace

int16_t start_background_transfer(const BackgroundStart* start) {
    LineSend& s = sends[start->nc];
    s = LineSend{};
    s.nc = start->nc;
    s.nc_record = *start->record;
    s.comm = s.nc_record.comm >= 1 && s.nc_record.comm <= 4 ? s.nc_record.comm : 1;
    std::snprintf(s.part, sizeof s.part, "%s", start->part);
    std::snprintf(s.path, sizeof s.path, "%s", start->path);
    s.file = start->file;
    if (start->opened) {
        s.opened = *start->opened;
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
        send_log(s, WARNING, "Unable to open serial port. COM%d", s.comm);
        const char* reason = serial_line_reason_at(p.base);
        if (reason && *reason) send_log(s, WARNING, "Serial line: %s", reason);
        // Inside a pass the cue waits for the pass to end.
        queue_line_warning();
        if (!in_pass) play_line_cues();
        line_port_send_end(s.comm);
        send_log(s, DEBUG2, "MSG12 Closed serial port. COM%d", s.comm);
        close_file(s);
        record(s, AUDIT_LINE_LOST);
        add_event(s, "cannot open COM%d", s.comm);
        s.phase = ENDED;
        return 0;
    }
    send_log(s, DEBUG2, "MSG5 Opened serial port. COM%d", s.comm);
    queue_nuls(s);
    if (opens_with_line_end(&s.nc_record)) queue_text(s, nc_line_end(&s.nc_record));
    add_event(s, "sending %.40s", s.part);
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

void stop_background_transfer(int16_t nc) {
    if (!nc_transfer_running(nc)) return;
    LineSend& s = sends[nc];
    if (s.phase == CLOSING && s.ending == END_STOPPED) return;
    line_tx_drop(port_of(s));
    close_file(s);
    send_log(s, STATUS, "Transfer of \"%s\" stopped", s.part);
    add_event(s, "stopped %.40s", s.part);
    queue(s, '%');
    queue_nuls(s);
    s.ending = END_STOPPED;
    s.phase = CLOSING;
    line_port_send_closing(s.comm);
    // Held in XOFF the '%' waits, as long as a foreground transfer would.
    line_tx_kick(port_of(s));
}

void answer_transfer_prompt(int16_t nc, bool go_on) {
    if (!nc_transfer_running(nc) || sends[nc].phase != PROMPT || sends[nc].prompt_since < 0) return;
    sends[nc].answer = go_on ? 1 : 2;
    line_send_pass();
}

void stop_all_transfers() {
    for (LineSend& s : sends)
        if (running(s)) end_early(s, END_ESC);
}

void stop_transfers_for_signal(const char* signal_name) {
    for (LineSend& s : sends) {
        if (!running(s)) continue;
        // The process ends next: only the record of it, no cue, no closing.
        send_log(s, WARNING, "Transfer of \"%s\" stopped: the station ends (%s)", s.part, signal_name);
        record(s, AUDIT_STOPPED);
        s.phase = ENDED;
    }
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
    if (m30_on_the_wire(s) || (s.phase == CLOSING && s.ending == END_STOPPED))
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

bool background_configured() {
    for (const NcRecord& r : nc_table)
        if (r.background != 0) return true;
    return false;
}

void line_event(int16_t nc, const char* format, ...) {
    char text[80];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    keep_event(nc >= 0 && nc < 4 ? nc_table[nc].name : "", text);
}

int16_t line_event_count() { return event_count; }
const char* line_event_text(int16_t i) { return i >= 0 && i < event_count ? events[i] : ""; }

void reset_line_send() {
    for (LineSend& s : sends) {
        if (s.file) pc_fclose(s.file);
        s = LineSend{};
    }
    event_count = 0;
    in_pass = 0;
    reset_line_cues();
}
