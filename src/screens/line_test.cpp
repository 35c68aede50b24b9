// The line test: one NC's line opened at its framing, with what the person
// setting it up needs to see live: DTR and RTS as the station sets them,
// CTS, DSR, DCD and RI as the NC gives them, every byte that arrives in hex
// and as text, the error counts, the XON and XOFF seen, and the likely fault
// in plain words. Keys send XON, XOFF or a test line and toggle DTR and RTS.
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "console/console.h"
#include "console/keys.h"
#include "log/event_log.h"
#include "pc/uart.h"
#include "screens/screens.h"
#include "serial/uart_driver.h"
#include "transfer/transfer.h"

namespace {

constexpr char TEST_LINE[] = "VELDAR LINE TEST 0123456789";
constexpr int BYTES_PER_ROW = 16;
constexpr int MAX_ROWS = 40;
constexpr int32_t QUIET_SECONDS = 10;  // nothing at all this long: say so
constexpr int ROW_WIDTH = 77;          // one short of the window: no wrap, no scroll

constexpr int16_t KEY_F1_SEND_XON = KEY_F1, KEY_F2_SEND_XOFF = KEY_F2, KEY_F3_TEST_LINE = KEY_F3,
                  KEY_F4_DTR = KEY_F4, KEY_F5_RTS = KEY_F5;

struct LineTest {
    const NcRecord* nc;
    int16_t com;
    bool opened;  // serial_open took the port
    int32_t started;
    int32_t bytes;
    int32_t xons, xoffs;
    uint8_t last[MAX_ROWS * BYTES_PER_ROW];  // the latest bytes, oldest first
    int16_t kept;
    int16_t rows;     // rows of received bytes the window has room for
    int16_t list_y;   // window row of the first of them
    bool list_dirty;
};

const char* parity_name(int16_t parity) {
    switch (parity) {
    case 0: return "no parity";
    case 1: return "odd parity";
    default: return "even parity";
    }
}

const char* handshake_name(int16_t handshake) {
    switch (handshake) {
    case HANDSHAKE_RTS_CTS: return "RTS/CTS";
    case HANDSHAKE_DTR_DSR: return "DTR/DSR";
    case HANDSHAKE_XON_XOFF_RTS_CTS: return "XON/XOFF and RTS/CTS";
    default: return "XON/XOFF";
    }
}

// The rate as the configuration meant it: 38400 and up read back from 16 bits.
long rate_of(int16_t baud) { return baud_rate_supported(baud) ? long(115200 / baud_divisor(baud)) : 9600; }

// One row of the window from column 1, padded so that what stood there goes.
void put_row(int16_t y, const char* text) {
    char row[ROW_WIDTH + 1];
    std::snprintf(row, sizeof row, "%-*.*s", ROW_WIDTH, ROW_WIDTH, text);
    move_cursor(1, y);
    put_text("%s", row);
}

const char* on_off(uint8_t bits, uint8_t bit) { return (bits & bit) ? "on " : "off"; }

// The likely fault, from the most certain sign to the least.
void likely_fault(const LineTest& t, bool modem, uint8_t msr, char* out, size_t size) {
    const int nc_number = int(t.nc - nc_table) + 1;
    if (!t.opened) {
        std::snprintf(out, size, "The port is in use by a transfer.");
    } else if (serial_line_state() != LINE_OK) {
        std::snprintf(out, size, "The line cannot be used: %s", serial_line_reason());
    } else if (modem && !(msr & UART_MSR_DSR)) {
        std::snprintf(out, size, "No DSR: the cable, or the handshake setting (NC%dHANDSHAKE).", nc_number);
    } else if (modem && !(msr & UART_MSR_CTS) &&
               (t.nc->handshake == HANDSHAKE_RTS_CTS || t.nc->handshake == HANDSHAKE_XON_XOFF_RTS_CTS)) {
        std::snprintf(out, size, "No CTS: the NC holds the line, or the cable has no RTS/CTS.");
    } else if (serial_errors.framing > 0 || serial_errors.parity > 0) {
        std::snprintf(out, size, "Framing or parity errors: rate or framing differ from the NC's.");
    } else if (t.bytes == 0 && now_seconds() - t.started >= QUIET_SECONDS) {
        std::snprintf(out, size, "Nothing at all: wrong port or cable, or the NC does not send.");
    } else if (t.bytes == 0) {
        std::snprintf(out, size, "Nothing received yet: let the NC send, or press F3.");
    } else {
        std::snprintf(out, size, "No fault seen.");
    }
}

void draw_status(const LineTest& t) {
    char text[200];
    const uint8_t outputs = t.opened ? serial_modem_outputs() : 0;
    std::snprintf(text, sizeof text, "Out   DTR %s  RTS %s", on_off(outputs, UART_MCR_DTR), on_off(outputs, UART_MCR_RTS));
    put_row(4, text);
    const bool modem = t.opened && serial_has_modem_lines();
    const uint8_t msr = t.opened ? serial_modem_status() : 0;
    if (modem)
        std::snprintf(text, sizeof text, "In    CTS %s  DSR %s  DCD %s  RI %s", on_off(msr, UART_MSR_CTS), on_off(msr, UART_MSR_DSR),
                      on_off(msr, UART_MSR_DCD), on_off(msr, UART_MSR_RI));
    else
        std::snprintf(text, sizeof text, "In    no modem lines on this line (a pty or a raw TCP server)");
    put_row(5, text);
    std::snprintf(text, sizeof text, "Errors  parity %ld  framing %ld  overrun %ld  break %ld", long(serial_errors.parity),
                  long(serial_errors.framing), long(serial_errors.overrun), long(serial_errors.breaks));
    put_row(6, text);
    std::snprintf(text, sizeof text, "Seen    bytes %ld  XON %ld  XOFF %ld", long(t.bytes), long(t.xons), long(t.xoffs));
    put_row(7, text);
    char fault[160];
    likely_fault(t, modem, msr, fault, sizeof fault);
    std::snprintf(text, sizeof text, "Likely fault: %s", fault);
    put_row(8, text);
}

// The latest bytes, 16 a row: hex, then as text with '.' for what does not print.
void draw_received(LineTest& t) {
    if (!t.list_dirty) return;
    t.list_dirty = false;
    const int first = t.kept > t.rows * BYTES_PER_ROW ? t.kept - t.rows * BYTES_PER_ROW : 0;
    const int from = first - first % BYTES_PER_ROW;
    for (int16_t r = 0; r < t.rows; ++r) {
        char text[ROW_WIDTH + 1] = "";
        char hex[BYTES_PER_ROW * 3 + 1] = "", shown[BYTES_PER_ROW + 1] = "";
        for (int i = 0; i < BYTES_PER_ROW; ++i) {
            const int at = from + r * BYTES_PER_ROW + i;
            if (at >= t.kept) break;
            const uint8_t b = t.last[at];
            std::snprintf(hex + 3 * i, 4, "%02X ", b);
            shown[i] = b >= 32 && b < 127 ? char(b) : '.';
            shown[i + 1] = 0;
        }
        if (hex[0]) std::snprintf(text, sizeof text, "  %-48s %s", hex, shown);
        put_row(int16_t(t.list_y + r), text);
    }
}

void keep_byte(LineTest& t, uint8_t b) {
    ++t.bytes;
    if (b == nc_xon(t.nc)) ++t.xons;
    if (b == nc_xoff(t.nc)) ++t.xoffs;
    const int capacity = MAX_ROWS * BYTES_PER_ROW;
    if (t.kept == capacity) {
        // Drop a whole row, so the rows keep their 16-byte columns.
        std::memmove(t.last, t.last + BYTES_PER_ROW, size_t(capacity - BYTES_PER_ROW));
        t.kept = int16_t(t.kept - BYTES_PER_ROW);
    }
    t.last[t.kept++] = b;
    t.list_dirty = true;
}

void send_test_line(const LineTest& t) {
    serial_send_text(TEST_LINE, 0);
    for (const char* p = nc_line_end(t.nc); *p; ++p) serial_send(uint8_t(*p));
}

}  // namespace

void run_line_test(int16_t nc_index) {
    LineTest t{};
    t.nc = &nc_table[nc_index >= 0 && nc_index < 4 ? nc_index : 0];
    t.com = t.nc->comm;
    const int16_t bottom = int16_t(settings.lines - 1);
    set_window(2, 4, 79, bottom);
    clear_window();
    t.list_y = 11;
    t.rows = int16_t(bottom - 4 + 1 - t.list_y - 1);
    if (t.rows > MAX_ROWS) t.rows = MAX_ROWS;
    if (t.rows < 1) t.rows = 1;

    char text[200];
    std::snprintf(text, sizeof text, "Line test of \"%s\" on COM%d: %ld baud, %d data bits, %s, %d stop bit%s",
                  t.nc->name, t.com, rate_of(t.nc->baud), t.nc->data == 5 || t.nc->data == 6 || t.nc->data == 8 ? t.nc->data : 7,
                  parity_name(t.nc->parity), t.nc->stop == 2 ? 2 : 1, t.nc->stop == 2 ? "s" : "");
    put_row(1, text);
    std::snprintf(text, sizeof text, "Handshake %s", handshake_name(t.nc->handshake));
    put_row(2, text);
    put_row(10, "Received, in hex and as text:");
    put_row(int16_t(t.list_y + t.rows), "F1 send XON  F2 send XOFF  F3 send a test line  F4 DTR  F5 RTS  Esc close");
    log_event(STATUS, "Line test of \"%s\" on COM%d", t.nc->name, t.com);

    t.opened = serial_open(com_base_port(t.com), baud_divisor(t.nc->baud),
                           line_control_byte(t.nc->data, t.nc->stop, t.nc->parity)) != 0;
    if (t.opened) {
        serial_count_errors();
        serial_set_modem_outputs(1, 1);
    }
    t.started = now_seconds();
    int32_t last_key = t.started;
    t.list_dirty = true;
    for (;;) {
        if (t.opened) {
            serial_take_line_errors();
            while (receive_ring.write_index != receive_ring.read_index) keep_byte(t, uint8_t(serial_poll()));
        }
        draw_status(t);
        draw_received(t);
        if (key_pressed()) {
            const int16_t key = read_key();
            last_key = now_seconds();
            if (key == KEY_ESC) break;
            if (!t.opened) continue;
            const uint8_t outputs = serial_modem_outputs();
            if (key == KEY_F1_SEND_XON) serial_send(nc_xon(t.nc));
            else if (key == KEY_F2_SEND_XOFF) serial_send(nc_xoff(t.nc));
            else if (key == KEY_F3_TEST_LINE) send_test_line(t);
            else if (key == KEY_F4_DTR) serial_set_modem_outputs(!(outputs & UART_MCR_DTR), (outputs & UART_MCR_RTS) != 0);
            else if (key == KEY_F5_RTS) serial_set_modem_outputs((outputs & UART_MCR_DTR) != 0, !(outputs & UART_MCR_RTS));
            continue;
        }
        // Left alone, the station goes back to its menu by itself.
        if (now_seconds() - last_key > settings.selecttimeout) break;
        pause_ms(20);
    }
    if (t.opened) serial_close();
    log_event(STATUS, "Line test of \"%s\" on COM%d ended", t.nc->name, t.com);
}
