// CCR.UNALIGN_TRP and the accesses that must be aligned whatever it says,
// and CCR.DIV_0_TRP, each with a UsageFault handler that prints CFSR and
// whether the stacked PC is the faulting instruction, then steps over it.
// Held to the Armv7-M manual (A3.2.1, B3.2.8): QEMU 7.2 has no UNALIGN_TRP,
// so these are not among the peer checks.  The last case is this
// simulator's known limit, not the architecture: a trap inside an IT block
// is taken after the block.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {

volatile std::uint32_t seen_cfsr, seen_hfsr, seen_pc;
volatile std::uint32_t words[4] = {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C};

std::uintptr_t at(unsigned byte) { return reinterpret_cast<std::uintptr_t>(&words[0]) + byte; }

}  // namespace

extern "C" {
extern const std::uint16_t ldr_site[], ldrh_site[], str_site[], ldm_site[], escalated_site[], it_site[], it_after[],
    ldrd_site[], sdiv_site[], udiv_site[], div_escalated_site[];

void fault_body(const std::uint32_t* frame) {
    seen_cfsr = cm4::SCB_CFSR.read();
    seen_hfsr = cm4::SCB_HFSR.read();
    seen_pc = frame[6];
    cm4::SCB_CFSR.write(seen_cfsr);
    cm4::SCB_HFSR.write(seen_hfsr);
    const std::uint16_t first = *reinterpret_cast<const std::uint16_t*>(frame[6]);
    const_cast<std::uint32_t*>(frame)[6] = frame[6] + (first >= 0xE800 ? 4 : 2);
}

// Everything here runs on MSP: the frame is where MSP points at entry.
#define FAULT_ENTRY(name)                      \
    [[gnu::naked]] void name() {               \
        __asm__ volatile("mrs r0, msp\n\t"     \
                         "push {r4, lr}\n\t"   \
                         "bl fault_body\n\t"   \
                         "pop {r4, pc}\n\t");  \
    }
FAULT_ENTRY(UsageFault_Handler)
FAULT_ENTRY(HardFault_Handler)
#undef FAULT_ENTRY

}  // extern "C"

namespace {

void report(const char* label, const std::uint16_t* site, std::uint32_t value) {
    WriteString(label);
    WriteString(" cfsr ");
    WriteHex(seen_cfsr);
    WriteString(" hfsr ");
    WriteHex(seen_hfsr);
    if (seen_cfsr == 0) {
        WriteString(" no fault");
    } else {
        WriteString(seen_pc == reinterpret_cast<std::uintptr_t>(site) ? " pc at it" : " pc elsewhere");
    }
    WriteString(" value ");
    WriteHex(value);
    NewLine();
    seen_cfsr = 0;
    seen_hfsr = 0;
    seen_pc = 0;
}

// One copy of it, for its label.
[[gnu::noinline]] std::uint32_t ldr(std::uintptr_t a) {
    std::uint32_t v = 0xEEEEEEEE;
    __asm__ volatile(
        ".global ldr_site\n"
        "ldr_site:\n\t"
        "ldr %0, [%1]\n\t" : "+r"(v) : "r"(a) : "memory");
    return v;
}

}  // namespace

int main() {
    Terminal_setup();
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);

    // Without the trap an unaligned LDR reads the four bytes it spans.
    report("ldr, no trap:", ldr_site, ldr(at(1)));

    cm4::SCB_CCR.write(cm4::SCB_CCR.read() | cm4::SCB_CCR_UNALIGN_TRP);
    cm4::barrier();
    report("ldr, trap:", ldr_site, ldr(at(1)));

    std::uint32_t v = 0xEEEEEEEE;
    __asm__ volatile(
        ".global ldrh_site\n"
        "ldrh_site:\n\t"
        "ldrh %0, [%1, #1]\n\t" : "+r"(v) : "r"(at(0)) : "memory");
    report("ldrh, trap:", ldrh_site, v);
    v = 0xEEEEEEEE;
    __asm__ volatile("ldrh %0, [%1, #2]\n\t" : "+r"(v) : "r"(at(0)) : "memory");
    report("ldrh aligned, trap:", nullptr, v);
    __asm__ volatile("ldrb %0, [%1, #3]\n\t" : "+r"(v) : "r"(at(0)) : "memory");
    report("ldrb, trap:", nullptr, v);
    __asm__ volatile(
        ".global str_site\n"
        "str_site:\n\t"
        "str %0, [%1]\n\t" ::"r"(0x5A5A5A5Au), "r"(at(6)) : "memory");
    report("str, trap:", str_site, words[1]);

    // UsageFault disabled: it escalates to HardFault.
    cm4::SCB_SHCSR.write(0);
    cm4::barrier();
    __asm__ volatile(
        ".global escalated_site\n"
        "escalated_site:\n\t"
        "ldr %0, [%1]\n\t" : "+r"(v) : "r"(at(2)) : "memory");
    report("ldr escalated:", escalated_site, 0);
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() & ~cm4::SCB_CCR_UNALIGN_TRP);
    cm4::barrier();

    // LDM must be aligned whatever CCR says.
    __asm__ volatile(
        "mov r0, %0\n\t"
        "movs r1, #0\n\t"
        ".global ldm_site\n"
        "ldm_site:\n\t"
        "ldm r0, {r1, r2}\n\t" ::"r"(at(4 + 2)) : "r0", "r1", "r2", "memory");
    report("ldm, no trap:", ldm_site, 0);

    // LDRD too, which needs its address word-aligned only.
    std::uint32_t lo = 0xEEEEEEEE, hi = 0xEEEEEEEE;
    __asm__ volatile(
        ".global ldrd_site\n"
        "ldrd_site:\n\t"
        "ldrd %0, %1, [%2]\n\t" : "+r"(lo), "+r"(hi) : "r"(at(4 + 2)) : "memory");
    report("ldrd, no trap:", ldrd_site, lo);
    __asm__ volatile("ldrd %0, %1, [%2]\n\t" : "+r"(lo), "+r"(hi) : "r"(at(4)) : "memory");
    report("ldrd word-aligned:", nullptr, hi);

    // SDIV and UDIV by zero give 0, unless CCR.DIV_0_TRP makes it a fault
    // (DIVBYZERO), which escalates with UsageFault disabled.
    v = 0xEEEEEEEE;
    __asm__ volatile("sdiv %0, %1, %2\n\t" : "+r"(v) : "r"(7), "r"(0));
    report("sdiv by 0, no trap:", nullptr, v);
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() | cm4::SCB_CCR_DIV_0_TRP);
    cm4::barrier();
    v = 0xEEEEEEEE;
    __asm__ volatile(
        ".global sdiv_site\n"
        "sdiv_site:\n\t"
        "sdiv %0, %1, %2\n\t" : "+r"(v) : "r"(7), "r"(0));
    report("sdiv by 0, trap:", sdiv_site, v);
    v = 0xEEEEEEEE;
    __asm__ volatile(
        ".global udiv_site\n"
        "udiv_site:\n\t"
        "udiv %0, %1, %2\n\t" : "+r"(v) : "r"(7), "r"(0));
    report("udiv by 0, trap:", udiv_site, v);
    __asm__ volatile("udiv %0, %1, %2\n\t" : "+r"(v) : "r"(7), "r"(2));
    report("udiv by 2, trap:", nullptr, v);
    cm4::SCB_SHCSR.write(0);
    cm4::barrier();
    v = 0xEEEEEEEE;
    __asm__ volatile(
        ".global div_escalated_site\n"
        "div_escalated_site:\n\t"
        "sdiv %0, %1, %2\n\t" : "+r"(v) : "r"(7), "r"(0));
    report("sdiv escalated:", div_escalated_site, v);
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() & ~cm4::SCB_CCR_DIV_0_TRP);
    cm4::barrier();

    // Inside an IT block: taken after the block (the simulator's limit).
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() | cm4::SCB_CCR_UNALIGN_TRP);
    cm4::barrier();
    __asm__ volatile(
        "movs r1, #0\n\t"
        "cmp r1, #0\n\t"
        "itt eq\n\t"
        ".global it_site\n"
        "it_site:\n\t"
        "ldreq r1, [%0]\n\t"
        "addeq r1, r1, #1\n\t"
        ".global it_after\n"
        "it_after:\n\t"
        "nop\n\t" ::"r"(at(1)) : "r1", "memory", "cc");
    report("ldr in an IT block:", it_after, 0);
    WriteString("done\r\n");
    for (;;) {
    }
}
