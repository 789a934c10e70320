#include "sim/board/ram_tracker.hpp"

#include <algorithm>

#include "elf/layout.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kStackPaint = 0xC5C5C5C5;
}

RamTracker::RamTracker(const elf::Image& image, std::uint32_t ram_base, std::uint32_t ram_size,
                       const std::vector<std::string>& variables, bool follows)
    : ram_base_(ram_base), ram_size_(ram_size) {
    for (const std::string& name : variables) {
        // A symbol without a size is taken as a word.
        if (const elf::Symbol* s = image.symbol(name)) variables_.push_back({name, s->value, s->size != 0 ? s->size : 4});
    }
    if (const auto stack = layout::initial_stack(image, {ram_base, ram_base + ram_size})) {
        stack_base_ = stack->from;
        stack_top_ = stack->to;
    }
    if (follows) st_.written.assign(ram_size, 0);
    reset();
}

void RamTracker::reset() {
    std::fill(st_.written.begin(), st_.written.end(), 0);
    st_.read_before_write.clear();
    st_.lowest_sp_write = stack_top_;
    st_.painted = false;
}

const std::string* RamTracker::access(std::uint32_t address, unsigned size, bool write) {
    if (write) {
        for (unsigned i = 0; i < size; ++i) {
            const std::uint32_t a = address + i;
            if (a - ram_base_ < ram_size_) st_.written[a - ram_base_] = 1;
        }
        if (address >= stack_base_ && address < stack_top_ && address < st_.lowest_sp_write) {
            st_.lowest_sp_write = address;
        }
        return nullptr;
    }
    const std::string* found = nullptr;
    for (const Variable& v : variables_) {
        for (unsigned i = 0; i < size; ++i) {
            const std::uint32_t a = address + i;
            if (a - v.address >= v.size || st_.written[a - ram_base_] != 0) continue;
            auto& seen = st_.read_before_write;
            if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
            seen.push_back(a);
            if (found == nullptr) found = &v.name;
        }
    }
    return found;
}

MemoryReport RamTracker::report() const {
    MemoryReport r;
    for (std::uint32_t i = 0; i < ram_size_;) {
        if (st_.written[i] == 0) {
            ++i;
            continue;
        }
        std::uint32_t j = i;
        while (j < ram_size_ && st_.written[j] != 0) ++j;
        r.written.push_back({ram_base_ + i, ram_base_ + j});
        i = j;
    }
    r.read_before_write = st_.read_before_write;
    for (const Variable& v : variables_) {
        const bool read = std::any_of(st_.read_before_write.begin(), st_.read_before_write.end(),
                                      [&](std::uint32_t a) { return a - v.address < v.size; });
        r.checked.push_back({v.name, read});
    }
    return r;
}

void RamTracker::paint(Core& core) {
    std::vector<std::uint32_t> paint((stack_top_ - stack_base_) / 4, kStackPaint);
    core.write(stack_base_, paint.data(), paint.size() * 4);
    st_.painted = true;
}

std::uint32_t RamTracker::depth(const Core& core) const {
    if (!st_.painted) return depth_from_writes();
    for (std::uint32_t a = stack_base_; a < stack_top_; a += 4) {
        std::uint32_t v = 0;
        core.read(a, &v, 4);
        if (v != kStackPaint) return stack_top_ - a;
    }
    return 0;
}

}  // namespace sim
