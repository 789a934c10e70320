// The image's RAM as its linker script lays it out: HEAP, then n, then STACK.
// One definition of what the image reserves, for every tool that reports it,
// and of the stack any image starts on.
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

// Word 0 of the vector table, as a flash programmer writes it at address 0:
// the stack pointer the core starts with.  nullopt when nothing loads there.
std::optional<std::uint32_t> initial_sp(const elf::Image& image);

// The stack the core starts on, in `ram`: down from the initial SP (word
// aligned, as the core takes it) to the start of the section that reserves
// the stack (one that holds the word below the SP), or else to the end of
// the highest allocated section below the SP, or else to the start of `ram`.
// The image's section sizes are its own, so the span is clipped to `ram`.
// nullopt when the initial SP does not lie in `ram`.
std::optional<Span> initial_stack(const elf::Image& image, Span ram);

}  // namespace layout
