// The 8250's registers and their bits, by the datasheet's names, and the
// PC's four COM ports: where each UART sits and which IRQ it raises. The
// emulated chip and every driver of it read them here, so that none of
// them spells one of these numbers on its own.
#pragma once

#include <cstdint>

// Register offsets from a port's base. DLAB (LCR bit 7) turns offsets 0
// and 1 into the divisor latch.
constexpr int UART_RBR = 0;  // receive buffer (read, DLAB 0)
constexpr int UART_THR = 0;  // transmitter holding register (write, DLAB 0)
constexpr int UART_DLL = 0;  // divisor latch, low byte (DLAB 1)
constexpr int UART_IER = 1;  // interrupt enable (DLAB 0)
constexpr int UART_DLM = 1;  // divisor latch, high byte (DLAB 1)
constexpr int UART_IIR = 2;  // interrupt identification (read)
constexpr int UART_FCR = 2;  // FIFO control (write): a 16550's, nothing on an 8250
constexpr int UART_LCR = 3;  // line control
constexpr int UART_MCR = 4;  // modem control
constexpr int UART_LSR = 5;  // line status
constexpr int UART_MSR = 6;  // modem status
constexpr int UART_SCR = 7;  // scratch
constexpr int UART_REGISTERS = 8;  // ports from the base on

// IER
constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status
constexpr uint8_t UART_IER_ALL = UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI;

// IIR: bit 0 clear while an interrupt is pending, bits 1-2 which one.
constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_ID = 0x06;
constexpr uint8_t UART_IIR_MSI = 0x00;   // modem status
constexpr uint8_t UART_IIR_THRI = 0x02;  // transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;   // received data available
constexpr uint8_t UART_IIR_RLSI = 0x06;  // receiver line status

// LCR
constexpr uint8_t UART_LCR_WLEN = 0x03;  // word length: 5 + this many data bits
constexpr uint8_t UART_LCR_WLEN5 = 0x00;
constexpr uint8_t UART_LCR_WLEN6 = 0x01;
constexpr uint8_t UART_LCR_WLEN7 = 0x02;
constexpr uint8_t UART_LCR_WLEN8 = 0x03;
constexpr uint8_t UART_LCR_STOP = 0x04;    // two stop bits (one and a half with five data bits)
constexpr uint8_t UART_LCR_PARITY = 0x08;  // parity enable
constexpr uint8_t UART_LCR_EPAR = 0x10;    // even parity
constexpr uint8_t UART_LCR_SPAR = 0x20;    // stick parity: EPAR then gives space, else mark
constexpr uint8_t UART_LCR_SBC = 0x40;     // set break
constexpr uint8_t UART_LCR_DLAB = 0x80;    // divisor latch access

// MCR
constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;  // on a PC adapter: gates INTR onto the IRQ line
constexpr uint8_t UART_MCR_LOOP = 0x10;
constexpr uint8_t UART_MCR_ALL = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT1 | UART_MCR_OUT2 | UART_MCR_LOOP;

// LSR
constexpr uint8_t UART_LSR_DR = 0x01;    // data ready
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun error
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break interrupt
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmitter holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty: holding and shift register
constexpr uint8_t UART_LSR_BI_ERRORS = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

// MSR: the deltas below, the lines' levels above.
constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;  // trailing edge of RI
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_DELTAS = UART_MSR_DCTS | UART_MSR_DDSR | UART_MSR_TERI | UART_MSR_DDCD;
constexpr uint8_t UART_MSR_LINES = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCD;

// The divisor latch counts a 1.8432 MHz clock in sixteenths.
constexpr int32_t UART_BASE_BAUD = 115200;

// COM1 to COM4 as a PC BIOS finds them: COM1 and COM3 share IRQ4, COM2 and
// COM4 IRQ3. Index COM number - 1.
constexpr int COM_PORTS = 4;
constexpr uint16_t COM_BASE[COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int16_t COM_IRQ[COM_PORTS] = {4, 3, 4, 3};
constexpr uint16_t COM1_BASE = COM_BASE[0], COM2_BASE = COM_BASE[1], COM3_BASE = COM_BASE[2],
                   COM4_BASE = COM_BASE[3];
