// Interim stand-ins until the serial link lands.
#include "pc/serial_line.h"
#include "serial/uart_driver.h"
// Answers the serial interface with constants and touches no port: open and close report success,
// reads and counts give 0, and sends and waits return at once.
ReceiveRing receive_ring;
uint16_t com_base_port(int16_t) { return 0x3F8; }
uint16_t baud_divisor(int16_t) { return 12; }
// 0x1A is 0x02 | 0x18: seven data bits, one stop bit and even parity, whatever is asked for.
uint8_t line_control_byte(int16_t, int16_t, int16_t) { return 0x1A; }
int16_t serial_open(uint16_t, uint16_t, uint8_t) { return 1; }
int16_t serial_close() { return 1; }
void serial_send(uint8_t) {}
int16_t serial_poll() { return 0; }
int16_t serial_received_count() { return 0; }
void serial_send_text(const char*, int16_t) {}
void wait_ticks(int16_t) {}
void serial_drain() {}
int16_t serial_read_wait() { return 0; }
void serial_receive_interrupt() {}
int16_t serial_line_state() { return 0; }
const char* serial_line_reason() { return ""; }
void uart_attach_line(int, SerialLine*) {}
SerialLine* uart_line(int) { return nullptr; }
int uart_com_of_base(uint16_t) { return 0; }
void uart_lines_from_environment() {}
void uart_close_all_lines() {}
