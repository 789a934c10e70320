#include "sim/chip/bus.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "sim/chip/register_names.hpp"

namespace sim {

namespace {

// From the peripheral memory map of the EFR32xG12 reference manual.  Most
// blocks take 1 KB; GPIO takes 4 KB and MSC 2 KB.  The radio's blocks and
// the bit-set and bit-clear aliases of the peripheral space are not listed:
// an access there stays a bus fault.  The bit-band aliases are the core's
// (see bus.hpp).
constexpr std::array kBlocks{
    Block{"ACMP0", 0x40000000, 0x400},     Block{"ACMP1", 0x40000400, 0x400},
    Block{"ADC0", 0x40002000, 0x400},      Block{"IDAC0", 0x40006000, 0x400},
    Block{"VDAC0", 0x40008000, 0x400},     Block{"GPIO", 0x4000A000, 0x1000},
    Block{"I2C0", 0x4000C000, 0x400},      Block{"I2C1", 0x4000C400, 0x400},
    Block{"USART0", 0x40010000, 0x400},    Block{"USART1", 0x40010400, 0x400},
    Block{"USART2", 0x40010800, 0x400},    Block{"USART3", 0x40010C00, 0x400},
    Block{"TIMER0", 0x40018000, 0x400},    Block{"TIMER1", 0x40018400, 0x400},
    Block{"WTIMER0", 0x4001A000, 0x400},   Block{"WTIMER1", 0x4001A400, 0x400},
    Block{"GPCRC", 0x4001C000, 0x400},     Block{"TRNG0", 0x4001D000, 0x400},
    Block{"CRYOTIMER", 0x4001E000, 0x400}, Block{"CSEN", 0x4001F000, 0x400},
    Block{"SMU", 0x40022000, 0x400},       Block{"RTCC", 0x40042000, 0x400},
    Block{"LETIMER0", 0x40046000, 0x400},  Block{"LEUART0", 0x4004A000, 0x400},
    Block{"PCNT0", 0x4004E000, 0x400},     Block{"PCNT1", 0x4004E400, 0x400},
    Block{"PCNT2", 0x4004E800, 0x400},     Block{"WDOG0", 0x40052000, 0x400},
    Block{"WDOG1", 0x40052400, 0x400},     Block{"LESENSE", 0x40055000, 0x400},
    Block{"MSC", 0x400E0000, 0x800},       Block{"FPUEH", 0x400E1000, 0x400},
    Block{"LDMA", 0x400E2000, 0x400},      Block{"EMU", 0x400E3000, 0x400},
    Block{"CMU", 0x400E4000, 0x400},       Block{"RMU", 0x400E5000, 0x400},
    Block{"PRS", 0x400E6000, 0x400},       Block{"CRYPTO0", 0x400F0000, 0x400},
    // The core's private peripheral bus: the ITM, the DWT and the FPB
    // (Armv7-M ARM, table B3-1, and C1.7 to C1.11), and the system control
    // space (B3.2 to B3.5, C1.6 and table B3-3): ICTR and ACTLR (0xE000E000
    // itself is reserved), SysTick, the NVIC, the SCB, the MPU, the debug
    // registers, STIR and the FPU's FPCCR to MVFR1.  The DWT, SysTick, the
    // NVIC, the SCB, the debug registers and the FPU have models; the rest are
    // blocks without one.
    Block{"ITM", 0xE0000000, 0x1000},      Block{"DWT", 0xE0001000, 0x1000},
    Block{"FPB", 0xE0002000, 0x1000},
    Block{"SCnSCB", 0xE000E004, 0x8},      Block{"SysTick", 0xE000E010, 0x10},
    Block{"NVIC", 0xE000E100, 0xC00},      Block{"SCB", 0xE000ED00, 0x90},
    Block{"MPU", 0xE000ED90, 0x60},        Block{"Debug", 0xE000EDF0, 0x10},
    Block{"STIR", 0xE000EF00, 0x4},        Block{"FPU", 0xE000EF34, 0x14},
};

constexpr bool sorted_and_apart() {
    for (std::size_t i = 1; i < kBlocks.size(); ++i)
        if (kBlocks[i - 1].base + kBlocks[i - 1].size > kBlocks[i].base) return false;
    return true;
}
static_assert(sorted_and_apart(), "blocks in address order, none overlapping");

std::uint32_t assemble(const std::map<std::uint32_t, std::uint8_t>& bytes, std::uint32_t address, unsigned size) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const auto it = bytes.find(address + i);
        v |= static_cast<std::uint32_t>(it == bytes.end() ? 0 : it->second) << (8 * i);
    }
    return v;
}

}  // namespace

std::span<const Block> chip_blocks() { return kBlocks; }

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

const Block* chip_block_at(std::uint32_t address) {
    const auto it = std::upper_bound(kBlocks.begin(), kBlocks.end(), address,
                                     [](std::uint32_t a, const Block& b) { return a < b.base; });
    if (it == kBlocks.begin()) return nullptr;
    const Block& b = *(it - 1);
    return b.contains(address) ? &b : nullptr;
}

const Block& chip_block(std::string_view name) {
    for (const Block& b : kBlocks)
        if (name == b.name) return b;
    throw std::out_of_range("the EFR32MG12P has no block " + std::string(name));
}

void Bus::attach(Peripheral& model) {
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
    t.block = chip_block_at(address);
    if (t.block == nullptr) return t;
    t.offset = address - t.block->base;
    for (Peripheral* m : models_)
        if (m->base() == t.block->base) t.model = m;
    last_ = t;
    return t;
}

std::vector<std::uint32_t> Bus::pages() const {
    std::vector<std::uint32_t> pages;
    for (const Block& b : kBlocks) {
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
std::string Bus::unmodelled_register(const Target& t) {
    const std::string manual = manual_register_name(t.block->name, t.offset);
    return manual.empty() ? "+" + hex(t.offset, 3) : manual;
}

// "+0x034 (TXDATA)": where an access to a block without a model landed.
std::string Bus::unmodelled_offset(const Target& t) {
    const std::string manual = manual_register_name(t.block->name, t.offset);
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
