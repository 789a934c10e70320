// SysTick at 1 ms (19 000 cycles of the 19 MHz core clock); the main loop
// sleeps with WFI and prints each tick, then stops the timer and sleeps for
// good.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
volatile std::uint32_t ticks;
constexpr std::uint32_t kReload = 19'000 - 1;
constexpr std::uint32_t kTicks = 5;
}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

int main() {
    Terminal_setup();
    cm4::SYST_RVR.write(kReload);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);
    std::uint32_t shown = 0;
    while (shown < kTicks) {
        cm4::wfi();
        if (ticks != shown) {
            shown = ticks;
            WriteString("tick ");
            WriteDec(shown);
            NewLine();
        }
    }
    cm4::SYST_CSR.write(0);
    for (;;) cm4::wfi();  // nothing is left that could wake the core
}
