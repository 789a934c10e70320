#include "elf/layout.hpp"

namespace layout {

std::optional<Span> ram_reserved(const elf::Image& image) {
    const elf::Section* heap = image.section("HEAP");
    const elf::Section* stack = image.section("STACK");
    if (heap == nullptr || stack == nullptr || stack->addr + stack->size < heap->addr) return std::nullopt;
    return Span{heap->addr, stack->addr + stack->size};
}

}  // namespace layout
