// The host line behind each emulated 8250: opened when the program sets up
// the port, given the chip's framing and modem outputs, its modem inputs
// read into MSR, and the bytes a host holds (a tty's buffer, a socket)
// handed to the receiver at the line rate, as off a wire. Also what the
// station may ask of a COM port's line: its state, its reason, its queue.
#include <cerrno>
#include <climits>
#include <cstdio>

#include "pc/serial_line.h"
#include "pc/uart.h"
#include "pc/uart_state.h"

namespace uart8250 {

LineState line_state(const Uart& u) {
    if (!u.line || !u.line_open) return LineState::NOT_OPENED;
    return u.line->state;
}

bool line_usable(const Uart& u) { return line_state(u) == LineState::OK; }

int line_output_pending(const Uart& u) {
    if (!line_usable(u) || loopback(u)) return 0;
    return u.line->ops->output_pending(u.line);
}

int line_queued(const Uart& u) {
    if (!line_usable(u) || loopback(u) || !u.line->ops->queued) return 0;
    return u.line->ops->queued(u.line);
}

void apply_framing(Uart& u) {
    if (!line_usable(u) || !u.divisor_written || (u.lcr & UART_LCR_DLAB)) return;
    LineFraming f = framing_of(u);
    if (u.framing_applied && f == u.applied) return;
    u.line->ops->set_framing(u.line, &f);  // a line that cannot take it says so; the chip goes on
    u.applied = f;
    u.framing_applied = true;
}

void apply_modem(Uart& u) {
    if (!line_usable(u)) return;
    // In loopback the outputs are held inactive on the connector.
    int m = loopback(u) ? 0 : (u.mcr & UART_MCR_DTR ? LINE_DTR : 0) | (u.mcr & UART_MCR_RTS ? LINE_RTS : 0);
    if (m == u.modem_applied) return;
    u.line->ops->set_modem(u.line, m);
    u.modem_applied = m;
}

void close_line(Uart& u) {
    if (u.line && u.line_open) u.line->ops->close(u.line);
    u.line_open = false;
    u.framing_applied = false;
    u.modem_applied = -1;
}

bool line_pending(const Uart& u) { return u.line && u.line_open && u.line->state == LineState::PENDING; }

namespace {

// What an answer of open leaves: a line that works gets the chip's framing
// and modem outputs; one still under way is looked at again.
void opened_as(Uart& u, int answer) {
    u.line_open = answer == 1 || (answer == LINE_OPEN_PENDING && u.line->state == LineState::PENDING);
    u.last_look_ns = uart_now_ns();
    apply_framing(u);
    apply_modem(u);
}

// An opening under way goes on when the line's time for it has come, and
// otherwise at most every PENDING_LOOK_NS: a wait its descriptor ended
// brings the station here, and a look costs the line a system call.
constexpr int64_t PENDING_LOOK_NS = 1000000;

// When the line's next byte arrives, if it knows (host microseconds).
int64_t line_next_byte_us(const Uart& u) {
    int fd;
    return u.line->ops->read_ready(u.line, &fd);
}

}  // namespace

void open_line(Uart& u) {
    if (!u.line) return;
    if (line_usable(u) || line_pending(u)) return;
    close_line(u);
    opened_as(u, u.line->ops->open(u.line));
}

void go_on_opening(Uart& u, int64_t now) {
    if (!line_pending(u)) return;
    int fd;
    const int64_t due_us = u.line->ops->read_ready(u.line, &fd);
    if (now - u.last_look_ns < PENDING_LOOK_NS && (due_us == INT64_MAX || due_us * 1000 > now)) return;
    opened_as(u, u.line->ops->open(u.line));
}

uint8_t line_modem_inputs(const Uart& u) {
    // A host line without modem inputs of its own reads, while it works,
    // as a cable with CTS, DSR and DCD up; a missing or lost one as none.
    int inputs = line_usable(u) ? u.line->ops->get_modem(u.line) : -ENOTSUP;
    if (inputs >= 0) return uint8_t(inputs & UART_MSR_LINES);
    return line_usable(u) ? UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD : 0;
}

// ---------------------------------------------------------------- receiving

namespace {

// A host line that carries 8 bits (a pty, a TCP server) can hand over a
// byte wider than the programmed word. On a wire its high bit would land in
// the parity or the stop bit's place: the byte comes with that error rather
// than masked in silence. The tape's fill 0xFF reads as DEL, fill too.
uint8_t too_wide(const Uart& u, uint8_t byte) {
    if (!(byte & ~data_mask(u)) || byte == 0xFF) return 0;
    return (u.lcr & UART_LCR_PARITY) ? LINE_PARITY_ERROR : LINE_FRAMING_ERROR;
}

// A line that holds what came (a host tty, a socket) hands a burst over a
// character at a time: this many may come at once after a quiet spell, as a
// 16550's FIFO would have them, then one per character time. What waited
// while the station was busy without watching the line (a write that
// stalled) had come at the line rate meanwhile: up to RX_BACKLOG of it is
// taken at once, so that the station does not stay behind the line.
constexpr int RX_CATCH_UP = 16;
constexpr int RX_BACKLOG = 4096;

bool rx_paced(const Uart& u, int64_t now) { return now < u.rx_next_ns; }

void rx_taken(Uart& u, int64_t now) {
    int64_t ct = character_time_ns(u);
    int64_t earliest = now - (RX_CATCH_UP - 1) * ct;
    u.rx_next_ns = (u.rx_next_ns > earliest ? u.rx_next_ns : earliest) + ct;
    u.rx_more = true;
}

void rx_look(Uart& u, int64_t now) {
    int64_t ct = character_time_ns(u);
    // A wait that watched the line was woken by its first byte: no backlog.
    if (u.rx_watched) u.rx_looked_ns = now;
    u.rx_watched = false;
    if (now - u.rx_looked_ns > 4 * RX_CATCH_UP * ct) {
        int64_t from = now - u.rx_looked_ns > RX_BACKLOG * ct ? now - RX_BACKLOG * ct : u.rx_looked_ns;
        if (from < u.rx_next_ns) u.rx_next_ns = from;
    }
    u.rx_looked_ns = now;
}

}  // namespace

void update_receiver(Uart& u, int64_t now) {
    if (loopback(u) || !line_usable(u)) return;
    int64_t now_us = now / 1000;
    // A line that knows when its bytes arrive (the test host's NC) delivers
    // them on time, overrunning an unread byte as a wire would. A host line's
    // kernel buffer stands in for the wire: its next byte is taken once the
    // last one was read, so our own latency never loses what it holds.
    for (int i = 0; i < 4096; ++i) {
        bool due = line_next_byte_us(u) <= now_us;
        // Nor while the port is being set up: what waits in the kernel is
        // read at the framing the program is about to choose.
        if (((u.lsr & UART_LSR_DR) || (u.lcr & UART_LCR_DLAB)) && !due) return;
        if (!due && i == 0) rx_look(u, now);
        if (!due && rx_paced(u, now)) return;
        uint8_t byte;
        u.line->read_errors = 0;
        if (!u.line->ops->read(u.line, &byte)) {
            if (!due) u.rx_more = false;
            return;
        }
        receive_byte(u, byte, uint8_t(u.line->read_errors | too_wide(u, byte)));
        if (!due) {
            rx_taken(u, now);
            return;
        }
    }
}

int64_t line_next_change_ns(const Uart& u, int64_t now, int64_t next) {
    // A queue on the host side drains by itself: look again a character later.
    if (next == INT64_MAX && line_queued(u) > 0) next = now + character_time_ns(u);
    if ((line_usable(u) && !loopback(u)) || line_pending(u)) {
        int64_t t = line_next_byte_us(u);
        if (t != INT64_MAX && t * 1000 < next) next = t * 1000;
        // A burst the host holds: look again when a FIFO's worth is due,
        // or at once for the next byte after a quiet spell.
        if (t == INT64_MAX && u.rx_more && !(u.lsr & UART_LSR_DR) && u.rx_next_ns > now) {
            int64_t at = u.rx_next_ns + (RX_CATCH_UP - 1) * character_time_ns(u);
            if (at < next) next = at;
        }
    }
    return next;
}

int uart_lines_wake_fds(int* fds, int max) {
    int n = 0;
    for (Uart& u : uarts) {
        if (n >= max) continue;
        int fd = -1;
        if (line_pending(u)) {
            u.line->ops->read_ready(u.line, &fd);
            if (fd >= 0) fds[n++] = fd;
            continue;
        }
        // Only a receiver that can take a byte needs waking for one; one
        // pacing a burst wakes by the clock (line_next_change_ns).
        if (!line_usable(u) || loopback(u) || (u.lsr & UART_LSR_DR)) continue;
        if (u.rx_more && rx_paced(u, uart_now_ns())) continue;
        u.line->ops->read_ready(u.line, &fd);
        if (fd >= 0) {
            fds[n++] = fd;
            u.rx_watched = true;
        }
    }
    return n;
}

}  // namespace uart8250

using namespace uart8250;

void uart_attach_line(int com, SerialLine* line) {
    if (com < 1 || com > COM_PORTS) return;
    Uart& u = uarts[com - 1];
    if (u.line == line) return;
    close_line(u);
    // Opened when the program next sets up the port, as any line is.
    u.line = line;
    update(u);
}

SerialLine* uart_line(int com) {
    if (com < 1 || com > COM_PORTS) return nullptr;
    return uarts[com - 1].line;
}

LineState uart_line_state(int com) {
    const SerialLine* line = uart_line(com);
    return line ? line->state : LineState::NOT_OPENED;
}

const char* uart_line_reason(int com) {
    static char nothing[32];
    const SerialLine* line = uart_line(com);
    if (line) return line->reason;
    snprintf(nothing, sizeof nothing, "COM%d: nothing attached", com);
    return nothing;
}

int uart_line_queued(int com) {
    if (com < 1 || com > COM_PORTS) return 0;
    return line_queued(uarts[com - 1]);
}

void uart_line_stalled(int com, int seconds) {
    if (com < 1 || com > COM_PORTS) return;
    const Uart& u = uarts[com - 1];
    if (!line_usable(u)) return;
    int left = line_queued(u) + line_output_pending(u);
    serial_line_set_state(u.line, LineState::LOST, "line lost (%d bytes not taken in %d s)", left > 0 ? left : 1,
                          seconds);
}

bool uart_line_has_modem(int com) {
    SerialLine* line = uart_line(com);
    return line && line->state == LineState::OK && line->ops->get_modem(line) >= 0;
}

const char* uart_line_device(int com) {
    const SerialLine* line = uart_line(com);
    return line && line->device ? line->device : "";
}

void uart_close_all_lines() {
    for (Uart& u : uarts) close_line(u);
}
