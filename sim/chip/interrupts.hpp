// The chip's 51 device interrupts by number: each one's name and the block
// that raises it, from the same table the template's vector table is made
// of (template/interrupts.def, where the sources are cited).
#pragma once

#include <span>

#include "sim/mmio/irq.hpp"

namespace sim {

std::span<const DeviceInterrupt> device_interrupts();
// nullptr past the last one.
const DeviceInterrupt* device_interrupt(unsigned irq);

}  // namespace sim
