#include "sim/mmio/bus.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

std::uint32_t assemble(const std::map<std::uint32_t, std::uint8_t>& bytes, std::uint32_t address, unsigned size) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const auto it = bytes.find(address + i);
        v |= static_cast<std::uint32_t>(it == bytes.end() ? 0 : it->second) << (8 * i);
    }
    return v;
}

}  // namespace

std::optional<BitBandAccess> bit_band(std::uint32_t address, unsigned size) {
    for (const BitBandRegion& r : {kSramBitBand, kPeripheralBitBand}) {
        const std::uint32_t offset = address - r.alias;
        if (offset >= kBitBandAliasSize) continue;
        const std::uint32_t byte = r.target + offset / 32;
        const unsigned bit = (offset / 4) % 8;
        const std::uint32_t within = byte & (size - 1);  // the byte's place in the target access
        return BitBandAccess{r.alias == kSramBitBand.alias, byte - within, 8 * within + bit};
    }
    return std::nullopt;
}

const Block* block_at(std::span<const Block> blocks, std::uint32_t address) {
    const auto it = std::upper_bound(blocks.begin(), blocks.end(), address,
                                     [](std::uint32_t a, const Block& b) { return a < b.base; });
    if (it == blocks.begin()) return nullptr;
    const Block& b = *(it - 1);
    return b.contains(address) ? &b : nullptr;
}

void Bus::attach(Peripheral& model) {
    const Block* block = block_at(map_.blocks, model.base());
    if (block == nullptr || block->base != model.base() || block->size != model.size() || model.name() != block->name)
        throw std::logic_error(model.name() + " at " + hex(model.base(), 8) + " (" + hex(model.size()) +
                               " bytes) is not a block of the memory map");
    for (const Peripheral* m : models_) {
        if (m->base() == model.base()) throw std::logic_error(model.name() + " is attached twice");
    }
    models_.push_back(&model);
    last_ = {};
}

Bus::Target Bus::resolve(std::uint32_t address) const {
    if (const auto b = bit_band(address, 4); b && !b->sram) {
        Target t = resolve(b->target);
        t.bit = b->bit;
        return t;
    }
    if (last_.block != nullptr && last_.block->contains(address)) {
        Target t = last_;
        t.offset = address - t.block->base;
        return t;
    }
    Target t;
    t.block = block_at(map_.blocks, address);
    if (t.block == nullptr) return t;
    t.offset = address - t.block->base;
    for (Peripheral* m : models_)
        if (m->base() == t.block->base) t.model = m;
    last_ = t;
    return t;
}

std::vector<std::uint32_t> Bus::pages() const {
    std::vector<std::uint32_t> pages;
    for (const Block& b : map_.blocks) {
        for (std::uint32_t p = b.base & ~(kMmioPage - 1); p < b.base + b.size; p += kMmioPage)
            if (pages.empty() || pages.back() != p) pages.push_back(p);
    }
    return pages;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Bus::bit_band_aliases(std::uint32_t ram_size) const {
    return {{kSramBitBand.alias, 32 * std::min(ram_size, kBitBandTargetSize)},
            {kPeripheralBitBand.alias, kBitBandAliasSize}};
}

// A register of a block without a model: its name in the manual, else its offset.
std::string Bus::unmodelled_register(const Target& t) const {
    const std::string manual = manual_name(t);
    return manual.empty() ? "+" + hex(t.offset, 3) : manual;
}

// "+0x034 (TXDATA)": where an access to a block without a model landed.
std::string Bus::unmodelled_offset(const Target& t) const {
    const std::string manual = manual_name(t);
    return "+" + hex(t.offset, 3) + (manual.empty() ? "" : " (" + manual + ")");
}

std::string Bus::register_name(const Target& t) const {
    std::string name;
    if (t.model != nullptr) name = t.model->register_name(t.offset);
    else if (t.block != nullptr) name = unmodelled_register(t);
    if (t.bit) name += "[" + std::to_string(*t.bit) + "]";
    return name;
}

bool Bus::known(const Target& t) const { return t.model != nullptr && t.model->find(t.offset) != nullptr; }

void Bus::report_once(std::uint32_t address, Cycles now, const std::string& block, const std::string& message) {
    // A debugger's access leaves the report for the firmware's first.
    if (diag_.debugger_access() || !reported_.insert(address).second) return;
    diag_.warn(now, block, message);
}

std::uint32_t Bus::read(std::uint32_t address, unsigned size, Cycles now) {
    if (const auto b = bit_band(address, size)) return read_bit(*b, size, now);
    return read_target(address, size, now);
}

void Bus::write(std::uint32_t address, unsigned size, std::uint32_t value, Cycles now) {
    if (const auto b = bit_band(address, size)) {
        write_bit(*b, size, (value & 1u) != 0, now);
        return;
    }
    write_target(address, size, value, now);
}

std::uint32_t Bus::read_target(std::uint32_t address, unsigned size, Cycles now) {
    const Target t = resolve(address);
    if (t.model != nullptr) return t.model->read(t.offset, size, now);
    const std::uint32_t v = t.block != nullptr ? assemble(unmodelled_, address, size) : 0;
    if (t.block != nullptr) {
        report_once(address, now, t.block->name,
                    std::string(t.block->name) + " is not modelled: read at " + unmodelled_offset(t) +
                        " gives what was last written there (" + hex(v) + ")");
    } else {
        report_once(address, now, "bus",
                    "read of " + hex(address, 8) + ", where the chip has no block: reads as 0");
    }
    return v;
}

void Bus::write_target(std::uint32_t address, unsigned size, std::uint32_t value, Cycles now) {
    const Target t = resolve(address);
    if (t.model != nullptr) {
        t.model->write(t.offset, size, value, now);
        return;
    }
    if (t.block == nullptr) {
        report_once(address, now, "bus",
                    "write of " + hex(value) + " to " + hex(address, 8) + ", where the chip has no block: ignored");
        return;
    }
    for (unsigned i = 0; i < size; ++i) unmodelled_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
    report_once(address, now, t.block->name,
                std::string(t.block->name) + " is not modelled: write of " + hex(value) + " at " +
                    unmodelled_offset(t) + " is kept but does nothing");
}

std::optional<std::uint32_t> Bus::read_ram(std::uint32_t address, unsigned size) {
    std::uint8_t bytes[4] = {};
    if (memory_ == nullptr || !memory_->read_ram(address, bytes, size)) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
    return v;
}

std::uint32_t Bus::read_bit(const BitBandAccess& b, unsigned size, Cycles now) {
    std::uint32_t v = 0;
    if (!b.sram) {
        v = read_target(b.target, size, now);
    } else if (const auto ram = read_ram(b.target, size)) {
        v = *ram;
    } else {
        report_once(b.target, now, "bus", "bit-band read of " + hex(b.target, 8) + ", where there is no RAM: reads as 0");
    }
    return (v >> b.bit) & 1u;
}

void Bus::write_bit(const BitBandAccess& b, unsigned size, bool set, Cycles now) {
    // Read, modify, write: the target sees both accesses, at the alias
    // access's width.
    const auto modify = [&](std::uint32_t v) { return set ? v | (1u << b.bit) : v & ~(1u << b.bit); };
    if (!b.sram) {
        write_target(b.target, size, modify(read_target(b.target, size, now)), now);
        return;
    }
    const auto ram = read_ram(b.target, size);
    if (!ram) {
        report_once(b.target, now, "bus", "bit-band write to " + hex(b.target, 8) + ", where there is no RAM: ignored");
        return;
    }
    const std::uint32_t v = modify(*ram);
    std::uint8_t bytes[4] = {};
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    memory_->write_ram(b.target, bytes, size);
}

void Bus::reset() {
    unmodelled_.clear();
    reported_.clear();
}

}  // namespace sim
