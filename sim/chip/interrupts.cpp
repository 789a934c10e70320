#include "sim/chip/interrupts.hpp"

#include <iterator>


namespace sim {

namespace {

constexpr DeviceInterrupt kInterrupts[] = {
#define EFR32_IRQ(number, name, block) DeviceInterrupt{number, #name, block},
#include "template/interrupts.def"
#undef EFR32_IRQ
};

constexpr bool numbered_in_order() {
    for (unsigned i = 0; i < std::size(kInterrupts); ++i)
        if (kInterrupts[i].number != i) return false;
    return true;
}
static_assert(std::size(kInterrupts) == 51 && numbered_in_order(), "interrupts 0 to 50, in order");

}  // namespace

std::span<const DeviceInterrupt> device_interrupts() { return kInterrupts; }

const DeviceInterrupt* device_interrupt(unsigned irq) {
    return irq < std::size(kInterrupts) ? &kInterrupts[irq] : nullptr;
}

}  // namespace sim
