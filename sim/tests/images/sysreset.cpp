// A reset requested through AIRCR: without the key nothing happens; with it
// the chip resets.  A counter in RAM that no start-up code touches tells the
// boots apart (RAM keeps its contents over a reset).
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
constexpr std::uint32_t kMagic = 0x5EB00700;
[[gnu::section(".noinit")]] volatile std::uint32_t boots;
}  // namespace

int main() {
    Terminal_setup();
    if ((boots & 0xFFFFFF00u) != kMagic) boots = kMagic;
    boots = boots + 1;
    WriteString("boot ");
    WriteDec(boots & 0xFFu);
    NewLine();
    if ((boots & 0xFFu) >= 2) {
        for (;;) {
        }
    }
    cm4::SCB_AIRCR.write(cm4::SCB_AIRCR_SYSRESETREQ);  // no key: ignored
    cm4::barrier();
    WriteString("no key, no reset\r\n");
    // Let the line drain first: the reset would cut the last bytes off.
    for (volatile std::uint32_t i = 0; i < 40'000;) {
        i = i + 1;
    }
    cm4::SCB_AIRCR.write(cm4::SCB_AIRCR_VECTKEY | cm4::SCB_AIRCR_SYSRESETREQ);
    cm4::barrier();
    for (;;) {
    }
}
