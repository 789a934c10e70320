// A learner's own image, for the page's tests, which copy these files out of
// the repository and build them there with the test images' start-up and
// layout.  SysTick counts in a variable of an anonymous namespace, which
// starts at 0 (.bss); the main loop is in main_loop.cpp.  The ticks are
// counted with a function of the C++ library's <bit>, whose header is the
// compiler's, not the learner's.
#include <bit>
#include <cstdint>

#include "sim/tests/images/core_registers.hpp"

namespace {
volatile std::uint32_t ticks;
}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

// The count, as the place of the one bit of 1 << ticks (it stays below 32).
std::uint32_t ticks_so_far() { return static_cast<std::uint32_t>(std::countr_zero(1u << ticks)); }
