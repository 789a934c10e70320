// The image's RAM as its linker script lays it out: HEAP, then n, then STACK.
// One definition of what the image reserves, for every tool that reports it.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/elf.hpp"

namespace layout {

struct Span {
    std::uint32_t from, to;  // [from, to)
    std::uint32_t bytes() const { return to - from; }
};

// From the start of HEAP to the top of STACK, the alignment gap before STACK
// included: the RAM no other use may take.  nullopt when HEAP or STACK is
// missing.
std::optional<Span> ram_reserved(const elf::Image& image);

}  // namespace layout
