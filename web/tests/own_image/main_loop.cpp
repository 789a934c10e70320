// The learner's main: three ticks of SysTick at 1 ms, then their sum, then
// a while of counting.
#include <cstdint>

#include "sim/tests/images/core_registers.hpp"

std::uint32_t ticks_so_far();
volatile std::uint32_t total;

// A second or two of the core's time, for a step over a call that lasts.
[[gnu::noinline]] void spin() {
    for (std::uint32_t i = 0; i < 12'000'000; ++i) __asm__ volatile("");
}

int main() {
    cm4::SYST_RVR.write(19'000 - 1);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);
    while (ticks_so_far() < 3) cm4::wfi();
    cm4::SYST_CSR.write(0);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 1; i <= ticks_so_far(); ++i) sum += i;
    total = sum;
    spin();
    total = sum + 1;
    for (;;) {
    }
}
