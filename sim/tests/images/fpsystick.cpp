// A float in a SysTick handler while the main loop computes in floats, and
// the loop timed with DWT's cycle counter.  The main loop sums 1/k^2 for k =
// 1 to 20000; every millisecond SysTick adds 0.001 to a float of its own.
// The handler's FP instructions use the same registers as the loop's, so the
// sum comes out right only if each interrupt keeps the loop's FP state: with
// CONTROL.FPCA set, entry reserves the extended frame, the handler's first
// FP instruction saves S0-S15 and FPSCR into it (lazy stacking, FPCCR's
// reset), and the return restores them.
//
// The FPU is off after reset (CPACR), and a function that computes in floats
// may save FP registers in its prologue, before its first line: main turns
// the FPU on and only then calls the code that uses it.
#include <bit>

#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {

constexpr std::uint32_t kTerms = 20000;
constexpr std::uint32_t kReload = 19'000 - 1;  // 1 ms of the 19 MHz core clock

volatile std::uint32_t ticks;
volatile float elapsed;  // seconds, as the handler counts them

void show_fixed(float v) {  // six decimals, truncated
    const auto micro = static_cast<std::uint32_t>(v * 1e6f);
    WriteDec(micro / 1000000);
    WriteChar('.');
    for (std::uint32_t d = 100000; d > 0; d /= 10) WriteChar(static_cast<char>('0' + micro / d % 10));
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace

extern "C" void SysTick_Handler() {
    elapsed = elapsed + 0.001f;
    ticks = ticks + 1;
}

[[gnu::noinline]] void compute() {
    cm4::SYST_RVR.write(kReload);
    cm4::SYST_CVR.write(0);
    cm4::SYST_CSR.write(cm4::SYST_CSR_ENABLE | cm4::SYST_CSR_TICKINT | cm4::SYST_CSR_CLKSOURCE);

    const std::uint32_t start = cm4::DWT_CYCCNT.read();
    float sum = 0.0f;
    for (std::uint32_t k = 1; k <= kTerms; ++k) {
        const auto x = static_cast<float>(k);
        sum += 1.0f / (x * x);
    }
    const std::uint32_t cycles = cm4::DWT_CYCCNT.read() - start;
    cm4::SYST_CSR.write(0);

    WriteString("sum of 1/k^2, k = 1..");
    WriteDec(kTerms);
    WriteString(": ");
    show_fixed(sum);
    WriteString(" (");
    WriteHex(bits(sum));
    WriteString(")\r\nSysTick: ");
    WriteDec(ticks);
    WriteString(" ticks, its own float ");
    show_fixed(elapsed);
    WriteString(" s\r\nthe loop took ");
    WriteDec(cycles);
    WriteString(" cycles\r\n");
}

int main() {
    Terminal_setup();
    cm4::SCB_CPACR.write(cm4::SCB_CPACR_FULL);  // CP10 and CP11 full access
    cm4::DCB_DEMCR.write(cm4::DCB_DEMCR.read() | cm4::DCB_DEMCR_TRCENA);
    cm4::DWT_CTRL.write(cm4::DWT_CTRL.read() | cm4::DWT_CTRL_CYCCNTENA);
    cm4::barrier();
    compute();
    for (;;) {
    }
}
