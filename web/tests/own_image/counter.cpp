// A learner's own image, for the page's tests, which copy these files out of
// the repository and build them there with the test images' start-up and
// layout.  SysTick counts in a variable of an anonymous namespace, which
// starts at 0 (.bss); the main loop is in main_loop.cpp.
#include <cstdint>

#include "sim/tests/images/core_registers.hpp"

namespace {
volatile std::uint32_t ticks;
}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

std::uint32_t ticks_so_far() { return ticks; }
