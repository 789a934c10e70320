// Interrupt lines between register blocks and an interrupt controller.
#pragma once

namespace sim {

// A device interrupt as a chip's vector table names it, for the messages of
// the exception model, which knows only numbers.
struct DeviceInterrupt {
    unsigned number;
    const char* name;   // "USART0_RX"
    const char* block;  // "USART0"; "" where no public list names the line
};

}  // namespace sim
