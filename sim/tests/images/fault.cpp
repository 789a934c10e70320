// A fault whose handler prints the fault status and the stacked frame: an
// undefined instruction with UsageFault disabled escalates to HardFault.
// R0-R3, R12, LR and the flags are set to known values just before it, so
// the frame's contents are what the architecture prescribes.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

extern "C" {

// Called from the HardFault entry below with the frame's address.
[[noreturn]] void report_fault(const std::uint32_t* frame) {
    WriteString("CFSR ");
    WriteHex(cm4::SCB_CFSR.read());
    WriteString(" HFSR ");
    WriteHex(cm4::SCB_HFSR.read());
    NewLine();
    static const char* const names[8] = {"R0 ", " R1 ", " R2 ", " R3 ", " R12 ", " LR ", " PC ", " xPSR "};
    for (unsigned i = 0; i < 8; ++i) {
        WriteString(names[i]);
        WriteHex(frame[i]);
    }
    NewLine();
    for (;;) {
    }
}

// The frame is on the stack EXC_RETURN bit 2 names.
[[gnu::naked]] void HardFault_Handler() {
    __asm__ volatile(
        "tst lr, #4\n\t"
        "ite eq\n\t"
        "mrseq r0, msp\n\t"
        "mrsne r0, psp\n\t"
        "b report_fault\n\t");
}

[[gnu::naked, noreturn]] void fault_here() {
    __asm__ volatile(
        "movs r0, #0\n\t"
        "msr apsr_nzcvq, r0\n\t"  // flags clear: xPSR is the T bit alone
        "ldr r0, =0xA0A0A0A0\n\t"
        "ldr r1, =0xA1A1A1A1\n\t"
        "ldr r2, =0xA2A2A2A2\n\t"
        "ldr r3, =0xA3A3A3A3\n\t"
        "ldr r12, =0xACACACAC\n\t"
        "ldr lr, =0x0000BEEF\n\t"
        ".global fault_site\n"
        "fault_site:\n\t"
        "udf #0\n\t"
        ".ltorg\n\t");
}

}  // extern "C"

int main() {
    Terminal_setup();
    WriteString("fault\r\n");
    fault_here();
}
