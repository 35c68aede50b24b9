// The master 8259 as the PC BIOS programs it: ICW1 edge triggered, vector base
// 8, fully nested mode, normal (non-automatic) end of interrupt.
#include "pc/pic.h"

#include "pc/pc.h"

namespace {

// Mask left by a PC BIOS: timer, keyboard, cascade and IRQ6 enabled.
constexpr uint8_t PIC_POWER_ON_MASK = 0xB8;

// Command words, as the 8259A datasheet names their bits.
constexpr uint8_t ICW1_IC4 = 0x01;   // an ICW4 follows
constexpr uint8_t ICW1_SNGL = 0x02;  // single controller: no ICW3
constexpr uint8_t ICW1_INIT = 0x10;  // marks ICW1 on the command port
constexpr uint8_t OCW3_SELECT = 0x08;
constexpr uint8_t OCW3_RR = 0x02;   // read register command
constexpr uint8_t OCW3_RIS = 0x01;  // with RR: read ISR instead of IRR
constexpr int OCW2_COMMAND_SHIFT = 5;  // R, SL, EOI
constexpr int OCW2_NONSPECIFIC_EOI = 1;
constexpr int OCW2_SPECIFIC_EOI = 3;
constexpr uint8_t OCW2_LEVEL = 0x07;  // L2..L0
constexpr uint8_t ICW2_VECTOR = 0xF8;  // T7..T3: the vector base
static_assert(PIC_EOI >> OCW2_COMMAND_SHIFT == OCW2_NONSPECIFIC_EOI);

struct Pic {
    uint8_t irr;         // latched requests
    uint8_t isr;         // in service
    uint8_t imr;         // mask
    uint8_t lines;       // current level of each request line
    uint8_t vector_base;
    bool read_isr;       // OCW3 read register select: ISR instead of IRR
    int init_step;       // 0 running; 2..4 expecting ICW2..ICW4
    bool expect_icw4;
    bool single;  // ICW1 without a cascade: no ICW3
};

Pic pic;

void pic_power_on() {
    pic = Pic{};
    pic.imr = PIC_POWER_ON_MASK;
    pic.vector_base = PIC_VECTOR_BASE;
}

// Highest-priority in-service level, or 8 when none.
int in_service_level() {
    for (int n = 0; n < 8; ++n)
        if (pic.isr & (1u << n)) return n;
    return 8;
}

int deliverable_level() {
    int limit = in_service_level();
    for (int n = 0; n < limit; ++n)
        if ((pic.irr & ~pic.imr) & (1u << n)) return n;
    return -1;
}

// Fully nested: a request is taken only above every level in service.
int pic_acknowledge() {
    for (;;) {
        int level = deliverable_level();
        if (level < 0) return -1;
        pic.irr &= uint8_t(~(1u << level));
        uint8_t vector = uint8_t(pic.vector_base + level);
        // With no handler hooked the BIOS's default handler would take the
        // interrupt and send the end of interrupt at once.
        if (!pc_get_vector(vector)) continue;
        pic.isr |= uint8_t(1u << level);
        return vector;
    }
}

uint8_t pic_read(uint16_t port) {
    if (port == PIC_IMR) return pic.imr;
    return pic.read_isr ? pic.isr : pic.irr;
}

void pic_program(uint16_t port, uint8_t value) {
    if (port == PIC_COMMAND) {
        if (value & ICW1_INIT) {
            pic.irr = 0;
            pic.isr = 0;
            pic.imr = 0;
            pic.read_isr = false;
            pic.expect_icw4 = value & ICW1_IC4;
            pic.single = value & ICW1_SNGL;
            pic.init_step = 2;
        } else if (value & OCW3_SELECT) {
            if (value & OCW3_RR) pic.read_isr = value & OCW3_RIS;
        } else {  // OCW2
            int cmd = value >> OCW2_COMMAND_SHIFT;
            if (cmd == OCW2_NONSPECIFIC_EOI) {
                int level = in_service_level();
                if (level < 8) pic.isr &= uint8_t(~(1u << level));
            } else if (cmd == OCW2_SPECIFIC_EOI) {
                pic.isr &= uint8_t(~(1u << (value & OCW2_LEVEL)));
            }
        }
        return;
    }
    switch (pic.init_step) {
    case 2:
        pic.vector_base = value & ICW2_VECTOR;
        pic.init_step = !pic.single ? 3 : pic.expect_icw4 ? 4 : 0;
        return;
    case 3: pic.init_step = pic.expect_icw4 ? 4 : 0; return;
    case 4: pic.init_step = 0; return;
    default: pic.imr = value; return;
    }
}

void pic_write(uint16_t port, uint8_t value) {
    pic_program(port, value);
    pic_serve_if_deliverable();  // an unmask or an end of interrupt
}

}  // namespace

void pic_install() {
    pic_power_on();
    pc_register_ports(PIC_COMMAND, 2, pic_read, pic_write);
    pc_set_interrupt_controller(pic_acknowledge);
    pc_register_reset(pic_power_on);
}

void pic_set_irq(int irq, bool level) {
    if (irq < 0 || irq > 7) return;
    uint8_t bit = uint8_t(1u << irq);
    if (level && !(pic.lines & bit)) pic.irr |= bit;
    if (level) pic.lines |= bit;
    else pic.lines &= uint8_t(~bit);
}

bool pic_deliverable() { return deliverable_level() >= 0; }

void pic_serve_if_deliverable() {
    if (pc_interrupts_enabled() && pic_deliverable()) pc_service();
}

uint8_t pic_in_service_register() { return pic.isr; }
