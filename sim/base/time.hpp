// Virtual time, as every part of the simulated board counts it.
#pragma once

#include <cstdint>

namespace sim {

// Cycles of the 19 MHz core clock since power-on.
using Cycles = std::uint64_t;
inline constexpr double kHfrcoHz = 19'000'000.0;

}  // namespace sim
