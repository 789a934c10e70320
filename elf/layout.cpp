#include "elf/layout.hpp"

#include <algorithm>

namespace layout {

std::optional<Span> ram_reserved(const elf::Image& image) {
    const elf::Section* heap = image.section("HEAP");
    const elf::Section* stack = image.section("STACK");
    if (heap == nullptr || stack == nullptr || stack->addr + stack->size < heap->addr) return std::nullopt;
    return Span{heap->addr, stack->addr + stack->size};
}

std::optional<std::uint32_t> initial_sp(const elf::Image& image) {
    for (const auto& [addr, bytes] : image.load_image()) {
        if (addr != 0 || bytes.size() < 4) continue;
        return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
               (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    }
    return std::nullopt;
}

std::optional<Span> initial_stack(const elf::Image& image, Span ram) {
    const std::optional<std::uint32_t> sp = initial_sp(image);
    if (!sp) return std::nullopt;
    const std::uint32_t top = *sp & ~3u;
    if (top <= ram.from || top > ram.to) return std::nullopt;
    std::uint32_t bottom = ram.from;
    for (const elf::Section& s : image.sections()) {
        if (!s.allocated() || s.size == 0) continue;
        const std::uint64_t end = std::uint64_t{s.addr} + s.size;
        if (s.addr < top && end >= top) return Span{std::max(s.addr, ram.from), top};
        if (end <= top && end > bottom) bottom = static_cast<std::uint32_t>(end);
    }
    return Span{bottom, top};
}

}  // namespace layout
