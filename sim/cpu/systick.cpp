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
    enabled_ = (csr & kCsrEnable) != 0;
    tickint_ = (csr & kCsrTickint) != 0;
    countflag_ = false;
    reload_ = find(kRvr)->reset;
    value_ = find(kCvr)->reset;
    at_ = 0;
    warned_clksource_ = false;
}

std::optional<Cycles> SysTick::next_zero() const {
    if (!enabled_) return std::nullopt;
    if (value_ > 0) return at_ + value_;
    if (reload_ == 0) return std::nullopt;  // stays at 0
    return at_ + reload_ + 1;                // reload on the next cycle, then count down
}

std::uint32_t SysTick::current(Cycles now) const {
    if (!enabled_ || now <= at_) return value_;
    const Cycles d = now - at_;
    if (value_ > 0 && d <= value_) return static_cast<std::uint32_t>(value_ - d);
    if (reload_ == 0) return 0;
    const Cycles period = Cycles{reload_} + 1;
    const Cycles since_zero = d - value_;  // the counter was 0 that many cycles ago, at least once
    const Cycles m = since_zero % period;
    return m == 0 ? 0 : static_cast<std::uint32_t>(period - m);
}

void SysTick::advance(Cycles now) {
    if (!enabled_ || now <= at_) return;
    // Each step to zero between at_ and now sets the flag and pends the
    // exception; pending twice is pending once, so only whether any did.
    if (const auto z = next_zero(); z && *z <= now) {
        countflag_ = true;
        if (tickint_) exc_.set_pending(kExcSystick);
    }
    value_ = current(now);
    at_ = now;
}

std::optional<Cycles> SysTick::next_event() const {
    // A step to zero matters when it sets a flag not yet set or pends an
    // exception not yet pending; otherwise an idle board need not stop for it.
    const bool visible = !countflag_ || (tickint_ && !exc_.pending(kExcSystick));
    return visible ? next_zero() : std::nullopt;
}

Outlook SysTick::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || (reg->offset != kCsr && reg->offset != kCvr)) return Peripheral::outlook(offset);
    if (const auto z = next_zero()) return {Wake::Time, "SysTick counts to 0 at cycle " + std::to_string(*z)};
    if (!enabled_) return {Wake::Never, "waiting for SysTick, but it is not counting (CSR bit 0 ENABLE clear)"};
    return {Wake::Never, "waiting for SysTick, but RVR is 0, so the counter stays at 0"};
}

std::uint32_t SysTick::csr_controls() const {
    std::uint32_t v = kCsrClksource;
    if (enabled_) v |= kCsrEnable;
    if (tickint_) v |= kCsrTickint;
    return v;
}

std::uint32_t SysTick::kept_bytes(const RegisterInfo& reg, Cycles now) const {
    switch (reg.offset) {
        case kCsr: return csr_controls();
        case kRvr: return reload_;
        case kCvr: return current(now);  // any write clears it all the same
        default: return Peripheral::kept_bytes(reg, now);  // CALIB
    }
}

std::uint32_t SysTick::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCsr: {
            std::uint32_t v = csr_controls();
            if (countflag_) v |= kCsrCountflag;
            countflag_ = false;  // reading CSR clears COUNTFLAG
            return v;
        }
        case kRvr: return reload_;
        case kCvr: return current(now);
        default: return Peripheral::on_read(reg, now);  // CALIB
    }
}

void SysTick::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    switch (reg.offset) {
        case kCsr:
            // The clock source matters only to a counter that runs: CSR = 0 stops it.
            if ((value & kCsrEnable) != 0 && (value & kCsrClksource) == 0 && !warned_clksource_) {
                warn(now, "CSR.CLKSOURCE 0 selects an external reference clock, which this model does not have "
                          "(CALIB.NOREF): SysTick counts the core clock");
                warned_clksource_ = true;
            }
            if ((value & kCsrEnable) != 0 && !enabled_) at_ = now;
            enabled_ = (value & kCsrEnable) != 0;
            tickint_ = (value & kCsrTickint) != 0;
            return;
        case kRvr:
            if ((value & ~kMax) != 0) warn(now, "RVR is 24 bits: " + hex(value, 8) + " is taken as " + hex(value & kMax, 6));
            reload_ = value & kMax;
            return;
        case kCvr:
            // Any write clears the counter and COUNTFLAG, and pends nothing.
            value_ = 0;
            at_ = now;
            countflag_ = false;
            return;
        default:
            warn(now, std::string(reg.name) + " is read-only: write of " + hex(value, 8) + " ignored");
    }
}

std::string SysTick::unknown_offset(std::uint32_t offset, bool write) const {
    return std::string(write ? "write to " : "read of ") + hex(kBase + offset, 8) + ": SysTick has no register there";
}

}  // namespace sim
