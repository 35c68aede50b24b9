// Transfer engine: sends the program file named by the program path to the
// current NC over its serial port under XON/XOFF flow control, echoing what
// it sends, with the operator prompt or the pause between programs and the
// first program sent last when FIRSTLAST asks for it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/line_readers.h"
#include "audit/audit_record.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "cues/cues.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "serial/uart_driver.h"
#include "station/station.h"
#include "status/status.h"
#include "transfer/program_check.h"
#include "lines/line_send.h"
#include "transfer/program_cursor.h"
#include "transfer/transfer.h"
#include "vault/station_vault.h"

namespace {

constexpr uint8_t NUL = 0;
constexpr uint8_t LF = 10;
constexpr uint8_t CR = 13;

const char PRESS_ANY_KEY[] = "\r\nPress any key to return....\r\n";

// How a transfer ends once the port is open.
enum class Ending {
    GO_ON,             // no ending yet: sending goes on
    FINISHED,          // end of the file, or the first program sent last
    NO_PROGRAM_START,  // FIRSTLAST found no 'O' at a line start to stop at
    KEY_TIMEOUT,       // no key at the prompt
    ESC,               // Esc at the prompt
    FLOW_TIMEOUT,      // no XON after an XOFF
    START_TIMEOUT,     // no first XON from an NC that was to give one
    LINE_NOT_OPENED,   // the host line behind the port could not be opened
    LINE_LOST,         // the host line went away during the transfer
    FILE_CHANGED,      // the program file was written to while it went out
    OPERATOR_STOP,     // Esc, then Enter, while it went out (TRANSFERESC)
};

struct Transfer {
    const NcRecord* nc;
    const char* part;
    PcFile* file;
    int16_t count;     // programs in the file
    ProgramCursor cur; // where the sending stands in the file
    Ending held;  // a hardware handshake that held a byte and never let it go
    AuditRecord audit;      // filled as the transfer goes, written at its end
    uint32_t sent_before;   // serial_sent_total when it began
    PcFileStamp opened;     // the program file's size and time at its open
    bool stamped;
    int64_t next_key_look_us;  // TRANSFERESC: when the keyboard is looked at next
    bool went_on;              // the question was asked and answered "go on"
};

const char* part_name() {
    if (!selected_part) return "";
    return std::strlen(selected_part) >= 2 ? selected_part + 2 : "";
}

const NcRecord& current_record() { return nc_table[current_nc >= 0 && current_nc < 4 ? current_nc : 0]; }

void show_heading(const Transfer& t) {
    get_clock(&shared_time);
    int hour;
    const char* suffix = twelve_hour(shared_time.hour, &hour);
    put_text("Transfering \"%s\" to \"%s\" on COM%d at ", t.part, t.nc->name, t.nc->comm);
    put_text("%d:%02d:%02d %s\r\n", hour, shared_time.minute, shared_time.second, suffix);
    if (settings.transferesc != 0) put_text("Esc asks whether to stop sending.\r\n");
}

const char* line_end(const NcRecord* nc) { return nc_line_end(nc); }

Ending wait_for_clear_to_send();

// Every byte of a transfer goes out here. Under a hardware handshake it waits
// for CTS (or DSR) first, as an 8250 driver does; a wait that fails holds
// back every byte after it, and the caller ends the transfer.
void put_byte(Transfer& t, uint8_t byte) {
    while (t.held == Ending::GO_ON && !serial_send_if_clear(byte)) t.held = wait_for_clear_to_send();
}

void send_line_end(Transfer& t) {
    for (const char* p = line_end(t.nc); *p; ++p) put_byte(t, uint8_t(*p));
}

uint8_t xon_of(const NcRecord* nc) { return nc_xon(nc); }
uint8_t xoff_of(const NcRecord* nc) { return nc_xoff(nc); }

void send_nuls(Transfer& t, int16_t count) {
    for (int16_t i = 0; i < count; ++i) put_byte(t, NUL);
}

// XON/XOFF is the flow control unless a hardware handshake alone replaces it.
bool uses_xon_xoff(const NcRecord* nc) {
    return nc->handshake != HANDSHAKE_RTS_CTS && nc->handshake != HANDSHAKE_DTR_DSR;
}

bool line_ok() { return serial_line_state() == LINE_OK; }

bool ring_empty() { return receive_ring.write_index == receive_ring.read_index; }

// With TRANSFERESC, Esc while the program goes out asks whether to stop:
// Enter stops, any other key (or none within KEYTIMEOUT) goes on. The
// keyboard is looked at every 20 ms, not at every byte; other keys pressed
// meanwhile are taken and dropped.
Ending stop_asked(Transfer& t) {
    if (settings.transferesc == 0) return Ending::GO_ON;
    const int64_t now = pc_now_us();
    if (now < t.next_key_look_us) return Ending::GO_ON;
    t.next_key_look_us = now + 20000;
    if (!pc_key_arrived() || read_key() != KEY_ESC) return Ending::GO_ON;
    put_text("\r\nStop sending to \"%s\"? Enter stops, any other key goes on....\r\n", t.nc->name);
    if (wait_key(settings.keytimeout) == KEY_ENTER) return Ending::OPERATOR_STOP;
    put_text("Going on....\r\n");
    t.went_on = true;
    return Ending::GO_ON;
}

// Holds the sending after an XOFF until XON, the time-out or a lost line.
Ending wait_for_xon(Transfer& t) {
    const NcRecord* nc = t.nc;
    int32_t xoff_time = now_seconds();
    for (;;) {
        int16_t byte = serial_poll();
        if ((byte & 0xFF) == xon_of(nc)) return Ending::GO_ON;
        if (!line_ok()) return Ending::LINE_LOST;
        if (stop_asked(t) == Ending::OPERATOR_STOP) return Ending::OPERATOR_STOP;
        // The operator's time at the question is not the NC's to answer for.
        if (t.went_on) xoff_time = now_seconds();
        t.went_on = false;
        if (now_seconds() > xoff_time + settings.transfertimeout) return Ending::FLOW_TIMEOUT;
        serial_serve_waits();
        // Nothing waiting: let the host rest until the line brings a byte
        // or the second in which the time-out falls due.
        if (ring_empty()) pc_idle_until_second(xoff_time + settings.transfertimeout + 1);
    }
}

// The NC holds the sending by dropping CTS (or DSR): wait as for XON.
Ending wait_for_clear_to_send() {
    const int32_t since = now_seconds();
    for (;;) {
        if (serial_clear_to_send()) return Ending::GO_ON;
        if (!line_ok()) return Ending::LINE_LOST;
        if (now_seconds() > since + settings.transfertimeout) return Ending::FLOW_TIMEOUT;
        pause_ms(1);
    }
}

// The XON wait, with its hold counted for the audit record.
Ending hold_for_xon(Transfer& t) {
    const int64_t from = pc_now_us();
    status_hold(t.audit.nc, true);
    Ending e = wait_for_xon(t);
    status_hold(t.audit.nc, false);
    const int64_t held_ms = (pc_now_us() - from) / 1000;
    ++t.audit.xoffs;
    if (held_ms > t.audit.longest_hold_ms) t.audit.longest_hold_ms = int32_t(held_ms > INT32_MAX ? INT32_MAX : held_ms);
    return e;
}

AuditOutcome audit_outcome(Ending e) {
    switch (e) {
    case Ending::ESC:
    case Ending::OPERATOR_STOP:
    case Ending::FILE_CHANGED: return AUDIT_STOPPED;
    case Ending::KEY_TIMEOUT:
    case Ending::FLOW_TIMEOUT:
    case Ending::START_TIMEOUT: return AUDIT_TIMED_OUT;
    case Ending::LINE_NOT_OPENED:
    case Ending::LINE_LOST: return AUDIT_LINE_LOST;
    default: return AUDIT_FINISHED;
    }
}

// Called once, when nothing more goes out on the line: before the closing
// key waits, so an operator away from the station delays no record.
void record_transfer(Transfer& t, int16_t outcome) {
    // The Lines screen's last events show the foreground's transfers too.
    line_event(t.audit.nc - 1, "%s %.40s", audit_outcome_name(outcome), t.part);
    if (settings.audit == 0 && !status_publishing()) return;
    audit_time_now(t.audit.end);
    t.audit.bytes = int64_t(uint32_t(serial_sent_total - t.sent_before));
    t.audit.outcome = outcome;
    if (settings.audit != 0) write_audit_record(t.audit);
    status_transfer_ended(t.audit);
}

// An NC that starts reading at cycle start says so with its first XON, or
// under a hardware handshake alone by raising CTS (DSR under DTR/DSR).
// Everything else it sends meanwhile is discarded; Esc gives up.
Ending wait_for_first_xon(const NcRecord* nc) {
    const char* what = nc->handshake == HANDSHAKE_RTS_CTS   ? "CTS"
                       : nc->handshake == HANDSHAKE_DTR_DSR ? "DSR"
                                                            : "XON";
    put_text("Waiting for %s from \"%s\"; Esc stops....\r\n", what, nc->name);
    const int32_t start = now_seconds();
    for (;;) {
        int16_t byte = serial_poll();
        if (uses_xon_xoff(nc) ? (byte & 0xFF) == xon_of(nc) : serial_clear_to_send()) return Ending::GO_ON;
        if (!line_ok()) return Ending::LINE_LOST;
        if (key_pressed()) {
            if (read_key() == KEY_ESC) return Ending::ESC;
            continue;
        }
        if (now_seconds() > start + nc->waitxon) return Ending::START_TIMEOUT;
        if (!uses_xon_xoff(nc)) pause_ms(1);
        else if (ring_empty()) pc_idle(INT64_MAX);
    }
}

// A program start: the prompt or pause between programs and the next heading.
// Returns GO_ON, or the ending that the prompt brought.
Ending start_program(Transfer& t) {
    if (t.nc->transfermode == 1) {
        put_byte(t, '%');
        if (t.held != Ending::GO_ON) return t.held;
        put_text("\r\nPress any key to continue with program %d of %d....\r\n", t.cur.counter + 1, t.count);
        status_prompt(t.audit.nc, true);
        int16_t key = wait_key(settings.keytimeout);
        status_prompt(t.audit.nc, false);
        if (key == 0) return Ending::KEY_TIMEOUT;
        if (key == KEY_ESC) return Ending::ESC;
        send_line_end(t);
    } else if (t.nc->transfermode == 2 && settings.interdelay > 0) {
        pause_ms(uint16_t(settings.interdelay));
    }
    log_event(DEBUG2, "MSG7 Sent program %d of %d", t.cur.counter, t.count);
    put_text("Program %d of %d:\r\n\r\n", cursor_program_started(&t.cur), t.count);
    return Ending::GO_ON;
}

Ending send_file(Transfer& t) {
    for (;;) {
        const bool fresh = cursor_reads_file(&t.cur);
        int16_t c = 0;
        switch (cursor_step(&t.cur, &c)) {
        case CURSOR_FINISHED: return Ending::FINISHED;
        case CURSOR_NO_PROGRAM_START: return Ending::NO_PROGRAM_START;
        case CURSOR_PROGRAM_START: {
            if (!line_ok()) return Ending::LINE_LOST;
            Ending e = start_program(t);
            if (e != Ending::GO_ON) return e;
            continue;
        }
        default: break;
        }
        if (fresh && !line_ok()) return Ending::LINE_LOST;

        if ((serial_poll() & 0xFF) == xoff_of(t.nc) && uses_xon_xoff(t.nc)) {
            Ending e = hold_for_xon(t);
            if (e != Ending::GO_ON) return e;
        }

        // The file's '%' characters never go out, and neither does a CR that
        // text mode passed on its own: the NC gets LF line ends only.
        if (cursor_sends(c)) {
            if (c == LF) {
                send_line_end(t);
                put_text("\r\n");
            } else {
                put_byte(t, uint8_t(c));
                // A bell in the file would hold the sending for a beep.
                if (c != 7) put_text("%c", c);
            }
            status_sent(t.audit.nc, serial_sent_total - t.sent_before);
        }
        if (t.held != Ending::GO_ON) return t.held;
        if (stop_asked(t) == Ending::OPERATOR_STOP) return Ending::OPERATOR_STOP;
        if (t.nc->delay > 0) pause_ms(uint16_t(t.nc->delay));
    }
}

void close_port(const char* closed, int16_t closed_level, const char* refused, int16_t refused_level) {
    if (serial_close()) log_event(closed_level, closed, current_record().comm);
    else log_event(refused_level, refused, current_record().comm);
}

void close_port_plainly() {
    close_port("MSG12 Closed serial port. COM%d", DEBUG2, "Unable to close serial port. COM%d", WARNING);
}

void report_line(Ending e, int16_t comm) {
    if (e == Ending::LINE_NOT_OPENED) {
        log_event(WARNING, "Unable to open serial port. COM%d", comm);
    } else {
        log_event(WARNING, "Line lost on serial port. COM%d", comm);
    }
    const char* reason = serial_line_reason();
    if (reason && *reason) log_event(WARNING, "Serial line: %s", reason);
    play_cue(CUE_WARNING);
    if (e == Ending::LINE_NOT_OPENED) put_text("\r\nUnable to open serial port. COM%d\r\n", comm);
    else put_text("\r\nLine lost on serial port. COM%d\r\n", comm);
    put_text(PRESS_ANY_KEY);
    wait_key(settings.keytimeout);
}

// Both time-outs look the same to the operator; only their log lines differ.
void report_time_out(int16_t level, const char* logged) {
    log_event(level, "%s", logged);
    play_cue(CUE_WARNING);
    put_text("\r\nTransfer timed out....\r\n");
    put_text(PRESS_ANY_KEY);
    wait_key(settings.keytimeout);
}

// The endings that send no closing '%': the port is closed before the file.
void end_early(Transfer& t, Ending e) {
    record_transfer(t, audit_outcome(e));
    switch (e) {
    case Ending::KEY_TIMEOUT:
        report_time_out(DEBUG1, "Key wait timed out.");
        close_port("MSG8 Closed serial port. COM%d", DEBUG2, "Unable to close serial port. COM%d", WARNING);
        break;
    case Ending::FLOW_TIMEOUT:
        report_time_out(WARNING, "Transfer timed out.");
        close_port("MSG10 Closed serial port. COM%d", DEBUG2, "MSG9 Unable to close serial port. COM%d", DEBUG2);
        break;
    case Ending::START_TIMEOUT: {
        char logged[96];
        snprintf(logged, sizeof logged, "No XON from \"%s\" within %d seconds.", t.nc->name, t.nc->waitxon);
        report_time_out(WARNING, logged);
        close_port_plainly();
        break;
    }
    case Ending::LINE_NOT_OPENED:
    case Ending::LINE_LOST:
        report_line(e, t.nc->comm);
        close_port_plainly();
        break;
    case Ending::FILE_CHANGED:
        log_event(WARNING, "Program file changed during transfer: %s", program_path);
        play_cue(CUE_WARNING);
        put_text("\r\nProgram file changed during transfer: %s\r\n", program_path);
        put_text(PRESS_ANY_KEY);
        wait_key(settings.keytimeout);
        close_port_plainly();
        break;
    case Ending::OPERATOR_STOP:
        // No closing '%': a control must not take a cut program for a whole one.
        log_event(WARNING, "Transfer of \"%s\" to \"%s\" stopped by the operator", t.part, t.nc->name);
        play_cue(CUE_WARNING);
        put_text("\r\nTransfer stopped....\r\n");
        put_text(PRESS_ANY_KEY);
        wait_key(settings.keytimeout);
        close_port_plainly();
        break;
    default:  // Esc at the prompt: the operator knows
        close_port_plainly();
        break;
    }
    if (t.file) pc_fclose(t.file);
    t.file = nullptr;
}

// The end of the file, or of the first program sent last.
void end_transfer(Transfer& t, Ending e) {
    if (!line_ok()) {
        end_early(t, Ending::LINE_LOST);
        return;
    }
    // Cut or rewritten while it went out: what the NC has is not the
    // program, so it gets no closing '%' and nobody hears of a finish.
    PcFileStamp now{};
    if (t.stamped && (!pc_file_stamp(t.file, &now) || !(now == t.opened))) {
        end_early(t, Ending::FILE_CHANGED);
        return;
    }
    if (e == Ending::NO_PROGRAM_START)
        log_event(WARNING, "No program start found in program file: %s", program_path);
    log_event(DEBUG2, "MSG7 Sent program %d of %d", t.cur.shown, t.count);
    pc_fclose(t.file);
    t.file = nullptr;
    log_event(DEBUG2, "MSG11 Closed program file: \"%s\"", program_path);
    put_byte(t, '%');
    send_nuls(t, t.nc->leader);
    if (t.held != Ending::GO_ON) {
        end_early(t, t.held);
        return;
    }
    // The closing '%' is the last chance to learn that the line went away.
    // Over TCP the program is not at the NC while the socket still queues
    // it: a queue that will not drain is a lost line, not a finish.
    if (!serial_wait_sent() || !line_ok()) {
        record_transfer(t, AUDIT_LINE_LOST);
        report_line(Ending::LINE_LOST, t.nc->comm);
        close_port_plainly();
        return;
    }
    close_port_plainly();
    record_transfer(t, AUDIT_FINISHED);
    if (e == Ending::NO_PROGRAM_START) {
        play_cue(CUE_WARNING);
        put_text("\r\nNo program start found in program file: %s\r\n", program_path);
        put_text(PRESS_ANY_KEY);
        wait_key(settings.keytimeout);
        return;
    }
    play_cue(CUE_TRANSFER_FINISHED);
    if (settings.showsum != 0 && t.audit.sha256[0])
        put_text("\r\nFinish transfering \"%s\" to \"%s\" on COM%d, SHA-256 %.8s\n", t.part, t.nc->name,
                 t.nc->comm, t.audit.sha256);
    else
        put_text("\r\nFinish transfering \"%s\" to \"%s\" on COM%d\n", t.part, t.nc->name, t.nc->comm);
    if (settings.errlevel == 0) {
        put_text(PRESS_ANY_KEY);
        wait_key(settings.keytimeout);
    }
}

// Said once per port: a line without modem lines (a pty, a raw TCP server)
// reads as a cable with CTS and DSR always on, so only XON/XOFF can hold it.
void start_handshake(const Transfer& t) {
    serial_set_handshake(t.nc->handshake);
    const int com = uart_com_of_base(com_base_port(t.nc->comm));
    if (!serial_has_modem_lines()) {
        if (com >= 1 && com <= 4 && !no_modem_lines_told[com - 1]) {
            no_modem_lines_told[com - 1] = true;
            log_event(STATUS, "No modem lines on COM%d (%s): CTS and DSR read as on", com, serial_line_device());
        }
        return;
    }
    // A cable without DSR is the commonest wrong cable: say it before waiting.
    if (!(serial_modem_status() & UART_MSR_DSR)) {
        log_event(WARNING, "DSR off: check the cable");
        play_cue(CUE_WARNING);
        put_text("DSR off: check the cable\r\n");
    }
}

bool line_busy(const Transfer& t) {
    const int16_t nc = int16_t(current_nc >= 0 && current_nc < 4 ? current_nc : 0);
    const int16_t comm = t.nc->comm;
    if (!nc_transfer_running(nc) && !comm_transfer_running(comm)) return false;
    put_text("\"%s\" is busy on COM%d: see Ctrl+E F6.\r\n", t.nc->name, comm);
    put_text(PRESS_ANY_KEY);
    wait_key(settings.keytimeout);
    return true;
}

// Past the check, before the port: the rest goes on under the line's
// interrupt, and the operator is back at the menu.
void hand_to_background(Transfer& t) {
    BackgroundStart b{};
    b.nc = int16_t(current_nc >= 0 && current_nc < 4 ? current_nc : 0);
    b.record = t.nc;
    b.part = t.part;
    b.path = program_path;
    b.file = t.file;
    b.count = t.count;
    b.audit = &t.audit;
    b.opened = t.stamped ? &t.opened : nullptr;
    t.file = nullptr;
    start_background_transfer(&b);
}

void start_audit_record(Transfer& t) {
    begin_send_record(&t.audit, int16_t(current_nc >= 0 && current_nc < 4 ? current_nc : 0), t.part, program_path);
}

}  // namespace

bool no_modem_lines_told[4];

namespace {
Transfer* foreground;  // the transfer under way, for a signal's record

struct ForegroundMark {
    explicit ForegroundMark(Transfer* t) { foreground = t; }
    ~ForegroundMark() { foreground = nullptr; }
};
}  // namespace

void stop_foreground_for_signal(const char* signal_name) {
    Transfer* t = foreground;
    if (!t || t->audit.end[0]) return;
    foreground = nullptr;
    log_event(WARNING, "Transfer of \"%s\" stopped: the station ends (%s)", t->part, signal_name);
    record_transfer(*t, AUDIT_STOPPED);
}

int16_t transfer_program() {
    Transfer t{};
    ForegroundMark mark(&t);
    t.nc = &current_record();
    t.part = part_name();
    t.sent_before = serial_sent_total;
    start_audit_record(t);

    set_window(2, 4, 79, int16_t(settings.lines - 1));
    clear_window();
    // The line is a background transfer's (or a reception's) until it ends.
    if (line_busy(t)) return OUTCOME_GO_ON;
    show_heading(t);
    log_event(STATUS, "Transfering \"%s\" to \"%s\" on COM%d", t.part, t.nc->name, t.nc->comm);

    t.file = pc_fopen(program_path, "r");
    if (!t.file) {
        log_event(WARNING, "Unable to open program file: %s", program_path);
        play_cue(CUE_WARNING);
        put_text("Unable open program file.\r\n");
        put_text("Press any key to return....\r\n");
        wait_key(settings.keytimeout);
        return OUTCOME_GO_ON;
    }
    log_event(DEBUG2, "MSG2 Opened program file: %s", program_path);
    t.stamped = pc_file_stamp(t.file, &t.opened) == 1;

    if (settings.audit != 0 || settings.showsum != 0 || status_publishing())
        audit_file_digest(program_path, &t.audit.size, t.audit.sha256);
    t.count = count_programs(t.file);
    // What the NC will have once it is through, as bytes counts it, so a
    // finished transfer reads 100 %.
    status_transfer_begun(t.audit, status_publishing() ? program_bytes_on_line(t.file, t.nc, t.count) : -1);

    // Before the port opens: only the release's bytes leave a vault.
    if (!vault_check_program(program_path)) {
        pc_fclose(t.file);
        record_transfer(t, AUDIT_REFUSED);
        return OUTCOME_GO_ON;
    }
    // Before the port opens: what the line would change is told, and a
    // program the NC would stop on may be refused.
    warn_uncarried_bytes(t.file, *t.nc, program_path, true);
    if (t.nc->check != 0) {
        pc_rewind(t.file);
        if (!check_before_sending(t.file, *t.nc, program_path, &t.audit.check)) {
            pc_fclose(t.file);
            record_transfer(t, AUDIT_REFUSED);
            return OUTCOME_GO_ON;
        }
    }

    const int16_t comm = t.nc->comm;
    if (t.nc->background != 0) {
        if (t.nc->handshake == HANDSHAKE_XON_XOFF) {
            hand_to_background(t);
            return OUTCOME_GO_ON;
        }
        log_event(STATUS, "\"%s\" has a hardware handshake: sent in the foreground", t.nc->name);
    }
    line_event(t.audit.nc - 1, "sending %.40s", t.part);
    if (serial_open(com_base_port(comm), baud_divisor(t.nc->baud),
                    line_control_byte(t.nc->data, t.nc->stop, t.nc->parity))) {
        if (serial_line_state() != LINE_OK) {
            end_early(t, Ending::LINE_NOT_OPENED);
            return OUTCOME_GO_ON;
        }
        log_event(DEBUG2, "MSG5 Opened serial port. COM%d", comm);
        serial_set_stall_limit(settings.transfertimeout > 0 ? settings.transfertimeout : 1);
    } else {
        // Only a port left open refuses; the bytes then go to that port.
        log_event(WARNING, "Unable to open serial port. COM%d", comm);
    }
    if (t.nc->handshake != HANDSHAKE_XON_XOFF) start_handshake(t);

    if (t.nc->waitxon > 0) {
        status_prompt(t.audit.nc, true);
        Ending e = wait_for_first_xon(t.nc);
        status_prompt(t.audit.nc, false);
        if (e != Ending::GO_ON) {
            end_early(t, e);
            return OUTCOME_GO_ON;
        }
    }

    cursor_begin(&t.cur, t.file, t.count);
    put_text("Program %d of %d:\r\n\r\n", 1, t.count);
    send_nuls(t, t.nc->leader);
    // Line ends beyond a bare LF also open the transfer, as TERM's LF CR does.
    if (std::strcmp(line_end(t.nc), "\n") != 0) send_line_end(t);

    Ending e = t.held != Ending::GO_ON ? t.held : send_file(t);
    if (e == Ending::FINISHED || e == Ending::NO_PROGRAM_START) end_transfer(t, e);
    else end_early(t, e);
    return OUTCOME_GO_ON;
}
