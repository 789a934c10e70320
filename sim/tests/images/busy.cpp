// A core that never waits: after its line on USART0 it counts in RAM for
// ever, with no interrupt enabled and no register it polls, so that only
// the host's own look can stop it.
#include <cstdint>

#include "../../../firmware/terminal/terminal.h"

namespace {
volatile std::uint32_t count;
}

int main() {
    Terminal_setup();
    WriteString("busy\r\n");
    for (;;) count = count + 1;
}
