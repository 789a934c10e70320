// USART0 as a polled asynchronous port: the only code of the library that
// touches the chip.
#include "terminal.h"

#include "../registers.hpp"

using namespace efr32;

namespace {
constexpr std::uint32_t kCR = 0x0D;
constexpr std::uint32_t kLF = 0x0A;

// 19 MHz HFRCO / (16 x (1 + 2376/256)) = 115 504 bit/s, 0.26 % above 115 200.
constexpr std::uint32_t kClkdiv115200 = 2376;
}  // namespace

extern "C" {

void Terminal_setup() {
    CMU_HFPERCLKEN0.set_bits(CMU_HFPERCLKEN0_USART0);
    CMU_HFBUSCLKEN0.set_bits(CMU_HFBUSCLKEN0_GPIO);
    // CTRL, FRAME and ROUTELOC0 keep their reset values: asynchronous, 16x
    // oversampling, 8N1, location 0 (TX on PA0, RX on PA1).
    USART0_CLKDIV.write(kClkdiv115200);
    USART0_ROUTEPEN.write(USART0_ROUTEPEN_RXPEN | USART0_ROUTEPEN_TXPEN);
    // From reset both pins are disabled (mode 0), so OR-ing sets the modes.
    GPIO_PA_MODEL.set_bits(GPIO_MODEL_MODE(0, GPIO_MODE_PUSHPULL) | GPIO_MODEL_MODE(1, GPIO_MODE_INPUT));
    USART0_CMD.write(USART0_CMD_RXEN | USART0_CMD_TXEN);
    // Enabled at the USART only; the NVIC is never set up, so the interrupt is
    // never taken and all transfer is by polling.
    USART0_IEN.write(USART0_IEN_RXDATAV);
}

void WriteChar(std::uint32_t ch) {
    while ((USART0_IF.read() & USART0_IF_TXBL) == 0) {
    }
    USART0_TXDATA.write(static_cast<std::uint8_t>(ch));
}

std::uint32_t ReadChar() {
    while ((USART0_IF.read() & USART0_IF_RXDATAV) == 0) {
    }
    const std::uint8_t byte = USART0_RXDATA.read();
    if (byte != kCR && byte != kLF) {
        // The echo deliberately does not wait for TXBL.
        USART0_TXDATA.write(byte);
    }
    return byte;
}

}  // extern "C"
