#include "sim/chip/cmu.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr std::array kRegisters{
    RegisterInfo{"LFXOCTRL", Cmu::kLfxoctrl, kWord, Cmu::kLfxoctrlReset},
    RegisterInfo{"OSCENCMD", Cmu::kOscencmd, kWord, 0},
    RegisterInfo{"HFCLKSEL", Cmu::kHfclksel, kWord, 0},
    RegisterInfo{"LFACLKSEL", Cmu::kLfaclksel, kWord, 0},
    RegisterInfo{"LFECLKSEL", Cmu::kLfeclksel, kWord, 0},
    RegisterInfo{"STATUS", Cmu::kStatus, kWord, 0x3},
    RegisterInfo{"HFBUSCLKEN0", Cmu::kHfbusclken0, kWord, 0},
    RegisterInfo{"HFPERCLKEN0", Cmu::kHfperclken0, kWord, 0},
};

constexpr std::array<const char*, kOscillatorCount> kNames{"HFRCO", "HFXO", "AUXHFRCO", "LFRCO", "LFXO"};

// The order in which a stuck wait on STATUS is explained: the LFXO is the one
// firmware most often waits for, and the one most often forgotten.
constexpr std::array kExplainOrder{Oscillator::Lfxo, Oscillator::Lfrco, Oscillator::Hfxo, Oscillator::Auxhfrco,
                                   Oscillator::Hfrco};

unsigned index(Oscillator o) { return static_cast<unsigned>(o); }
std::string osc_name(Oscillator o) { return kNames[index(o)]; }
std::string bit(unsigned n) { return "bit " + std::to_string(n); }
}  // namespace

Cmu::Cmu(Diagnostics& diagnostics) : ChipPeripheral("CMU", kBase, diagnostics) { reset(); }

std::span<const RegisterInfo> Cmu::registers() const { return kRegisters; }

void Cmu::reset() {
    Peripheral::reset();
    osc_ = {};
    // The core runs from the HFRCO out of reset.
    Osc& hfrco = osc(Oscillator::Hfrco);
    hfrco.state = State::Ready;
    hfrco.ever_enabled = true;
    // now_ is kept: virtual time does not restart with the chip.
}

std::uint32_t Cmu::lfxo_timeout_cycles(std::uint32_t lfxoctrl) {
    static constexpr std::array<std::uint32_t, 8> kCycles{2, 256, 1024, 2048, 4096, 8192, 16384, 32768};
    return kCycles[(lfxoctrl >> kLfxoTimeoutShift) & 7u];
}

Cycles Cmu::startup(Oscillator o) const {
    if (o != Oscillator::Lfxo) return kQuickStartup;
    const std::uint64_t crystal = lfxo_timeout_cycles(stored(*find(kLfxoctrl)));
    const auto core_hz = static_cast<std::uint64_t>(kHfrcoHz), lfxo_hz = static_cast<std::uint64_t>(kLfxoHz);
    return (crystal * core_hz + lfxo_hz - 1) / lfxo_hz;
}

bool Cmu::oscillator_enabled(Oscillator o) const { return osc(o).state != State::Off; }
bool Cmu::oscillator_ready(Oscillator o) const { return osc(o).state == State::Ready; }

std::uint32_t Cmu::status() const {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < kOscillatorCount; ++k) {
        if (osc_[k].state != State::Off) v |= 1u << (2 * k);
        if (osc_[k].state == State::Ready) v |= 1u << (2 * k + 1);
    }
    return v;
}

void Cmu::advance(Cycles now) {
    if (now < now_) return;
    for (Osc& o : osc_)
        if (o.state == State::Starting && o.ready_at <= now) o.state = State::Ready;
    now_ = now;
}

std::optional<Cycles> Cmu::next_event() const {
    std::optional<Cycles> next;
    for (const Osc& o : osc_)
        if (o.state == State::Starting && (!next || o.ready_at < *next)) next = o.ready_at;
    return next;
}

std::uint32_t Cmu::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kOscencmd:
        case kHfclksel:
            return 0;  // commands: nothing to read back
        case kStatus:
            return status();
        default:
            return Peripheral::on_read(reg, now);
    }
}

void Cmu::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    switch (reg.offset) {
        case kOscencmd:
            command(value, now);
            return;
        case kHfclksel:
            if (value != kHfclkselHfrco) {
                warn(now, "HFCLKSEL " + hex(value) +
                              " is not modelled (only 1, the HFRCO, is): clocks stay at the 19 MHz HFRCO");
            }
            return;
        case kStatus:
            warn(now, "STATUS is read-only: write of " + hex(value) + " ignored");
            return;
        default:
            Peripheral::on_write(reg, value, now);
    }
}

void Cmu::command(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kKnown = (1u << (2 * kOscillatorCount)) - 1;
    if ((value & ~kKnown) != 0) warn(now, "OSCENCMD bits " + hex(value & ~kKnown) + " are not modelled: ignored");

    for (unsigned k = 0; k < kOscillatorCount; ++k) {
        const auto o = static_cast<Oscillator>(k);
        const bool enable = (value >> (2 * k) & 1) != 0;
        bool disable = (value >> (2 * k + 1) & 1) != 0;
        if (enable && disable) {
            warn(now, "OSCENCMD enables and disables the " + osc_name(o) + " at once (" + bit(2 * k) + " and " +
                          bit(2 * k + 1) + "): the disable wins");
        }
        if (disable && o == Oscillator::Hfrco) {
            // The HFRCO clocks the core here; switching it off would stop the
            // simulation rather than show what the firmware did wrong.
            warn(now, "OSCENCMD bit 1 disables the HFRCO, which drives HFCLK: ignored, it keeps running");
            disable = false;
            if (enable) continue;
        }
        Osc& s = osc_[k];
        if (disable) {
            s.state = State::Off;
            s.disabled_at = now;
        } else if (enable && s.state == State::Off) {
            s.ever_enabled = true;
            s.state = State::Starting;
            s.ready_at = now + startup(o);
            // A zero start-up is ready at once, not at the next advance.
            if (s.ready_at <= now) s.state = State::Ready;
        }
    }
}

Outlook Cmu::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || reg->offset != kStatus) return Peripheral::outlook(offset);

    for (Oscillator o : kExplainOrder) {
        const Osc& s = osc(o);
        if (s.state == State::Starting) {
            return {Wake::Time, "the " + osc_name(o) + " becomes ready at cycle " + std::to_string(s.ready_at)};
        }
    }

    // The board cannot tell which bit the loop tests, so every ready flag
    // that is clear is explained, the likeliest first.
    std::string reason;
    for (Oscillator o : kExplainOrder) {
        const Osc& s = osc(o);
        if (s.state != State::Off) continue;
        const unsigned k = index(o);
        const std::string flag = bit(2 * k + 1) + " (" + osc_name(o) + "RDY)";
        const std::string why =
            "the " + osc_name(o) +
            (s.ever_enabled ? " was disabled at cycle " + std::to_string(s.disabled_at.value_or(0)) + " (OSCENCMD " +
                                  bit(2 * k + 1) + ")"
                            : " was never enabled (OSCENCMD " + bit(2 * k) + ")");
        if (reason.empty()) {
            reason = "waiting for CMU STATUS " + flag + ", but " + why;
        } else {
            reason += "; nor will " + flag + " rise: " + why;
        }
    }
    if (reason.empty()) reason = "CMU STATUS does not change by itself: every oscillator is enabled and ready";
    return {Wake::Never, reason};
}

}  // namespace sim
