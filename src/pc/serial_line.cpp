// What every kind of host line shares: its state and reason, and the time a
// character takes at a framing; and what the station is shown of the line
// behind a port.
#include "pc/serial_line.h"

#include <cstdarg>
#include <cstdio>

#include "pc/pc.h"

int64_t line_character_ns(const LineFraming& f) {
    // Counted in half bits: 5 data bits with "two" stop bits give one and a
    // half, as on the chip.
    int half_bits = 2 * (1 + f.data_bits + (f.parity != Parity::NONE ? 1 : 0));
    half_bits += f.stop_bits != 2 ? 2 : f.data_bits == 5 ? 3 : 4;
    return f.bps > 0 ? int64_t(half_bits) * 1000000000 / (2 * int64_t(f.bps)) : 0;
}

void serial_line_init(SerialLine* line, const SerialLineOps* ops, const char* device) {
    line->ops = ops;
    line->device = device;
    serial_line_set_state(line, LineState::NOT_OPENED, "not opened");
}

void serial_line_set_ok(SerialLine* line) {
    line->state = LineState::OK;
    line->reason[0] = 0;
}

void serial_line_set_state(SerialLine* line, LineState state, const char* format, ...) {
    line->state = state;
    int n = snprintf(line->reason, sizeof line->reason, "%s: ", line->device);
    if (n < 0 || n >= int(sizeof line->reason)) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(line->reason + n, sizeof line->reason - size_t(n), format, ap);
    va_end(ap);
}

const char* pc_line_device(int com) {
    const SerialLine* line = uart_line(com);
    // No line attached is what VELDAR_COMn=none gives.
    return !line ? "none" : line->device ? line->device : "";
}

const char* pc_line_kind(int com) {
    const SerialLine* line = uart_line(com);
    return line && line->ops && line->ops->kind ? line->ops->kind : "none";
}
