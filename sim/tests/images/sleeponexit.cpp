// SysTick at 1 ms while the main loop is busy: only the block boundaries of
// a loop that never touches a peripheral can let the tick in.  Then
// SCR.SLEEPONEXIT: after each tick the core goes back to sleep instead of
// returning to the main loop, which would say so if it ever ran again.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
volatile std::uint32_t ticks;
volatile std::uint32_t spins;
constexpr std::uint32_t kReload = 19'000 - 1;
}  // namespace

extern "C" void SysTick_Handler() {
    ticks = ticks + 1;
    if (ticks == 6) {
        cm4::SYST_CSR.write(0);
        WriteString("tick 6, SysTick off\r\n");
    }
}

int main() {
    Terminal_setup();
    cm4::SYST_RVR.write(kReload);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);
    while (ticks < 3) spins = spins + 1;
    WriteString("busy 3\r\n");
    cm4::SCB_SCR.write(cm4::SCB_SCR_SLEEPONEXIT);
    for (;;) {
        cm4::wfi();
        WriteString("main woke\r\n");
    }
}
