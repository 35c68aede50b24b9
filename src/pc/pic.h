// The master 8259 programmable interrupt controller at ports 0x20 and 0x21:
// request latch, mask, in-service state and fully nested priority, as the PC
// BIOS leaves it programmed (vector base 8, edge triggered). Devices drive
// their request lines through pic_set_irq.
#pragma once

#include <cstdint>

// Its two ports: commands (ICW1, OCW2, OCW3) and the mask (OCW1, and ICW2
// to ICW4 while it is being initialised).
constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint16_t PIC_IMR = 0x21;
// OCW2: non-specific end of interrupt, what a handler sends last.
constexpr uint8_t PIC_EOI = 0x20;
// The vector of IRQ0 as the BIOS programs it; IRQn is this plus n.
constexpr uint8_t PIC_VECTOR_BASE = 8;
constexpr uint8_t pic_vector_of_irq(int irq) { return uint8_t(PIC_VECTOR_BASE + irq); }

// Drive request line irq (0..7) high or low. A rising edge latches the request.
void pic_set_irq(int irq, bool level);

// A request would be acknowledged now (unmasked, above every level in
// service). Port writes that make one deliverable serve it at once, as the
// CPU would at the next instruction.
bool pic_deliverable();
void pic_serve_if_deliverable();

// Register the controller with the PC core (ports, acknowledge, reset), in
// its power-on state.
void pic_install();

// For tests: the in-service register.
uint8_t pic_in_service_register();
