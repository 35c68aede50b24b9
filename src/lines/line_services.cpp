// The line services' passes: which lines are served (configure_lines), one
// pass over them all and the background sends and requests after it, and
// when the next pass has work that nothing else brings. Each line's own
// serve is the reception's (reception.cpp).
#include <climits>

#include "config/settings.h"
#include "console/console.h"
#include "lines/line_cues.h"
#include "lines/line_ports.h"
#include "lines/line_send.h"
#include "lines/lines.h"
#include "lines/reception.h"
#include "lines/requests.h"
#include "log/event_log.h"
#include "pc/pc.h"
#include "serial/uart_driver.h"

ReceiveDiskFault receive_disk_fault;
LineService services[4];
int write_errno;
int16_t parts_waiting;

namespace {

int16_t any_active;
int16_t in_pass;

void stop_service(LineService& s, const char* why) {
    if (!service_active(s)) return;
    if (receiving(s)) finish_reception(s, why, pc_now_us());
    line_ports[s.comm - 1].keep_while_sending = 0;
    line_port_stop(s.comm);
    enter(s, RX_OFF);
}

}  // namespace

int16_t compare_next(int16_t nc) {
    if (nc < 0 || nc >= 4 || !service_active(services[nc])) return 0;
    services[nc].compare = 1;
    log_event(STATUS, "Compare: the next program from \"%s\" is compared with the library", nc_name(nc));
    return 1;
}

void configure_lines() {
    int16_t claimed[5] = {-1, -1, -1, -1, -1};  // NC on each COM
    for (int16_t nc = 0; nc < 4; ++nc) {
        const NcRecord& r = nc_table[nc];
        LineService& s = services[nc];
        bool wanted = (r.receive != 0 || r.request != 0) && r.comm >= 1 && r.comm <= 4;
        if (wanted && claimed[r.comm] >= 0) {
            log_event(WARNING, "Receive: COM%d already serves \"%s\", \"%s\" is not listened for", r.comm,
                      nc_name(claimed[r.comm]), r.name);
            wanted = false;
        }
        if (wanted) claimed[r.comm] = nc;
        uint16_t divisor = baud_divisor(r.baud);
        uint8_t lcr = line_control_byte(r.data, r.stop, r.parity);
        if (service_active(s) && (!wanted || s.comm != r.comm || s.divisor != divisor || s.line_control != lcr)) {
            stop_service(s, "settings changed");
            tell_status(s);
        }
        if (wanted) {
            s.requests = int16_t(r.request != 0);
            line_ports[r.comm - 1].keep_while_sending = s.requests;
        }
        if (!wanted || service_active(s)) continue;
        clear_reception(s);
        s.comm = r.comm;
        s.divisor = divisor;
        s.line_control = lcr;
        s.pending = -1;
        s.replay_at = s.replay_length = 0;
        s.last_byte_us = pc_now_us();
        s.unassigned = 0;
        char kept[RECEIVE_PATH_SIZE];
        if (keep_apart_leftover(nc, kept, sizeof kept)) {
            log_event(WARNING, "Receive: a reception from \"%s\" cut short when the station last ended is kept apart: %s",
                      r.name, kept[0] ? kept : "it could not be moved");
            queue_line_warning();
        }
        line_port_listen(r.comm, divisor, lcr);
        log_event(DEBUG2, "Receive: listening on COM%d for \"%s\"", r.comm, r.name);
    }
    any_active = 0;
    for (const LineService& s : services) any_active = int16_t(any_active || service_active(s));
    if (background_configured() || transfers_running()) any_active = 1;
    if (any_active) {
        line_ports_share_with_driver();
        set_wait_service(line_service_pass);
        serial_set_wait_service(line_service_pass);
        line_service_pass();
    } else {
        set_wait_service(nullptr);
        serial_set_wait_service(nullptr);
    }
}

// The status is not told: it stops next and says so itself.
void stop_lines() {
    stop_all_transfers();
    for (LineService& s : services) stop_service(s, "station shut down");
    any_active = 0;
    set_wait_service(nullptr);
    serial_set_wait_service(nullptr);
}

void line_service_pass() {
    if (!any_active || in_pass) return;
    in_pass = 1;
    // The clock as it is, no interrupts served: the waits that run the
    // pass serve them already, and a pass that finds nothing stays cheap.
    int64_t now = pc_clock_us();
    for (LineService& s : services)
        if (service_active(s)) {
            serve(s, now);
            tell_status(s);
        }
    line_send_pass();
    in_pass = 0;
    request_pass();
    // Cues take their time: played once no pass runs, so that the passes
    // run in their pauses.
    play_line_cues();
}

int64_t line_services_due_us() {
    if (!any_active) return INT64_MAX;
    if (in_pass || line_cues_waiting() || requests_waiting()) return 0;
    int64_t due = line_send_due_us();
    if (due == 0) return 0;
    for (const LineService& s : services) {
        if (!service_active(s)) continue;
        const LinePort& p = line_ports[s.comm - 1];
        if (p.owner != LINE_SERVICE) return 0;
        // Lent to a transfer: the transfer says when.
        if (p.sending && !s.requests) continue;
        if (lent(s) || p.sending) return 0;
        // What the reception does, a line that is down doing what it goes back to.
        const int16_t own = down(s) ? s.resume : s.state;
        if (own != RX_LISTENING || s.pending >= 0) return 0;
        if (line_ring_count(p) || p.x_char || p.nc_held || p.hold) return 0;
        const int16_t state = serial_line_state_at(p.base);
        const bool up = state == LINE_OK;
        // A try under way is looked at by the UART; its end brings a pass.
        if (state == LINE_PENDING) continue;
        // A loss not yet logged, a try that ended, or a line back not yet said so.
        if (up == down(s) || s.state == RX_RETRYING) return 0;
        if (down(s) && s.retry_us < due) due = s.retry_us;
    }
    return due;
}

int32_t line_service_bytes(int16_t nc) {
    if (nc < 0 || nc > 3 || !receiving(services[nc])) return 0;
    return services[nc].bytes;
}

int16_t compare_pending(int16_t nc) { return nc >= 0 && nc < 4 && service_active(services[nc]) && services[nc].compare; }

int16_t line_service_state(int16_t nc) {
    if (nc < 0 || nc > 3) return LINE_SERVICE_OFF;
    return shown_state(services[nc]);
}

int16_t received_parts_waiting() { return parts_waiting; }
void received_parts_taken() { parts_waiting = 0; }

void reset_lines() {
    for (LineService& s : services) {
        if (s.fd >= 0 && service_active(s)) pc_close(s.fd);
        free_digest(s);
        s = LineService{};
        s.fd = -1;
        s.pending = -1;
    }
    any_active = 0;
    in_pass = 0;
    reset_line_cues();
    parts_waiting = 0;
    set_reception_hook(nullptr);
    receive_disk_fault = ReceiveDiskFault{};
    reset_requests();
    reset_line_send();
    line_ports_power_on();
    set_wait_service(nullptr);
    serial_set_wait_service(nullptr);
    serial_set_share(nullptr);
}
