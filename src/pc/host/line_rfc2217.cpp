// A serial device server spoken to in telnet with the COM-PORT-OPTION
// (RFC 2217): the UART's rate, data bits, parity and stop bits are set on the
// far port, DTR and RTS are set through it, and its CTS, DSR, RI and DCD come
// back in its modem-state notices. Flow control stays with the station, as
// on a local port: the far port is asked for none of its own. The socket
// line (line_tcp.h) carries it: this adds the negotiation, the escaping and
// the commands.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pc/host/line_tcp.h"
#include "pc/pc.h"

namespace {

// Telnet (RFC 854, 855) and its COM-PORT-OPTION (RFC 2217).
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;
constexpr uint8_t CPO_SET_BAUDRATE = 1, CPO_SET_DATASIZE = 2, CPO_SET_PARITY = 3, CPO_SET_STOPSIZE = 4,
                  CPO_SET_CONTROL = 5, CPO_SET_MODEMSTATE_MASK = 11;
constexpr uint8_t CPO_NOTIFY_MODEMSTATE = 7;
constexpr uint8_t CPO_SERVER = 100;  // a server's answers and notices: the command plus 100
constexpr uint8_t CONTROL_NO_FLOW = 1, CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11,
                  CONTROL_RTS_OFF = 12;

// How long an open gives the server to take up the option, on the clock.
constexpr int64_t NEGOTIATION_US = 3000000;
// Telnet bytes taken per look: a server that sends an endless option costs
// the station no more than this at a time.
constexpr int RAW_PER_LOOK = 512;

enum class Telnet : uint8_t { DATA, IAC, VERB, SB, SB_IAC };

struct Rfc2217Line {
    SocketLine socket;  // first: the operations get its line
    bool negotiating;            // connected, waiting for the server's word on the option
    int64_t negotiation_end_us;

    Telnet telnet;
    uint8_t verb;
    uint8_t sb[64];
    int sb_len;
    bool com_port_answered, com_port_agreed;
    // Per option what we last said of our side (WILL or WONT) and of the
    // server's (DO or DONT), 0 for nothing: an answer only where it changes.
    uint8_t ours[256], theirs[256];
    int modem;  // last modem state from the server, or -ENOTSUP before one
    uint8_t early[256];  // data that came during the negotiation
    int early_len;
};

Rfc2217Line* self(SerialLine* line) { return reinterpret_cast<Rfc2217Line*>(line); }

// Telnet commands go out whole and in order with the data, behind what the
// kernel holds back; the transmitter waits while any are queued.
bool send_raw(Rfc2217Line* t, const uint8_t* data, size_t size) {
    return fd_line_queue(&t->socket.io, data, int(size));
}

void send_verb(Rfc2217Line* t, uint8_t verb, uint8_t option) {
    const uint8_t command[] = {IAC, verb, option};
    send_raw(t, command, sizeof command);
}

// IAC SB COM-PORT-OPTION command value IAC SE, an IAC in the value doubled.
void send_com_port(Rfc2217Line* t, uint8_t command, const uint8_t* value, int size) {
    uint8_t out[4 + 2 * 8 + 2];
    int n = 0;
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = OPT_COM_PORT;
    out[n++] = command;
    for (int i = 0; i < size && i < 8; ++i) {
        out[n++] = value[i];
        if (value[i] == IAC) out[n++] = IAC;
    }
    out[n++] = IAC;
    out[n++] = SE;
    send_raw(t, out, size_t(n));
}

void send_control(Rfc2217Line* t, uint8_t control) { send_com_port(t, CPO_SET_CONTROL, &control, 1); }

// Binary both ways and no go-ahead keep the bytes as they are; the
// COM-PORT-OPTION is ours to offer. Anything else is declined.
bool we_will(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT; }
bool we_want_them(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void say(Rfc2217Line* t, uint8_t* said, uint8_t verb, uint8_t option) {
    if (said[option] == verb) return;
    said[option] = verb;
    send_verb(t, verb, option);
}

void answer_verb(Rfc2217Line* t, uint8_t verb, uint8_t option) {
    if (option == OPT_COM_PORT && (verb == DO || verb == DONT)) {
        t->com_port_answered = true;
        t->com_port_agreed = verb == DO;
    }
    switch (verb) {
    case DO: say(t, t->ours, we_will(option) ? WILL : WONT, option); break;
    case DONT: say(t, t->ours, WONT, option); break;
    case WILL: say(t, t->theirs, we_want_them(option) ? DO : DONT, option); break;
    case WONT: say(t, t->theirs, DONT, option); break;
    default: break;
    }
}

void take_subnegotiation(Rfc2217Line* t) {
    if (t->sb_len < 3 || t->sb[0] != OPT_COM_PORT) return;
    if (t->sb[1] == CPO_SERVER + CPO_NOTIFY_MODEMSTATE) t->modem = t->sb[2] & (LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD);
}

// Telnet's layer over the received bytes: 1 with a data byte, 0 when the
// bytes so far held none.
int take_byte(Rfc2217Line* t, uint8_t b, uint8_t* out) {
    switch (t->telnet) {
    case Telnet::DATA:
        if (b == IAC) {
            t->telnet = Telnet::IAC;
            return 0;
        }
        *out = b;
        return 1;
    case Telnet::IAC:
        t->telnet = Telnet::DATA;
        if (b == IAC) {
            *out = b;
            return 1;
        }
        if (b == WILL || b == WONT || b == DO || b == DONT) {
            t->verb = b;
            t->telnet = Telnet::VERB;
        } else if (b == SB) {
            t->sb_len = 0;
            t->telnet = Telnet::SB;
        }
        return 0;  // NOP, GA and the like carry nothing
    case Telnet::VERB:
        t->telnet = Telnet::DATA;
        answer_verb(t, t->verb, b);
        return 0;
    case Telnet::SB:
        if (b == IAC) t->telnet = Telnet::SB_IAC;
        else if (t->sb_len < int(sizeof t->sb)) t->sb[t->sb_len++] = b;
        return 0;
    case Telnet::SB_IAC:
        if (b == SE) {
            t->telnet = Telnet::DATA;
            take_subnegotiation(t);
        } else {
            t->telnet = Telnet::SB;
            if (b == IAC && t->sb_len < int(sizeof t->sb)) t->sb[t->sb_len++] = b;
        }
        return 0;
    }
    return 0;
}

// The next data byte, if the telnet bytes here hold one: a bounded number
// of them per call.
int read_data(Rfc2217Line* t, uint8_t* out, int* budget) {
    uint8_t raw;
    while (*budget > 0 && fd_line_read(&t->socket.io, &raw)) {
        --*budget;
        if (take_byte(t, raw, out)) return 1;
    }
    return 0;
}

void start_negotiation(Rfc2217Line* t) {
    t->telnet = Telnet::DATA;
    t->com_port_answered = t->com_port_agreed = false;
    std::memset(t->ours, 0, sizeof t->ours);
    std::memset(t->theirs, 0, sizeof t->theirs);
    t->modem = -ENOTSUP;
    t->early_len = 0;
    for (uint8_t option : {OPT_COM_PORT, OPT_BINARY, OPT_SGA}) say(t, t->ours, WILL, option);
    for (uint8_t option : {OPT_BINARY, OPT_SGA}) say(t, t->theirs, DO, option);
    t->negotiating = true;
    t->negotiation_end_us = pc_host()->now_us() + NEGOTIATION_US;
}

// The server's answer decides whether this line can set its far port; until
// it comes the line is PENDING and each look reads what has come.
int go_on_negotiating(Rfc2217Line* t) {
    SerialLine* line = &t->socket.line;
    FdLine* io = &t->socket.io;
    // The descriptor works while the UART is told to wait.
    if (line->state == LineState::PENDING) serial_line_set_ok(line);
    fd_line_flush_out(io);
    uint8_t b;
    int budget = RAW_PER_LOOK;
    while (!t->com_port_answered && fd_line_up(io) && read_data(t, &b, &budget))
        if (t->early_len < int(sizeof t->early)) t->early[t->early_len++] = b;
    if (!fd_line_up(io)) {
        t->negotiating = false;
        fd_line_close(io);
        char why[sizeof line->reason];
        std::snprintf(why, sizeof why, "%s", line->reason + std::strlen(line->device) + 2);
        serial_line_set_state(line, LineState::NOT_OPENED, "%s", why);
        return 0;
    }
    if (!t->com_port_answered && pc_host()->now_us() < t->negotiation_end_us) {
        line->state = LineState::PENDING;
        return LINE_OPEN_PENDING;
    }
    t->negotiating = false;
    if (!t->com_port_agreed) {
        const char* why = t->com_port_answered ? "the server refused the COM-PORT-OPTION (RFC 2217)"
                                               : "no answer to the COM-PORT-OPTION (RFC 2217): is the server in telnet mode?";
        fd_line_close(io);
        serial_line_set_state(line, LineState::NOT_OPENED, "%s", why);
        return 0;
    }
    serial_line_set_ok(line);
    send_control(t, CONTROL_NO_FLOW);
    const uint8_t all = 0xFF;
    send_com_port(t, CPO_SET_MODEMSTATE_MASK, &all, 1);
    return fd_line_up(io) ? 1 : 0;
}

int rfc_open(SerialLine* line) {
    Rfc2217Line* t = self(line);
    if (t->negotiating) return go_on_negotiating(t);
    if (t->socket.io.fd >= 0) return 1;
    int r = socket_line_open(line);
    if (r != 1) return r;
    start_negotiation(t);
    return go_on_negotiating(t);
}

int rfc_set_framing(SerialLine* line, const LineFraming* f) {
    Rfc2217Line* t = self(line);
    if (!fd_line_up(&t->socket.io)) return -ENOTSUP;
    const uint32_t bps = uint32_t(f->bps);
    const uint8_t rate[] = {uint8_t(bps >> 24), uint8_t(bps >> 16), uint8_t(bps >> 8), uint8_t(bps)};
    send_com_port(t, CPO_SET_BAUDRATE, rate, 4);
    const uint8_t size = uint8_t(f->data_bits);
    send_com_port(t, CPO_SET_DATASIZE, &size, 1);
    uint8_t parity = 1;
    switch (f->parity) {
    case Parity::NONE: parity = 1; break;
    case Parity::ODD: parity = 2; break;
    case Parity::EVEN: parity = 3; break;
    case Parity::MARK: parity = 4; break;
    case Parity::SPACE: parity = 5; break;
    }
    send_com_port(t, CPO_SET_PARITY, &parity, 1);
    // 3 is one and a half, what "two" means with 5 data bits.
    const uint8_t stop = f->stop_bits != 2 ? 1 : f->data_bits == 5 ? 3 : 2;
    send_com_port(t, CPO_SET_STOPSIZE, &stop, 1);
    return fd_line_up(&t->socket.io) ? 0 : -ENOTSUP;
}

int rfc_get_modem(SerialLine* line) {
    Rfc2217Line* t = self(line);
    return fd_line_up(&t->socket.io) ? t->modem : -ENOTSUP;
}

int rfc_set_modem(SerialLine* line, int outputs) {
    Rfc2217Line* t = self(line);
    if (!fd_line_up(&t->socket.io)) return -ENOTSUP;
    send_control(t, outputs & LINE_DTR ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
    send_control(t, outputs & LINE_RTS ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
    return 0;
}

int rfc_write(SerialLine* line, uint8_t byte) {
    // A data byte 255 goes as IAC IAC.
    if (byte == IAC && !socket_line_write(line, IAC)) return 0;
    return socket_line_write(line, byte);
}

int64_t rfc_read_ready(SerialLine* line, int* wake_fd) {
    Rfc2217Line* t = self(line);
    if (t->negotiating) {
        *wake_fd = t->socket.io.fd;
        return t->negotiation_end_us;
    }
    const bool connected = line->state != LineState::PENDING;
    // Commands the kernel would not take yet go as soon as it does.
    if (connected && t->socket.io.out_len > 0) fd_line_flush_out(&t->socket.io);
    const int64_t due = socket_line_read_ready(line, wake_fd);
    // Bytes already here are due now.
    return connected && t->early_len > 0 ? 0 : due;
}

int rfc_read(SerialLine* line, uint8_t* out) {
    Rfc2217Line* t = self(line);
    if (t->early_len > 0 && fd_line_up(&t->socket.io)) {
        *out = t->early[0];
        std::memmove(t->early, t->early + 1, size_t(--t->early_len));
        return 1;
    }
    int budget = RAW_PER_LOOK;
    return read_data(t, out, &budget);
}

void rfc_close(SerialLine* line) {
    Rfc2217Line* t = self(line);
    // A negotiation under way is cut off at once: its queue holds only our offers.
    if (t->negotiating) {
        t->negotiating = false;
        fd_line_close(&t->socket.io);
    }
    socket_line_close(line);
}

void rfc_destroy(SerialLine* line) {
    rfc_close(line);
    delete self(line);
}

// As over raw TCP, what the device server has not yet taken is not at the
// NC: output_pending and queued are the socket line's.
const SerialLineOps RFC2217_LINE = {
    "rfc2217",     rfc_open,      rfc_write, socket_line_output_pending, rfc_read_ready, rfc_read, rfc_set_framing,
    rfc_get_modem, rfc_set_modem, rfc_close, rfc_destroy,                socket_line_queued,
};

}  // namespace

SerialLine* rfc2217_line_create(const char* spec) {
    Rfc2217Line* t = new Rfc2217Line{};
    socket_line_init(&t->socket, &RFC2217_LINE, spec, "rfc2217:");
    t->modem = -ENOTSUP;
    return &t->socket.line;
}
