// Interrupt-driven echo on USART0: the receive interrupt (device interrupt
// 12, RXDATAV enabled in IEN by Terminal_setup) sends each byte back; the
// main loop only sleeps.
#include "../../../firmware/registers.hpp"
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {
constexpr unsigned kUsart0Rx = 12;
}

extern "C" void USART0_RX_Handler() {
    // Reading RXDATA takes the byte and, with the buffer empty, drops RXDATAV
    // and so the request.
    WriteChar(efr32::USART0_RXDATA.read());
}

int main() {
    Terminal_setup();
    WriteString("echo\r\n");
    cm4::irq_enable(kUsart0Rx);
    for (;;) cm4::wfi();
}
