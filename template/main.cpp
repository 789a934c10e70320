// An image of one's own: a place to start.  It greets on USART0 (the
// terminal), computes in floats on the FPU, and counts three SysTick
// interrupts while it sleeps in WFI; then it halts in an endless loop.
// Change it, or build your own sources the same way: see the README,
// "An image of your own".
#include "firmware/terminal/terminal.h"
#include "cortex_m4.hpp"

namespace {

volatile std::uint32_t ticks;
constexpr std::uint32_t kReload = 19'000 - 1;  // 1 ms of the 19 MHz core clock

void show_milli(float v) {  // three decimals, truncated
    const auto milli = static_cast<std::uint32_t>(v * 1000.0f);
    WriteDec(milli / 1000);
    WriteChar('.');
    for (std::uint32_t d = 100; d > 0; d /= 10) WriteChar(static_cast<char>('0' + milli / d % 10));
}

}  // namespace

// Overrides the weak alias of Default_Handler in the vector table.
extern "C" void SysTick_Handler() { ticks = ticks + 1; }

int main() {
    Terminal_setup();
    WriteString("Hello from an image of my own");
    NewLine();

    float x = 1.0f;  // the square root of 2 by Newton's method, in FP registers
    for (int i = 0; i < 5; ++i) x = 0.5f * (x + 2.0f / x);
    WriteString("sqrt(2) = ");
    show_milli(x);
    NewLine();

    cm4::SYST_RVR.write(kReload);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);
    while (ticks < 3) cm4::wfi();
    cm4::SYST_CSR.write(0);
    WriteString("3 SysTick interrupts");
    NewLine();
    for (;;) {
    }
}
