#include "sim/cpu/nvic.hpp"

namespace sim {

namespace {
struct Bank {
    const char* name;
    std::uint32_t offset;
};
constexpr Bank kBanks[] = {{"ISER", Nvic::kIser}, {"ICER", Nvic::kIcer}, {"ISPR", Nvic::kIspr},
                           {"ICPR", Nvic::kIcpr}, {"IABR", Nvic::kIabr}};
}  // namespace

Nvic::Nvic(Diagnostics& diagnostics, Exceptions& exceptions)
    : Peripheral("NVIC", kBase, kSize, diagnostics), exc_(exceptions) {
    // The table follows the chip's interrupt count; every register resets to
    // 0 (Armv7-M B3.4.3 to B3.4.9).
    names_.reserve(kWords * 5 + kIprWords);
    for (const Bank& b : kBanks)
        for (unsigned w = 0; w < kWords; ++w) names_.push_back(b.name + std::to_string(w));
    for (unsigned w = 0; w < ipr_words(); ++w) names_.push_back("IPR" + std::to_string(w));
    std::size_t i = 0;
    for (const Bank& b : kBanks)
        for (unsigned w = 0; w < kWords; ++w) table_.push_back({names_[i++].c_str(), b.offset + 4 * w, kWord, 0});
    for (unsigned w = 0; w < ipr_words(); ++w)
        table_.push_back({names_[i++].c_str(), kIpr + 4 * w, kByte | kHalf | kWord, 0});
    reset();
}

std::span<const RegisterInfo> Nvic::registers() const { return table_; }

unsigned Nvic::ipr_words() const { return (exc_.irqs() + 3) / 4; }

std::uint32_t Nvic::present(unsigned word) const {
    const unsigned first = 32 * word;
    if (exc_.irqs() <= first) return 0;
    const unsigned n = exc_.irqs() - first;
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

std::uint32_t Nvic::on_read(const RegisterInfo& reg, Cycles) { return value_of(reg); }

// The set and clear banks act on the ones written: a 0 leaves a bit as it is.
std::uint32_t Nvic::kept_bytes(const RegisterInfo& reg, Cycles) const { return reg.offset >= kIpr ? value_of(reg) : 0; }

std::uint32_t Nvic::value_of(const RegisterInfo& reg) const {
    if (reg.offset >= kIpr) {
        const unsigned first = 4 * ((reg.offset - kIpr) / 4);
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i)
            v |= std::uint32_t{exc_.priority_field(kExcFirstIrq + first + i)} << (8 * i);
        return v;
    }
    const std::uint32_t bank = reg.offset & ~0x7Fu;
    const unsigned word = (reg.offset & 0x7Fu) / 4;
    std::uint32_t v = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        const unsigned n = kExcFirstIrq + 32 * word + bit;
        const bool on = bank == kIser || bank == kIcer ? exc_.enabled(n)
                        : bank == kIabr              ? exc_.active(n)
                                                     : exc_.pending(n);
        if (on) v |= 1u << bit;
    }
    return v & present(word);
}

void Nvic::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    if (reg.offset >= kIpr) {
        const unsigned first = 4 * ((reg.offset - kIpr) / 4);
        for (unsigned i = 0; i < 4; ++i) {
            const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
            if (first + i >= exc_.irqs()) {
                if (byte != 0) warn(now, std::string(reg.name) + " byte " + std::to_string(i) + ": there is no interrupt " + std::to_string(first + i) + " on this chip");
                continue;
            }
            exc_.set_priority_field(kExcFirstIrq + first + i, byte);
        }
        return;
    }
    const std::uint32_t bank = reg.offset & ~0x7Fu;
    const unsigned word = (reg.offset & 0x7Fu) / 4;
    if (bank == kIabr) {
        warn(now, std::string(reg.name) + " is read-only: write of " + hex(value, 8) + " ignored");
        return;
    }
    if ((value & ~present(word)) != 0) {
        warn(now, std::string(reg.name) + " write of " + hex(value, 8) + " names interrupts the chip does not have (it has " +
                      std::to_string(exc_.irqs()) + ", 0.." + std::to_string(exc_.irqs() - 1) + "): bits " +
                      hex(value & ~present(word), 8) + " ignored");
    }
    value &= present(word);
    for (unsigned bit = 0; bit < 32; ++bit) {
        if ((value & (1u << bit)) == 0) continue;
        const unsigned n = kExcFirstIrq + 32 * word + bit;
        if (bank == kIser) exc_.set_enabled(n, true);
        if (bank == kIcer) exc_.set_enabled(n, false);
        if (bank == kIspr) exc_.set_pending(n);
        if (bank == kIcpr) exc_.clear_pending(n);
    }
}

std::string Nvic::unknown_offset(std::uint32_t offset, bool write) const {
    std::string what = std::string(write ? "write to " : "read of ") + hex(kBase + offset, 8);
    const bool beyond = offset < kIpr ? (offset & 0x7Fu) / 4 >= kWords && offset < kIabr + 0x80
                                      : offset < kIpr + 4 * 124;
    if (beyond) {
        what += ": beyond the " + std::to_string(exc_.irqs()) + " interrupts this chip has";
    } else {
        what += ": no register of the NVIC is modelled there";
    }
    return what;
}

}  // namespace sim
