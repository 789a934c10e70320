#include "sim/cpu/systick.hpp"

#include <array>

namespace sim {

namespace {
// RVR and CVR are UNKNOWN at reset (Armv7-M B3.3.3, B3.3.4); 0 here.
constexpr std::array kRegisters{
    RegisterInfo{"CSR", SysTick::kCsr, kWord, SysTick::kCsrClksource},
    RegisterInfo{"RVR", SysTick::kRvr, kWord, 0},
    RegisterInfo{"CVR", SysTick::kCvr, kWord, 0},
    RegisterInfo{"CALIB", SysTick::kCalib, kWord, SysTick::kCalibValue},
};
}  // namespace

SysTick::SysTick(Diagnostics& diagnostics, Exceptions& exceptions)
    : Peripheral("SysTick", kBase, kSize, diagnostics), exc_(exceptions) {
    reset();
}

std::span<const RegisterInfo> SysTick::registers() const { return kRegisters; }

void SysTick::reset() {
    Peripheral::reset();
    const std::uint32_t csr = find(kCsr)->reset;
    st_.enabled = (csr & kCsrEnable) != 0;
    st_.tickint = (csr & kCsrTickint) != 0;
    st_.countflag = false;
    st_.reload = find(kRvr)->reset;
    st_.value = find(kCvr)->reset;
    st_.at = 0;
    st_.warned_clksource = false;
}

std::optional<Cycles> SysTick::next_zero() const {
    if (!st_.enabled) return std::nullopt;
    if (st_.value > 0) return st_.at + st_.value;
    if (st_.reload == 0) return std::nullopt;  // stays at 0
    return st_.at + st_.reload + 1;            // reload on the next cycle, then count down
}

std::uint32_t SysTick::current(Cycles now) const {
    if (!st_.enabled || now <= st_.at) return st_.value;
    const Cycles d = now - st_.at;
    if (st_.value > 0 && d <= st_.value) return static_cast<std::uint32_t>(st_.value - d);
    if (st_.reload == 0) return 0;
    const Cycles period = Cycles{st_.reload} + 1;
    const Cycles since_zero = d - st_.value;  // the counter was 0 that many cycles ago, at least once
    const Cycles m = since_zero % period;
    return m == 0 ? 0 : static_cast<std::uint32_t>(period - m);
}

void SysTick::advance(Cycles now) {
    if (!st_.enabled || now <= st_.at) return;
    // Each step to zero between `at` and now sets the flag and pends the
    // exception; pending twice is pending once, so only whether any did.
    if (const auto z = next_zero(); z && *z <= now) {
        st_.countflag = true;
        if (st_.tickint) exc_.set_pending(kExcSystick);
    }
    st_.value = current(now);
    st_.at = now;
}

std::optional<Cycles> SysTick::next_event() const {
    // A step to zero matters when it sets a flag not yet set or pends an
    // exception not yet pending; otherwise an idle board need not stop for it.
    const bool visible = !st_.countflag || (st_.tickint && !exc_.pending(kExcSystick));
    return visible ? next_zero() : std::nullopt;
}

Outlook SysTick::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || (reg->offset != kCsr && reg->offset != kCvr)) return Peripheral::outlook(offset);
    if (const auto z = next_zero()) return {Wake::Time, "SysTick counts to 0 at cycle " + std::to_string(*z)};
    if (!st_.enabled) return {Wake::Never, "waiting for SysTick, but it is not counting (CSR bit 0 ENABLE clear)"};
    return {Wake::Never, "waiting for SysTick, but RVR is 0, so the counter stays at 0"};
}

std::uint32_t SysTick::csr_controls() const {
    std::uint32_t v = kCsrClksource;
    if (st_.enabled) v |= kCsrEnable;
    if (st_.tickint) v |= kCsrTickint;
    return v;
}

std::uint32_t SysTick::kept_bytes(const RegisterInfo& reg, Cycles now) const {
    switch (reg.offset) {
        case kCsr: return csr_controls();
        case kRvr: return st_.reload;
        case kCvr: return current(now);  // any write clears it all the same
        default: return Peripheral::kept_bytes(reg, now);  // CALIB
    }
}

std::uint32_t SysTick::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCsr: {
            std::uint32_t v = csr_controls();
            if (st_.countflag) v |= kCsrCountflag;
            st_.countflag = false;  // reading CSR clears COUNTFLAG
            return v;
        }
        case kRvr: return st_.reload;
        case kCvr: return current(now);
        default: return Peripheral::on_read(reg, now);  // CALIB
    }
}

void SysTick::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    switch (reg.offset) {
        case kCsr:
            // The clock source matters only to a counter that runs: CSR = 0 stops it.
            if ((value & kCsrEnable) != 0 && (value & kCsrClksource) == 0 && !st_.warned_clksource) {
                warn(now, "CSR.CLKSOURCE 0 selects an external reference clock, which this model does not have "
                          "(CALIB.NOREF): SysTick counts the core clock");
                st_.warned_clksource = true;
            }
            if ((value & kCsrEnable) != 0 && !st_.enabled) st_.at = now;
            st_.enabled = (value & kCsrEnable) != 0;
            st_.tickint = (value & kCsrTickint) != 0;
            return;
        case kRvr:
            if ((value & ~kMax) != 0) warn(now, "RVR is 24 bits: " + hex(value, 8) + " is taken as " + hex(value & kMax, 6));
            st_.reload = value & kMax;
            return;
        case kCvr:
            // Any write clears the counter and COUNTFLAG, and pends nothing.
            st_.value = 0;
            st_.at = now;
            st_.countflag = false;
            return;
        default:
            warn(now, std::string(reg.name) + " is read-only: write of " + hex(value, 8) + " ignored");
    }
}

std::string SysTick::unknown_offset(std::uint32_t offset, bool write) const {
    return std::string(write ? "write to " : "read of ") + hex(kBase + offset, 8) + ": SysTick has no register there";
}

}  // namespace sim
