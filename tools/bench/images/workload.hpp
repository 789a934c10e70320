// The bench's firmware-like workload: integer work of the kind a controller
// does between its peripherals, with no peripheral in it, so that the same
// object runs unchanged on any Cortex-M4 board.
#pragma once

#include <cstdint>

namespace workload {

// Runs `rounds` rounds and returns a checksum of everything they computed.
// `capacity` sizes the symbol table (a prime up to kMaxSymbols); it is a
// parameter so that the hashing divides at run time, as code whose sizes
// come from elsewhere does.
std::uint32_t run(std::uint32_t rounds, std::uint32_t capacity);

inline constexpr std::uint32_t kMaxSymbols = 512;

}  // namespace workload
