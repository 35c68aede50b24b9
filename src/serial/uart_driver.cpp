// The UART driver: one 8250/16450 port at a time. Bytes come in by the
// receive-data interrupt into the ReceiveRing and go out by polling the
// transmitter. Only the PC's port, vector, interrupt-flag and tick services
// are used, as on the real machine.
#include "serial/uart_driver.h"

#include <cstdio>
#include <cstring>

#include "pc/pc.h"
#include "pc/pic.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"

// Drives one UART through port reads and writes. serial_open programs the port and hooks its
// interrupt, or leaves vector and mask to a line service that claims the port. From then on
// serial_take_byte fills receive_ring and serial_poll empties it, while sends poll the line
// status. The single SerialPort record holds what serial_close must put back. Handshake and error
// counting are set after the open, because the close clears them. Waits for the transmitter run
// the wait service and can end by giving the host line up as lost.
ReceiveRing receive_ring = {{}, -1, -1, 0};

namespace {

struct SerialPort {
    int16_t open_flag;
    uint16_t base_port;
    // Filled only when the port is not shared, as is saved_pic_mask; serial_close restores them
    // under the same condition.
    PcHandler saved_vector;
    uint16_t saved_pic_mask;
    int16_t handshake;   // SerialHandshake, 0 until serial_set_handshake
    bool modem_saved;     // DTR and RTS were changed since serial_open: put back at close
    uint8_t saved_modem;  // DTR and RTS as they were at serial_open
    bool count_errors;    // the receive handler reads LSR first and counts
    int16_t shared;  // the line service serves the interrupt line
};

SerialPort serial_port;
const SerialShare* serial_share;
void (*wait_service)();

// The IRQ of the COM port at this base; 0 for none of the four.
int16_t irq_of(uint16_t base) {
    const int com = uart_com_of_base(base);
    return com ? COM_IRQ[com - 1] : 0;
}

// A base that is no COM port's gets IRQ3's vector, and the mask stays.
uint8_t vector_of(uint16_t base) { return pic_vector_of_irq(irq_of(base) == 4 ? 4 : 3); }

// Sign-extends, so 0x41 gives 65 but 0xFF gives -1; cast back to uint8_t to get the raw byte.
int16_t widen(uint8_t byte) { return int16_t(int8_t(byte)); }

// A line that takes nothing for this long counts as lost (0: no limit).
int16_t stall_seconds;

// True once the limit has passed since *since (set on the first look).
bool stalled_since(int64_t* since) {
    // The caller starts its clock at -1 and sets it back to -1 to restart the limit. The first
    // look only notes the time, so it returns false.
    if (stall_seconds <= 0) return false;
    int64_t now = pc_now_us();
    if (*since < 0) *since = now;
    return now - *since > int64_t(stall_seconds) * 1000000;
}

void give_up_line() { uart_line_stalled(uart_com_of_base(serial_port.base_port), stall_seconds); }

}  // namespace

uint16_t com_base_port(int16_t comm) { return comm >= 1 && comm <= COM_PORTS ? COM_BASE[comm - 1] : COM1_BASE; }

int16_t com_port_of(int16_t comm) { return int16_t(uart_com_of_base(com_base_port(comm))); }

// Rates above 32767 come as configuration numbers read into 16 bits:
// 38400, 57600 and 115200 arrive as -27136, -7936 and -15872.
static uint16_t rate_divisor(int16_t baud) {
    switch (baud) {
    case 110: return 1047;
    case 300: return 384;
    case 600: return 192;
    case 1200: return 96;
    case 2400: return 48;
    case 4800: return 24;
    case 9600: return 12;
    case 19200: return 6;
    case int16_t(38400): return 3;
    case int16_t(57600): return 2;
    case int16_t(115200 & 0xFFFF): return 1;
    // Zero marks a rate outside the table, which baud_rate_supported reports and baud_divisor
    // turns into 12.
    default: return 0;
    }
}

uint16_t baud_divisor(int16_t baud) {
    uint16_t divisor = rate_divisor(baud);
    return divisor ? divisor : 12;
}

int16_t baud_rate_supported(int16_t baud) { return rate_divisor(baud) != 0; }

uint8_t line_control_byte(int16_t data, int16_t stop, int16_t parity) {
    uint8_t bits;
    switch (data) {
    case 5: bits = UART_LCR_WLEN5; break;
    case 6: bits = UART_LCR_WLEN6; break;
    case 8: bits = UART_LCR_WLEN8; break;
    default: bits = UART_LCR_WLEN7; break;
    }
    uint8_t stop_bits = stop == 2 ? UART_LCR_STOP : 0;
    uint8_t parity_bits;
    switch (parity) {
    case 0: parity_bits = 0; break;
    case 1: parity_bits = UART_LCR_PARITY; break;
    default: parity_bits = UART_LCR_PARITY | UART_LCR_EPAR; break;
    }
    return uint8_t(bits | stop_bits | parity_bits);
}

int16_t serial_open(uint16_t base, uint16_t divisor, uint8_t line_control) {
    if (serial_port.open_flag) return 0;
    serial_port.open_flag = 1;
    serial_port.base_port = base;
    // Taken from the line service before the port is touched, so that the
    // service's handler gives its bytes to this driver from the first one.
    serial_port.shared = serial_share && serial_share->claim(base) ? 1 : 0;
    pc_outb(uint16_t(base + UART_LCR), UART_LCR_DLAB);
    pc_outb(uint16_t(base + UART_DLL), uint8_t(divisor & 0xFF));
    pc_outb(uint16_t(base + UART_DLM), uint8_t(divisor >> 8));
    pc_outb(uint16_t(base + UART_LCR), line_control);
    pc_outb(uint16_t(base + UART_MCR), uint8_t(pc_inb(uint16_t(base + UART_MCR)) | UART_MCR_OUT2));
    pc_outb(uint16_t(base + UART_IER), UART_IER_RDI);
    // A device server still connecting: the other lines are served while
    // this transfer waits for it, as in any other wait of the driver.
    while (serial_line_state_at(base) == LINE_PENDING) {
        if (wait_service) wait_service();
        pc_idle(pc_next_device_event_us());
    }
    if (serial_port.shared) return 1;
    uint8_t vector = vector_of(base);
    serial_port.saved_vector = pc_get_vector(vector);
    pc_set_vector(vector, serial_receive_interrupt);
    serial_port.saved_pic_mask = pc_inb(PIC_IMR);
    if (int16_t irq = irq_of(base)) pc_outb(PIC_IMR, uint8_t(serial_port.saved_pic_mask & ~(1u << irq)));
    return 1;
}

void serial_take_byte(uint8_t byte) {
    // The index moves before the write, so a reset ring (-1) starts at slot 0, and 1023 wraps to
    // 0. Equal indexes mean empty to serial_poll.
    receive_ring.write_index = int16_t(receive_ring.write_index >= 1023 ? 0 : receive_ring.write_index + 1);
    receive_ring.slots[receive_ring.write_index] = byte;
    ++receive_ring.count;
}

void serial_receive_interrupt() {
    pc_enable_interrupts();
    // LSR has to be read before RBR, since its error bits belong to the byte still waiting there.
    if (serial_port.count_errors) serial_take_line_errors();
    serial_take_byte(pc_inb(serial_port.base_port + UART_RBR));
    // Without the end-of-interrupt the PIC would hold back this IRQ and those of lower priority.
    pc_outb(PIC_COMMAND, PIC_EOI);
}

void serial_set_share(const SerialShare* share) { serial_share = share; }

void serial_set_wait_service(void (*service)()) { wait_service = service; }

void serial_serve_waits() {
    if (wait_service) wait_service();
}

int16_t serial_poll() {
    // 0 means an empty ring but is also what a received zero byte gives; serial_received_count
    // tells them apart.
    if (receive_ring.write_index == receive_ring.read_index) return 0;
    receive_ring.read_index = int16_t(receive_ring.read_index >= 1023 ? 0 : receive_ring.read_index + 1);
    uint8_t byte = receive_ring.slots[receive_ring.read_index];
    if (receive_ring.count > 0) --receive_ring.count;
    return widen(byte);
}

uint32_t serial_sent_total;

namespace {

// Until the holding register is free. A wire always takes the byte within a
// character; a host line whose far end stopped taking them may not, and is
// then lost: false.
bool wait_transmitter_free() {
    // The clock is new for each byte, so the stall limit applies to a single byte and not to a
    // whole transfer.
    int64_t since = -1;
    while (!(pc_inb(uint16_t(serial_port.base_port + UART_LSR)) & UART_LSR_THRE)) {
        if (wait_service) wait_service();
        if (stalled_since(&since)) {
            give_up_line();
            return false;
        }
    }
    return true;
}

}  // namespace

void serial_send(uint8_t byte) {
    ++serial_sent_total;
    if (!wait_transmitter_free()) return;
    pc_disable_interrupts();
    pc_outb(uint16_t(serial_port.base_port + UART_THR), byte);
    // Interrupts come back on unconditionally, so a caller that had them off loses that here.
    pc_enable_interrupts();
}

int16_t serial_close() {
    if (!serial_port.open_flag) return 0;
    serial_port.open_flag = 0;
    uint16_t base = serial_port.base_port;
    uint8_t mcr = uint8_t(pc_inb(uint16_t(base + UART_MCR)) & ~UART_MCR_OUT2);
    if (serial_port.modem_saved) mcr = uint8_t((mcr & ~(UART_MCR_DTR | UART_MCR_RTS)) | serial_port.saved_modem);
    serial_port.handshake = 0;
    serial_port.modem_saved = false;
    serial_port.count_errors = false;
    pc_outb(uint16_t(base + UART_MCR), mcr);
    pc_outb(uint16_t(base + UART_IER), 0);
    if (!serial_port.shared) {
        pc_outb(PIC_IMR, uint8_t(serial_port.saved_pic_mask));
        pc_set_vector(vector_of(base), serial_port.saved_vector);
    }
    // What the NC sent after the transfer's last look goes to whoever listens.
    uint8_t left[1024];
    int16_t left_count = 0;
    if (serial_port.shared && serial_share) {
        pc_disable_interrupts();
        int16_t at = receive_ring.read_index;
        while (at != receive_ring.write_index && left_count < int16_t(sizeof left)) {
            at = int16_t(at >= 1023 ? 0 : at + 1);
            left[left_count++] = receive_ring.slots[at];
        }
        pc_enable_interrupts();
    }
    receive_ring.write_index = -1;
    receive_ring.read_index = -1;
    receive_ring.count = 0;
    if (serial_port.shared && serial_share) serial_share->release(base, left, left_count);
    serial_port.shared = 0;
    return 1;
}

int16_t serial_received_count() { return receive_ring.count; }

void serial_set_stall_limit(int16_t seconds) { stall_seconds = seconds; }

int16_t serial_wait_sent() {
    int com = uart_com_of_base(serial_port.base_port);
    int64_t since = -1;
    int left = -1;
    for (;;) {
        // Tested before LSR, so that a line already lost is not reported as sent.
        if (serial_line_state() != LINE_OK) return 0;
        if (pc_inb(uint16_t(serial_port.base_port + UART_LSR)) & UART_LSR_TEMT) return 1;
        if (wait_service) wait_service();
        // A far end that goes on taking bytes, however slowly, is there.
        int queued = uart_line_queued(com);
        // Any shrinking of the queue restarts the clock: with 300, 300, 280 bytes left, the limit
        // counts anew from the 280. left is -1 on the first pass, when there is nothing to
        // compare.
        if (left >= 0 && queued < left) since = -1;
        left = queued;
        if (stalled_since(&since)) {
            give_up_line();
            return 0;
        }
    }
}

void serial_send_text(const char* text, int16_t add_cr) {
    size_t length = strlen(text);
    for (size_t i = 0; i < length; ++i) serial_send(uint8_t(text[i]));
    if (add_cr) serial_send(13);
}

void wait_ticks(int16_t ticks) {
    int64_t first = pc_timer_ticks();
    for (;;) {
        int64_t difference = int64_t(pc_timer_ticks()) - first;
        // The absolute difference also ends the wait when the tick count falls back: from 1000 to
        // 0 counts as 1000 ticks. Zero or negative ticks return at once.
        if ((difference < 0 ? -difference : difference) >= ticks) return;
        pc_idle(INT64_MAX);
    }
}

// Drops at most one byte per tick, 32 in all, and takes the full 32 ticks even when the ring is
// empty.
void serial_drain() {
    for (int i = 0; i < 32; ++i) {
        serial_poll();
        wait_ticks(1);
    }
}

// Waits without a limit, the stall limit included. As count is above 0 before the poll, a 0 here
// is a received byte.
int16_t serial_read_wait() {
    while (receive_ring.count == 0) pc_idle(INT64_MAX);
    return serial_poll();
}

// ---------------------------------------------------------------- handshake

void serial_set_modem_outputs(int16_t dtr, int16_t rts) {
    if (!serial_port.open_flag) return;
    uint16_t mcr_port = uint16_t(serial_port.base_port + UART_MCR);
    uint8_t mcr = pc_inb(mcr_port);
    // Only the first change saves the bits; a later one would save the driver's own setting
    // instead of the state at the open.
    if (!serial_port.modem_saved) {
        serial_port.modem_saved = true;
        serial_port.saved_modem = uint8_t(mcr & (UART_MCR_DTR | UART_MCR_RTS));
    }
    // The other MCR bits are kept, above all OUT2, without which receiving would stop.
    mcr = uint8_t(mcr & ~(UART_MCR_DTR | UART_MCR_RTS));
    pc_outb(mcr_port, uint8_t(mcr | (dtr ? UART_MCR_DTR : 0) | (rts ? UART_MCR_RTS : 0)));
}

uint8_t serial_modem_outputs() {
    return uint8_t(pc_inb(uint16_t(serial_port.base_port + UART_MCR)) & (UART_MCR_DTR | UART_MCR_RTS));
}

void serial_set_handshake(int16_t mode) {
    // Mode 0 leaves here too, so it does not switch off a handshake already set.
    if (!serial_port.open_flag || mode < HANDSHAKE_RTS_CTS || mode > HANDSHAKE_XON_XOFF_RTS_CTS) return;
    serial_port.handshake = mode;
    // Data terminal ready, request to send: the NC answers on DSR and CTS.
    serial_set_modem_outputs(1, 1);
}

SerialErrors serial_errors;

void serial_count_errors() {
    serial_errors = SerialErrors{};
    serial_port.count_errors = serial_port.open_flag != 0;
}

void serial_take_line_errors() {
    uint8_t lsr = pc_inb(uint16_t(serial_port.base_port + UART_LSR));
    if (lsr & UART_LSR_OE) ++serial_errors.overrun;
    if (lsr & UART_LSR_PE) ++serial_errors.parity;
    if (lsr & UART_LSR_FE) ++serial_errors.framing;
    if (lsr & UART_LSR_BI) ++serial_errors.breaks;
}

uint8_t serial_modem_status() { return pc_inb(uint16_t(serial_port.base_port + UART_MSR)); }

int16_t serial_clear_to_send() {
    switch (serial_port.handshake) {
    case HANDSHAKE_RTS_CTS:
    case HANDSHAKE_XON_XOFF_RTS_CTS: return (serial_modem_status() & UART_MSR_CTS) != 0;
    case HANDSHAKE_DTR_DSR: return (serial_modem_status() & UART_MSR_DSR) != 0;
    default: return 1;
    }
}

// After a 0 the byte is still the caller's to offer again, and serial_sent_total has not counted
// it.
int16_t serial_send_if_clear(uint8_t byte) {
    if (!serial_port.handshake) {
        serial_send(byte);
        return 1;
    }
    // A stalled line is lost here as in serial_send, which then sends nothing.
    if (wait_transmitter_free() && !serial_clear_to_send()) return 0;
    serial_send(byte);
    return 1;
}

int16_t serial_has_modem_lines() {
    int com = uart_com_of_base(serial_port.base_port);
    return com && uart_line_has_modem(com);
}

const char* serial_line_device() {
    int com = uart_com_of_base(serial_port.base_port);
    return com ? uart_line_device(com) : "";
}

// ---------------------------------------------------------------- host line

namespace {
// One buffer for every port: the next call for a reason overwrites the text, so copy it to keep
// it.
char line_reason[256];
}

// base_port survives serial_close, so after a close this still answers for the port last opened.
int16_t serial_line_state() { return serial_line_state_at(serial_port.base_port); }

const char* serial_line_reason() { return serial_line_reason_at(serial_port.base_port); }

int16_t serial_line_state_at(uint16_t base) {
    int com = uart_com_of_base(base);
    if (!com) return LINE_NOT_OPENED;
    switch (uart_line_state(com)) {
    case LineState::OK: return LINE_OK;
    case LineState::LOST: return LINE_LOST;
    case LineState::PENDING: return LINE_PENDING;
    default: return LINE_NOT_OPENED;
    }
}

const char* serial_line_reason_at(uint16_t base) {
    int com = uart_com_of_base(base);
    // The base is 0 until the first serial_open.
    if (!base) {
        snprintf(line_reason, sizeof line_reason, "no serial port opened yet");
    } else if (!com) {
        snprintf(line_reason, sizeof line_reason, "no serial port at 0x%03X", base);
    } else {
        snprintf(line_reason, sizeof line_reason, "%s", uart_line_reason(com));
    }
    return line_reason;
}
