// A heartbeat and an interrupt-driven echo, as a learner's first image of
// their own might go: SysTick every 10 ms, the core asleep in WFI between
// ticks, a dot every 100 ticks (a second of the chip's), and USART0's
// receive interrupt (device interrupt 12) echoing each key in upper case.
// The firmware never polls for a byte and never stops by itself: the host
// has to notice its input, and its end, while it sleeps and wakes.
#include "../../../firmware/registers.hpp"
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
constexpr unsigned kUsart0Rx = 12;
constexpr std::uint32_t kReload = 190'000 - 1;  // 10 ms of the 19 MHz core clock
constexpr std::uint32_t kTicksPerDot = 100;
volatile std::uint32_t ticks;
}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

extern "C" void USART0_RX_Handler() {
    const std::uint32_t c = efr32::USART0_RXDATA.read();
    WriteChar(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

int main() {
    Terminal_setup();
    WriteString("heartbeat\r\n");
    cm4::SYST_RVR.write(kReload);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);
    cm4::irq_enable(kUsart0Rx);
    std::uint32_t shown = 0;
    for (;;) {
        cm4::wfi();
        if (ticks - shown >= kTicksPerDot) {
            shown += kTicksPerDot;
            WriteChar('.');
        }
    }
}
