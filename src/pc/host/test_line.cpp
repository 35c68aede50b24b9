// The test host's in-process NC: the far end of a COM port's line on the
// virtual clock. Each byte the station sends reaches it when its character
// ends on the wire; the bytes it sends reach the station's UART at their
// scheduled times, so an unread byte is overrun exactly as on a real line.
#include "pc/host/test_line.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>

#include "pc/host/test_host.h"
#include "pc/pc.h"
#include "pc/serial_line.h"

struct TestNc;

// The line the UART sees; its first member is what the operations get.
struct NcLine {
    SerialLine line;
    TestNc* nc;
};

struct TestNc {
    NcLine line{};
    int com = 0;
    std::string device;
    bool open = false;  // not opened until the station programs its port
    std::string fail_next;
    LineFraming framing{0, 0, Parity::NONE, 0};
    int modem_outputs = 0;
    int modem_inputs = LINE_CTS | LINE_DSR | LINE_DCD;  // or -ENOTSUP: none at all

    struct Timed {
        int64_t us;
        uint8_t byte;
        uint8_t errors = 0;  // LINE_PARITY_ERROR ... as the station's UART sees it
    };
    std::deque<Timed> to_station;    // arrival times at the station's UART
    std::deque<Timed> from_station;  // end times of characters on their way here
    int64_t to_station_last_us = INT64_MIN;
    int64_t from_station_end_ns = 0;

    std::deque<uint8_t> punch;  // still to punch
    int punch_overshoot = 0;
    bool punch_held = false;
    int punch_budget = 0;      // characters it may still send while held
    int punch_after_xoff = 0;  // sent since the last XOFF
    int punch_most_after_xoff = 0;

    std::vector<uint8_t> received;
    std::vector<int64_t> receive_times_us;
    std::function<void(TestNc*, uint8_t, size_t)> on_receive;
};

namespace {

std::vector<std::unique_ptr<TestNc>> ncs;

// One character time at the NC's framing (9600 8N1 until the station sets one).
int64_t character_time_ns(const TestNc* nc) {
    return line_character_ns(nc->framing.bps > 0 ? nc->framing : LineFraming{9600, 8, Parity::NONE, 1});
}

TestNc* self(SerialLine* line) { return reinterpret_cast<NcLine*>(line)->nc; }

// Keeps the next punched byte on the wire's schedule, one ahead, so the line
// rate holds and an XOFF stops the NC after what its transmitter holds.
void punch_top_up(TestNc* nc) {
    while (!nc->punch.empty() && nc->to_station.empty() && (!nc->punch_held || nc->punch_budget > 0)) {
        if (nc->punch_held) {
            --nc->punch_budget;
            ++nc->punch_after_xoff;
            if (nc->punch_after_xoff > nc->punch_most_after_xoff) nc->punch_most_after_xoff = nc->punch_after_xoff;
        }
        uint8_t b = nc->punch.front();
        nc->punch.pop_front();
        test_nc_send(nc, {b}, -1);
    }
}

bool nc_up(const TestNc* nc) { return nc->open && nc->line.line.state == LineState::OK; }

int nc_open(SerialLine* line) {
    TestNc* nc = self(line);
    if (!nc->fail_next.empty()) {
        serial_line_set_state(line, LineState::NOT_OPENED, "%s", nc->fail_next.c_str());
        nc->fail_next.clear();
        nc->open = false;
        return 0;
    }
    if (line->state == LineState::LOST) return 0;  // a hung-up line stays lost
    nc->open = true;
    serial_line_set_ok(line);
    return 1;
}

int nc_set_framing(SerialLine* line, const LineFraming* f) {
    self(line)->framing = *f;
    return 0;
}

// A cable with CTS, DSR and DCD up unless the test says otherwise.
int nc_get_modem(SerialLine* line) { return self(line)->modem_inputs; }

int nc_set_modem(SerialLine* line, int outputs) {
    self(line)->modem_outputs = outputs;
    return 0;
}

int nc_write(SerialLine* line, uint8_t byte) {
    TestNc* nc = self(line);
    if (!nc_up(nc)) return 0;
    // The UART starts a character back to back with the previous one; the
    // clock only shows that to the microsecond.
    int64_t now_ns = test_host_now_us() * 1000;
    int64_t start = now_ns < nc->from_station_end_ns + 1000 ? nc->from_station_end_ns : now_ns;
    nc->from_station_end_ns = start + character_time_ns(nc);
    nc->from_station.push_back({(nc->from_station_end_ns + 999) / 1000, byte});
    return 1;
}

int nc_output_pending(SerialLine*) { return 0; }

int64_t nc_read_ready(SerialLine* line, int* wake_fd) {
    TestNc* nc = self(line);
    *wake_fd = -1;
    if (!nc_up(nc) || nc->to_station.empty()) return INT64_MAX;
    return nc->to_station.front().us;
}

int nc_read(SerialLine* line, uint8_t* out) {
    TestNc* nc = self(line);
    if (!nc_up(nc) || nc->to_station.empty()) return 0;
    if (nc->to_station.front().us > test_host_now_us()) return 0;
    *out = nc->to_station.front().byte;
    line->read_errors = nc->to_station.front().errors;
    nc->to_station.pop_front();
    punch_top_up(nc);
    return 1;
}

void nc_close(SerialLine* line) { self(line)->open = false; }

// The NC is freed by the test host, not by the UART's owner.
void nc_destroy(SerialLine* line) { nc_close(line); }

int nc_queued(SerialLine*) { return 0; }

const SerialLineOps TEST_NC_LINE = {
    "test",       nc_open,      nc_write,  nc_output_pending, nc_read_ready, nc_read, nc_set_framing,
    nc_get_modem, nc_set_modem, nc_close,  nc_destroy,   nc_queued,
};

// Characters from the station arrive; bytes for a line that is not open are
// lost on the way, as on a wire.
void deliver_due(TestNc* nc) {
    int64_t now = test_host_now_us();
    while (!nc->from_station.empty() && nc->from_station.front().us <= now) {
        TestNc::Timed t = nc->from_station.front();
        nc->from_station.pop_front();
        nc->received.push_back(t.byte);
        nc->receive_times_us.push_back(t.us);
        if (nc->on_receive) nc->on_receive(nc, t.byte, nc->received.size() - 1);
        if (t.byte == 19 && !nc->punch_held) {
            nc->punch_held = true;
            // What is on the wire already counts.
            nc->punch_after_xoff = int(nc->to_station.size());
            nc->punch_budget = nc->punch_overshoot - nc->punch_after_xoff;
        } else if (t.byte == 17) {
            nc->punch_held = false;
        }
    }
    punch_top_up(nc);
    if (!nc_up(nc))
        while (!nc->to_station.empty() && nc->to_station.front().us <= now) nc->to_station.pop_front();
}

void ncs_poll() {
    for (size_t i = 0; i < ncs.size(); ++i) deliver_due(ncs[i].get());
}

int64_t ncs_next_event_us() {
    int64_t next = INT64_MAX;
    for (const auto& nc : ncs) {
        if (!nc->from_station.empty() && nc->from_station.front().us < next) next = nc->from_station.front().us;
        if (!nc->to_station.empty() && nc->to_station.front().us < next) next = nc->to_station.front().us;
    }
    return next;
}

const PcDevicePoll nc_device = {ncs_poll, nullptr, ncs_next_event_us};

// A new test starts with nothing plugged in.
void ncs_reset() { test_nc_detach_all(); }

}  // namespace

TestNc* test_nc_attach(int com) {
    if (com < 1 || com > 4) return nullptr;
    pc_register_device(&nc_device);
    pc_register_reset(ncs_reset);
    auto nc = std::make_unique<TestNc>();
    nc->com = com;
    nc->device = "test:COM" + std::to_string(com);
    nc->line.nc = nc.get();
    serial_line_init(&nc->line.line, &TEST_NC_LINE, nc->device.c_str());
    TestNc* raw = nc.get();
    // Only one NC per port: the one it replaces goes.
    for (auto it = ncs.begin(); it != ncs.end(); ++it)
        if ((*it)->com == com) {
            uart_attach_line(com, nullptr);
            ncs.erase(it);
            break;
        }
    ncs.push_back(std::move(nc));
    uart_attach_line(com, &raw->line.line);
    return raw;
}

void test_nc_detach_all() {
    for (const auto& nc : ncs)
        if (uart_line(nc->com) == &nc->line.line) uart_attach_line(nc->com, nullptr);
    ncs.clear();
}

const std::vector<uint8_t>& test_nc_received(TestNc* nc) { return nc->received; }

std::string test_nc_received_text(TestNc* nc) { return std::string(nc->received.begin(), nc->received.end()); }

const std::vector<int64_t>& test_nc_receive_times_us(TestNc* nc) { return nc->receive_times_us; }

void test_nc_clear_received(TestNc* nc) {
    nc->received.clear();
    nc->receive_times_us.clear();
}

void test_nc_send(TestNc* nc, const std::vector<uint8_t>& bytes, int64_t at_ms) {
    test_nc_send_garbled(nc, bytes, 0, at_ms);
}

void test_nc_send_garbled(TestNc* nc, const std::vector<uint8_t>& bytes, uint8_t errors, int64_t at_ms) {
    if (at_ms >= 0) {
        // On the test host's own timeline (virtual ms since install).
        test_host_at(at_ms, [nc, bytes, errors] {
            for (const auto& p : ncs)
                if (p.get() == nc) test_nc_send_garbled(nc, bytes, errors, -1);
        });
        return;
    }
    int64_t t = test_host_now_us();
    int64_t ct_us = (character_time_ns(nc) + 999) / 1000;
    // The NC's own transmitter sends one character at a time.
    if (nc->to_station_last_us != INT64_MIN && t < nc->to_station_last_us + ct_us)
        t = nc->to_station_last_us + ct_us;
    for (uint8_t b : bytes) {
        nc->to_station.push_back({t, b, errors});
        nc->to_station_last_us = t;
        t += ct_us;
    }
}

void test_nc_punch(TestNc* nc, const std::vector<uint8_t>& bytes, int overshoot) {
    nc->punch.insert(nc->punch.end(), bytes.begin(), bytes.end());
    nc->punch_overshoot = overshoot;
    punch_top_up(nc);
}

size_t test_nc_punch_left(TestNc* nc) { return nc->punch.size() + nc->to_station.size(); }

int test_nc_punch_overshoot(TestNc* nc) { return nc->punch_most_after_xoff; }

int64_t test_nc_last_sent_us(TestNc* nc) { return nc->to_station_last_us; }

void test_nc_on_receive(TestNc* nc, std::function<void(TestNc*, uint8_t byte, size_t index)> fn) {
    nc->on_receive = std::move(fn);
}

void test_nc_hang_up(TestNc* nc) {
    SerialLine* line = &nc->line.line;
    if (line->state == LineState::LOST) return;
    serial_line_set_state(line, LineState::LOST, "line lost (hang-up)");
    nc->to_station.clear();
    nc->from_station.clear();
}

void test_nc_fail_open(TestNc* nc, const char* reason) {
    nc->fail_next = reason && *reason ? reason : "cannot be opened";
}

LineFraming test_nc_framing(TestNc* nc) { return nc->framing; }

bool test_nc_is_open(TestNc* nc) { return nc->open; }

void test_nc_set_modem(TestNc* nc, int inputs, int64_t at_ms) {
    if (at_ms >= 0) {
        test_host_at(at_ms, [nc, inputs] {
            for (const auto& p : ncs)
                if (p.get() == nc) test_nc_set_modem(nc, inputs);
        });
        return;
    }
    nc->modem_inputs = inputs < 0 ? -ENOTSUP : inputs;
}

bool test_nc_dtr(TestNc* nc) { return nc->modem_outputs & LINE_DTR; }
bool test_nc_rts(TestNc* nc) { return nc->modem_outputs & LINE_RTS; }
