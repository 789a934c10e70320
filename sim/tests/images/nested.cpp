// Preemption: interrupt 3 (priority 0x80) pends interrupt 4 (priority 0x20),
// which runs at once inside it, and interrupt 5 (0x80, the same level), which
// waits until 3 has returned.  Each handler notes when it runs and 4 notes
// the LR it was entered with: a return to Handler mode, 0xFFFFFFF1.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
volatile char order[16];
volatile std::uint32_t count;
volatile std::uint32_t lr_in_4;

void note(char c) {
    order[count] = c;
    count = count + 1;
}
}  // namespace

extern "C" void IRQ3_Handler() {
    note('3');
    cm4::irq_pend(4);
    cm4::irq_pend(5);
    cm4::barrier();
    note('3');
}

extern "C" void IRQ4_Handler() {
    std::uint32_t lr;
    __asm__ volatile("mov %0, lr" : "=r"(lr));
    lr_in_4 = lr;
    note('4');
}

extern "C" void IRQ5_Handler() { note('5'); }

int main() {
    Terminal_setup();
    cm4::nvic_priority(3).write(0x80);
    cm4::nvic_priority(4).write(0x20);
    cm4::nvic_priority(5).write(0x80);
    for (unsigned irq = 3; irq <= 5; ++irq) cm4::irq_enable(irq);
    cm4::irq_pend(3);
    cm4::barrier();
    WriteString("order ");
    for (std::uint32_t i = 0; i < count; ++i) WriteChar(static_cast<std::uint8_t>(order[i]));
    WriteString(" lr in 4 ");
    WriteHex(lr_in_4);
    NewLine();
    for (;;) {
    }
}
