// The UART driver: one 8250/16450 port at a time, receive by interrupt into
// the ReceiveRing, send by polling the transmitter.
#pragma once

#include <cstdint>

#include "pc/uart_regs.h"

struct ReceiveRing {
    uint8_t slots[1024];
    int16_t write_index;  // slot last written, -1 after a reset
    int16_t read_index;   // slot last taken, -1 after a reset
    int16_t count;
};
extern ReceiveRing receive_ring;

uint16_t com_base_port(int16_t comm);
// The COM port (1 to 4) whose UART com_base_port gives: the one port an
// NC's COMM means wherever the station names its line.
int16_t com_port_of(int16_t comm);
// The divisor of a rate (115200 / rate); any rate not in the table gives
// 9600's, 12. Rates above 32767 are taken as the configuration reads them.
uint16_t baud_divisor(int16_t baud);
int16_t baud_rate_supported(int16_t baud);
uint8_t line_control_byte(int16_t data, int16_t stop, int16_t parity);

// Opens the port; a host line that connects first is waited for here, the
// wait service running meanwhile, until it works or has failed.
int16_t serial_open(uint16_t base, uint16_t divisor, uint8_t line_control);
int16_t serial_close();
void serial_send(uint8_t byte);
// Bytes handed to the transmitter since the program started, for the audit.
extern uint32_t serial_sent_total;
int16_t serial_poll();
int16_t serial_received_count();
void serial_send_text(const char* text, int16_t add_cr);
void wait_ticks(int16_t ticks);
void serial_drain();
int16_t serial_read_wait();
void serial_receive_interrupt();
// What the receive interrupt does with a byte it read: into the ReceiveRing.
// A shared handler that serves the open port calls it too.
void serial_take_byte(uint8_t byte);

// While the line service holds a port's interrupt line (COM1 and COM3 share
// IRQ4, COM2 and COM4 IRQ3), the driver leaves the vector and the PIC mask to
// it: claim(base) returns 1 when the service takes over the port's interrupts
// and hands its bytes to serial_take_byte; release(base) gives the port back
// after the driver has closed it.
struct SerialShare {
    int16_t (*claim)(uint16_t base);
    // left: what the driver received and its caller never read (the NC
    // began to punch as the transfer ended), count bytes, oldest first.
    void (*release)(uint16_t base, const uint8_t* left, int16_t count);
};
void serial_set_share(const SerialShare* share);

// Called in every wait of the driver (the transmitter busy), so that work
// beside the transfer goes on meanwhile.
void serial_set_wait_service(void (*service)());
// Runs it once: for the driver's callers that wait on their own.
void serial_serve_waits();

// Hardware handshakes (NCnHANDSHAKE). Under 1 and 3 the NC holds the sending
// by dropping CTS, under 2 by dropping DSR; 0 and 3 also use XON/XOFF.
enum SerialHandshake : int16_t {
    HANDSHAKE_XON_XOFF = 0,
    HANDSHAKE_RTS_CTS = 1,
    HANDSHAKE_DTR_DSR = 2,
    HANDSHAKE_XON_XOFF_RTS_CTS = 3,
};
// After serial_open: raises DTR and RTS and heeds CTS or DSR from now on;
// serial_close puts DTR and RTS back as they were. 0 changes nothing.
void serial_set_handshake(int16_t mode);
uint8_t serial_modem_status();  // MSR (UART_MSR_*), delta bits included (reading clears them)
// DTR and RTS of the open port, set here; serial_close puts them back as
// serial_open found them. serial_modem_outputs gives MCR's two bits
// (UART_MCR_DTR, UART_MCR_RTS).
void serial_set_modem_outputs(int16_t dtr, int16_t rts);
uint8_t serial_modem_outputs();
// Line errors of the received bytes, counted from serial_count_errors on
// (after serial_open) until serial_close: the receive handler reads LSR
// before each byte, and serial_take_line_errors reads it when called.
struct SerialErrors {
    int32_t parity, framing, overrun, breaks;
};
extern SerialErrors serial_errors;
void serial_count_errors();
void serial_take_line_errors();
// 1 when the handshake lets the next byte go (always without one).
int16_t serial_clear_to_send();
// serial_send under the handshake: waits for the transmitter, then looks at
// CTS (or DSR) right before the write, as an 8250 driver does, so that at
// most the two characters already in the UART follow a drop. 0 when the
// handshake holds the byte back (nothing written); without one, serial_send.
int16_t serial_send_if_clear(uint8_t byte);
// Whether the host line behind the open port has modem lines at all, and
// the name it was configured by.
int16_t serial_has_modem_lines();
const char* serial_line_device();

// State of the host line behind the open port: whether it could be opened
// and is still there. The text names the device and the system's reason.
enum SerialLineState : int16_t {
    LINE_OK = 0,
    LINE_NOT_OPENED = 1,  // the host device could not be opened
    LINE_LOST = 2,        // hang-up, unplugged adapter, connection reset
    LINE_PENDING = 3,     // being opened (a device server connecting): not yet usable
};
int16_t serial_line_state();
// How long a host line may take no byte before it counts as lost; 0, the
// start value, waits for ever as the wire always takes one.
void serial_set_stall_limit(int16_t seconds);
// Waits until the transmitter is empty: the last byte has left the UART and
// reached the far end of the host line (a socket's queue drained). 1 then;
// 0 when the line is lost or the stall limit passes first, and the line then
// reads as lost, its reason saying how much was left.
int16_t serial_wait_sent();
const char* serial_line_reason();
// The same for any port, open or not.
int16_t serial_line_state_at(uint16_t base);
const char* serial_line_reason_at(uint16_t base);
