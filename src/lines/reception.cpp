// The reception on one NC's line, as a state machine over ReceptionState:
// what the NC punches is taken from the ring byte by byte, a program's
// start and end are found in it, and the line's owner, its being up and
// the disk's taking the bytes move the state on. Every change of state
// goes through enter(), so that the status hears of it after the serve.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lines/line_cues.h"
#include "lines/lines.h"
#include "lines/reception.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"

namespace {

constexpr uint8_t NUL = 0, ETX = 3, EOT = 4, LF = 10, CR = 13, DC1 = 17, DC3 = 19, SUB = 26, DEL = 127;
// A line that cannot be opened is tried again this long after the attempt
// ended, twice as long each time while it stays down, up to LINERETRYMAX.
constexpr int64_t RETRY_US = 5 * 1000000;
constexpr int64_t DISK_RETRY_US = 2 * 1000000;  // a full disk is tried again

int32_t size_limit_bytes() {
    int32_t kb = settings.receivelimit > 0 ? settings.receivelimit : 16384;
    return kb * 1024;
}

int64_t idle_limit_us() { return int64_t(settings.receiveidle > 0 ? settings.receiveidle : 1) * 1000000; }

bool is_stripped(uint8_t b) { return b == NUL || b == DEL || b == 0xFF || b == SUB; }

// Flow characters the NC sends at rest start no program either.
bool is_leader(uint8_t b) {
    return is_stripped(b) || b == CR || b == LF || b == ' ' || b == '\t' || b == ETX || b == EOT || b == DC1 ||
           b == DC3;
}

bool take_byte(LineService& s, uint8_t b, int64_t now);
void end_reception(LineService& s, const char* cut);

// Holds of the NC by our XOFF, seen from the passes: every hold lasts at
// least until a pass has drained the ring.
void note_hold(LineService& s, const LinePort& p, int64_t now) {
    // Holds the handler began since the last look, timed from their XOFF.
    if (uint16_t(p.holds - s.holds_seen) != 0) {
        s.xoffs += uint16_t(p.holds - s.holds_seen);
        s.holds_seen = p.holds;
        if (s.held_since_us < 0) s.held_since_us = p.held_at_us;
    }
    if (p.nc_held && s.held_since_us < 0) {
        s.held_since_us = now;
        ++s.xoffs;
    }
    if (!p.nc_held && s.held_since_us >= 0) {
        const int64_t ms = (now - s.held_since_us) / 1000;
        if (ms > s.longest_hold_ms) s.longest_hold_ms = int32_t(ms > INT32_MAX ? INT32_MAX : ms);
        s.held_since_us = -1;
    }
}

// The disk does not take what comes: the NC is held until it does, and the
// state says what waits (the start, the program, its end).
void hold_for_disk(LineService& s, int64_t now, int16_t state) {
    LinePort& p = line_ports[s.comm - 1];
    if (!s.disk_warned) {
        s.disk_warned = 1;
        char folder[RECEIVE_PATH_SIZE];
        receive_folder(nc_of(s), folder, sizeof folder);
        log_event(WARNING, "Receive: cannot write to %s, \"%s\" held: %s", folder, nc_name(nc_of(s)),
                  std::strerror(write_errno ? write_errno : ENOSPC));
        queue_line_warning();
    }
    enter(s, state);
    s.disk_retry_us = now + DISK_RETRY_US;
    p.hold = 1;
}

// No header after all: the bytes held back go into the reception from its
// '&' on, then the byte that showed it (next, or -1), then whatever was
// waiting to be handled again already.
void release_header(LineService& s, int16_t next) {
    uint8_t queue[2 * (HEADER_LIMIT + 1)];
    int n = 0;
    for (int i = 0; i < s.header_length; ++i) queue[n++] = s.header[i];
    if (next >= 0) queue[n++] = uint8_t(next);
    // Counted when they came; they are counted again as they are handled.
    s.received -= n;
    for (int i = s.replay_at; i < s.replay_length; ++i) queue[n++] = s.replay[i];
    // The header's bytes came from the replay when it was not empty: it
    // never grows past one header and its next byte.
    if (n > int(sizeof s.replay)) n = int(sizeof s.replay);
    std::memcpy(s.replay, queue, size_t(n));
    s.replay_at = 0;
    s.replay_length = int16_t(n);
    // Only held-back bytes were taken so far: whatever came with them is theirs.
    if (s.errors > s.replay_errors) s.replay_errors = s.errors;
    s.header_length = 0;
    enter(s, RX_RECEIVING);
}

// The bytes waiting to be handled again. Returns whether any was taken.
bool take_replay(LineService& s, int64_t now) {
    bool took = false;
    while (!held(s) && (s.pending >= 0 || s.replay_at < s.replay_length)) {
        if (s.out_length > RECEIVE_OUT_SIZE - 8 && !flush_out(s)) {
            hold_for_disk(s, now, RX_HELD);
            break;
        }
        const bool replayed = s.pending < 0;
        int16_t b = s.pending >= 0 ? s.pending : s.replay[s.replay_at++];
        s.pending = -1;
        took = true;
        if (replayed) {
            int64_t& to = receiving(s) ? s.errors : s.unassigned;
            if (s.replay_errors > to) to = s.replay_errors;
        }
        if (!take_byte(s, uint8_t(b), now)) {
            s.pending = b;
            break;
        }
        // A reception begun by this byte has the held-back bytes' errors too.
        if (replayed && receiving(s) && s.replay_errors > s.errors) s.errors = s.replay_errors;
    }
    if (s.replay_at >= s.replay_length) s.replay_errors = 0;
    return took;
}

// The end of a reception, proper (cut empty) or cut short (cut says why).
void end_reception(LineService& s, const char* cut) {
    int16_t nc = nc_of(s);
    LinePort& p = line_ports[s.comm - 1];
    // A loss after its last byte, with nothing come since, may be its own
    // tail as well as the start of what comes next: it counts for both.
    const int64_t errors = s.errors + line_ring_head_errors(p);
    bool written = true;
    if (!*cut && s.content && !s.closed) {
        if (s.out_length > RECEIVE_OUT_SIZE - 8) written = flush_out(s);
        if (written) close_program(s);
    }
    if (s.line_length) note_program_line(s);
    if (written) written = flush_out(s);
    if (!written && !*cut && s.fd >= 0) {
        // A proper end waits for the disk, the NC held meanwhile.
        hold_for_disk(s, pc_now_us(), RX_END_HELD);
        return;
    }
    if (s.fd >= 0 && !close_receive_temp(s.fd, s.on_disk)) written = false;
    s.fd = -1;
    uint32_t digest = 0;
    bool whole = check_digest(s, &digest);
    const char* not_whole = "";
    if (written && s.content && !whole) {
        written = false;
        not_whole = "the file on the disk is not what came from the line";
    }
    if (!s.content && !*cut) {
        // A lone '%' or a header: no program came.
        pc_remove(s.temp_path);
    } else if (!*cut && written && errors == 0 && s.request_kind != REQUEST_NONE && is_request_number(s.o_number)) {
        take_reception_request(nc, s);
    } else if (s.compare && !*cut && written) {
        compare_reception(nc, s, errors);
    } else {
        char base[16];
        base_name(s, digest, base, sizeof base);
        int16_t kind = *cut || !written ? KEEP_CUT : errors > 0 ? KEEP_ERRORS : KEEP_GOOD;
        if (!written && !*cut) cut = *not_whole ? not_whole : "disk full";
        char path[RECEIVE_PATH_SIZE];
        const char* why = "";
        int16_t outcome = kind == KEEP_GOOD && !numbered(s)
                              ? store_numberless(nc, s.temp_path, digest, path, sizeof path)
                              : store_reception(nc, s.temp_path, base, kind, path, sizeof path, &why);
        if (*why) {
            char folder[RECEIVE_PATH_SIZE];
            receive_folder(nc, folder, sizeof folder);
            log_event(WARNING, "Receive: the version numbers of %s in %s are used up (.001 to .999)", base, folder);
        }
        report(nc, s, outcome, path, errors, cut, nullptr, nullptr, why);
    }
    p.hold = 0;
    clear_reception(s);
    if (*cut && std::strcmp(cut, "size limit") == 0) enter(s, RX_DISCARDING);
}

bool start_reception(LineService& s) {
    LinePort& p = line_ports[s.comm - 1];
    clear_reception(s);
    s.fd = open_receive_temp(nc_of(s), s.temp_path, sizeof s.temp_path);
    if (s.fd < 0) {
        write_errno = errno;
        return false;
    }
    disk_back(s);
    // A loss just before its first byte may have taken its start.
    s.errors = s.unassigned;
    s.unassigned = 0;
    start_digest(s);
    enter(s, RX_RECEIVING);
    audit_time_now(s.start);
    s.received = 0;
    s.xoffs = 0;
    s.longest_hold_ms = 0;
    s.held_since_us = -1;
    s.holds_seen = p.holds;
    note_hold(s, p, pc_now_us());
    log_event(DEBUG2, "Receive: program coming in from \"%s\" on COM%d", nc_name(nc_of(s)), s.comm);
    return true;
}

// One byte of what the NC sends. Returns false when the byte must wait (the
// file cannot be written).
bool take_byte(LineService& s, uint8_t b, int64_t now) {
    if (is_stripped(b)) return true;
    if (s.state == RX_RECEIVING || s.state == RX_HEADER) ++s.received;
    switch (s.state) {
    case RX_DISCARDING: return true;
    case RX_LISTENING:
        if (is_leader(b)) return true;
        if (!start_reception(s)) {
            hold_for_disk(s, now, RX_START_HELD);
            return false;
        }
        s.received = 1;
        if (b == '&') {
            enter(s, RX_HEADER);
            s.header[0] = b;
            s.header_length = 1;
            return true;
        }
        break;
    case RX_HEADER:
        // Up to its ';' within the limit; an end marker shows it is none.
        if (s.header_length < HEADER_LIMIT && b != ETX && b != EOT) {
            if (b == ';') {
                s.header_length = 0;
                enter(s, RX_RECEIVING);
            } else {
                s.header[s.header_length++] = b;
            }
            return true;
        }
        release_header(s, b);
        return true;
    default: break;
    }
    if (b == ETX || b == EOT) {
        end_reception(s, "");
        return true;
    }
    if (b == CR) return true;
    if (b == LF) {
        if (!s.content) {
            // The opening '%' line's end; blank lines before the program go.
            if (s.opened && !s.open_line_ended) {
                emit_line_end(s);
                s.open_line_ended = 1;
            }
            return true;
        }
        emit_line_end(s);
        note_program_line(s);
        s.line_length = 0;
    } else if (b == '%') {
        if (!s.content) {
            if (!s.opened) emit(s, '%');
            s.opened = 1;
            return true;
        }
        close_program(s);
        end_reception(s, "");
        return true;
    } else {
        open_program(s);
        emit(s, b);
        s.content = 1;
        if (s.line_length < LINE_BUFFER_SIZE - 1) s.line[s.line_length++] = char(b);
    }
    if (s.bytes >= size_limit_bytes()) end_reception(s, "size limit");
    return true;
}

// The bytes of the ring, as far as the disk lets. Returns whether any was taken.
bool take_ring(LineService& s, LinePort& p, int64_t now) {
    bool took = false;
    for (;;) {
        if (take_replay(s, now)) took = true;
        if (held(s) || s.pending >= 0 || s.replay_at < s.replay_length) break;
        if (s.out_length > RECEIVE_OUT_SIZE - 8 && !flush_out(s)) {
            hold_for_disk(s, now, RX_HELD);
            break;
        }
        uint32_t errors = 0;
        int16_t b = line_ring_take(p, &errors);
        if (b < 0) break;
        took = true;
        if (receiving(s)) s.errors += errors;
        else s.unassigned += errors;
        if (!take_byte(s, uint8_t(b), now)) {
            s.pending = b;
            break;
        }
        if (held(s)) break;
    }
    return took;
}

int64_t retry_last_us() { return settings.lineretrymax > 5 ? int64_t(settings.lineretrymax) * 1000000 : RETRY_US; }

// A try has ended and the line is still down: the next pause is twice the last.
void tried_again(LineService& s, int64_t now) {
    enter(s, RX_DOWN);
    s.backoff_us = s.backoff_us * 2 < retry_last_us() ? s.backoff_us * 2 : retry_last_us();
    s.retry_us = now + s.backoff_us;
}

// A transfer takes the port: a line that is down stays down beneath it.
void lend(LineService& s) {
    if (lent(s)) return;
    if (s.state == RX_DOWN) enter(s, RX_LENT_DOWN);
    else if (s.state == RX_RETRYING) enter(s, RX_LENT_RETRYING);
    else {
        s.resume = s.state;
        enter(s, RX_LENT);
    }
}

void give_back(LineService& s) {
    if (s.state == RX_LENT_DOWN) enter(s, RX_DOWN);
    else if (s.state == RX_LENT_RETRYING) enter(s, RX_RETRYING);
    else enter(s, s.resume);
}

void drop_waiting_bytes(LineService& s) {
    s.pending = -1;
    s.replay_at = s.replay_length = 0;
}

void drain(LinePort& p) {
    while (line_ring_take(p) >= 0) {
    }
}

// The line is not usable: said once, then tried again with a growing pause.
// True when a try has brought it back.
bool serve_down_line(LineService& s, LinePort& p, int64_t now) {
    // What came before the loss belongs to the reception it cuts; none
    // of it may start another once the line is back.
    if (receiving(s)) {
        take_ring(s, p, now);
        finish_reception(s, "line lost", now);
    }
    drain(p);
    drop_waiting_bytes(s);
    if (!down(s)) {
        bool lost = serial_line_state_at(p.base) == LINE_LOST;
        if (lost) log_event(WARNING, "Line lost on serial port. COM%d", s.comm);
        else log_event(WARNING, "Unable to open serial port. COM%d", s.comm);
        const char* reason = serial_line_reason_at(p.base);
        if (reason && *reason) log_event(WARNING, "Serial line: %s", reason);
        queue_line_warning();
        s.resume = s.state;
        enter(s, RX_DOWN);
        s.backoff_us = RETRY_US;
        s.retry_us = now + RETRY_US;
        return false;
    }
    if (s.state == RX_RETRYING) {
        // The try ended: the next is counted from here.
        tried_again(s, now);
        return false;
    }
    if (now < s.retry_us) return false;
    line_port_reopen(s.comm);
    const int16_t state = serial_line_state_at(p.base);
    if (state == LINE_PENDING) {
        enter(s, RX_RETRYING);
        return false;
    }
    if (state != LINE_OK) {
        tried_again(s, pc_clock_us());
        return false;
    }
    return true;
}

}  // namespace

void enter(LineService& s, int16_t state) {
    s.state = state;
    s.told = 0;
}

bool receiving(const LineService& s) {
    return s.state == RX_HEADER || s.state == RX_RECEIVING || s.state == RX_HELD || s.state == RX_END_HELD;
}

int16_t shown_state(const LineService& s) {
    switch (s.state) {
    case RX_OFF: return LINE_SERVICE_OFF;
    case RX_HEADER:
    case RX_RECEIVING: return LINE_SERVICE_RECEIVING;
    case RX_START_HELD:
    case RX_HELD:
    case RX_END_HELD: return LINE_SERVICE_HELD;
    case RX_DOWN:
    case RX_RETRYING: return LINE_SERVICE_DOWN;
    case RX_LENT:
    case RX_LENT_DOWN:
    case RX_LENT_RETRYING: return LINE_SERVICE_FOREGROUND;
    default: return LINE_SERVICE_LISTENING;  // listening, or discarding what it hears
    }
}

void clear_reception(LineService& s) {
    enter(s, RX_LISTENING);
    s.opened = 0;
    s.named = 0;
    s.first_line_seen = 0;
    s.open_line_ended = 0;
    s.closed = 0;
    s.content = 0;
    s.out_done = 0;
    s.out_digested = 0;
    s.on_disk = 0;
    s.header_length = 0;
    s.fd = -1;
    s.out_length = 0;
    s.bytes = 0;
    s.line_length = 0;
    s.o_number[0] = 0;
    program_number_start(&s.number);
    s.part[0] = 0;
    s.request_kind = REQUEST_NONE;
    s.request_name[0] = 0;
}

// The end of what is coming in, with a header still undecided: it was none,
// and what was held back is stored before the end. The replay may end that
// reception and begin another, which this end then ends too. A proper end
// held by the disk comes when the disk is back; one cut short takes what
// could be written.
void finish_reception(LineService& s, const char* cut, int64_t now) {
    while (s.state == RX_HEADER) {
        release_header(s, -1);
        take_replay(s, now);
    }
    if (held(s) && !*cut) return;
    if (receiving(s)) end_reception(s, cut);
}

void serve(LineService& s, int64_t now) {
    LinePort& p = line_ports[s.comm - 1];
    // Lent to the foreground transfer, or feeding the NC in the background;
    // an NC that sends requests is still heard while it is fed.
    if (p.owner == LINE_FOREGROUND || (p.sending && !s.requests)) {
        if (receiving(s)) finish_reception(s, "line taken by a transfer", now);
        drop_waiting_bytes(s);
        lend(s);
        return;
    }
    if (lent(s)) give_back(s);

    if (serial_line_state_at(p.base) == LINE_PENDING) {
        // A try under way: nothing to hear yet, nothing to say yet.
        drain(p);
        return;
    }
    if (serial_line_state_at(p.base) != LINE_OK && !serve_down_line(s, p, now)) return;
    if (down(s)) {
        log_event(STATUS, "Receive: line back on COM%d for \"%s\"", s.comm, nc_name(nc_of(s)));
        enter(s, s.resume);
    }

    if (held(s)) {
        if (now < s.disk_retry_us) return;
        if (s.fd >= 0 && !flush_out(s)) {
            s.disk_retry_us = now + DISK_RETRY_US;
            return;
        }
        // Without a file yet, the pending byte tries the start again.
        const int16_t was = s.state;
        enter(s, was == RX_START_HELD ? RX_LISTENING : RX_RECEIVING);
        p.hold = 0;
        if (was == RX_END_HELD) end_reception(s, "");
    }

    if (receiving(s)) note_hold(s, p, now);
    bool took = take_ring(s, p, now);
    // Errors in the leader long before a program are none of its own.
    const bool waiting = s.state == RX_LISTENING || s.state == RX_START_HELD;
    if (waiting && s.pending < 0 && line_ring_count(p) == 0 && now - s.last_byte_us >= idle_limit_us()) {
        s.unassigned = 0;
        line_ring_forget_head_errors(p);
    }
    // A write may have taken its time: silence counts from now.
    if (took) s.last_byte_us = now = pc_clock_us();

    // An NC held by our XOFF is silent for it, not because its program ended.
    const bool coming = s.state == RX_HEADER || s.state == RX_RECEIVING || s.state == RX_DISCARDING;
    if (coming && !p.nc_held && now - s.last_byte_us >= idle_limit_us()) {
        if (s.state == RX_DISCARDING) enter(s, RX_LISTENING);
        else finish_reception(s, "", now);
    }
    line_flow_update(p);
    if (receiving(s)) note_hold(s, p, now);
}
