// An interrupt that becomes due inside an IT block, unmasked by an MSR of
// BASEPRI in it: the simulator takes it only after the block (at the next
// boundary between translated blocks), with no IT state in the frame, and
// each instruction in the block runs as its condition says.  (The chip may
// take it inside the block and stack the IT state; either way R2 ends as 1.)
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

extern "C" {
volatile std::uint32_t stacked_xpsr, stacked_pc;
extern const std::uint16_t it_begin[], it_end[];

void irq3_body(const std::uint32_t* frame) {
    stacked_pc = frame[6];
    stacked_xpsr = frame[7];
}

// Thread code runs on MSP here.
[[gnu::naked]] void IRQ3_Handler() {
    __asm__ volatile(
        "mrs r0, msp\n\t"
        "b irq3_body\n\t");
}
}  // extern "C"

int main() {
    Terminal_setup();
    cm4::nvic_priority(3).write(0x80);
    cm4::irq_enable(3);
    cm4::set_basepri(0x80);  // holds back priority 0x80 and below
    cm4::irq_pend(3);
    cm4::barrier();
    std::uint32_t r2 = 0;
    __asm__ volatile(
        "movs r1, #0\n\t"
        "cmp r1, #0\n"
        ".global it_begin\n"
        "it_begin:\n\t"
        "itte eq\n\t"
        "msreq basepri, r1\n\t"
        "addeq %0, %0, #1\n\t"
        "addne %0, %0, #2\n"
        ".global it_end\n"
        "it_end:\n\t"
        : "+r"(r2)
        :
        : "r1", "cc", "memory");
    WriteString("r2 ");
    WriteDec(r2);
    WriteString(" it ");
    WriteHex(stacked_xpsr & 0x0600FC00u);
    const bool inside = stacked_pc > reinterpret_cast<std::uintptr_t>(it_begin) &&
                        stacked_pc < reinterpret_cast<std::uintptr_t>(it_end);
    WriteString(inside ? " taken inside the block\r\n" : " taken outside the block\r\n");
    for (;;) {
    }
}
