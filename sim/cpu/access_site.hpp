// Which instruction of the running block made a memory access.
//
// Unicorn 2.0.1 keeps the PC exact only where a code hook is installed; a
// peripheral access or a fault otherwise sees the PC of the block's start.
// The core knows the block (decoded when it first ran) and the registers at
// the moment of the access, which are those the accessing instruction
// started with: the base-register writeback of a load or store comes after
// its access.  So the instruction is the first memory instruction from the
// cursor on whose address, from the present registers, is the one accessed.
//
// That is exact as long as the present registers still hold the address of
// every memory instruction passed over.  Where the block overwrites an
// address register of one of them before a later access of the same
// direction, the block's decoder puts a fence on the next instruction (an
// instruction hook, see timing.hpp): once the fence has run, the cursor is
// past the instruction whose address has gone stale.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/cpu/timing.hpp"

namespace sim {

// How far the running block has got, as far as its accesses tell.
struct AccessCursor {
    std::size_t index = 0;  // the instruction of the last access found
    std::uint8_t done = 0;  // how many of its transfers have been seen
    std::size_t floor = 0;  // the last fence passed: no earlier instruction can access
    void restart() { *this = AccessCursor{}; }
};

// Reads a core register: 0..15, and 16 for xPSR.
using RegisterRead = std::function<std::uint32_t(unsigned)>;
inline constexpr unsigned kXpsr = 16;

// The instruction of `block` that made the access, and the cursor moved on to
// it; nullopt when no instruction of the block can have made it.
std::optional<std::size_t> locate_access(const CodeBlock& block, AccessCursor& cursor, std::uint32_t address,
                                         unsigned size, bool write, const RegisterRead& reg);

// The first address `in` accesses, from the registers it started with.
std::uint32_t access_address(const Insn& in, const RegisterRead& reg);

// Whether an ARM condition holds for the flags in xpsr.
bool condition_holds(std::uint8_t cond, std::uint32_t xpsr);

}  // namespace sim
