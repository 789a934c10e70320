#include "sim/chip/cmu.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr std::array kLfxoctrlFields{Cmu::kLfxoctrlTimeout};
constexpr std::array kHfbusclken0Fields{Cmu::kHfbusclken0Gpio};
constexpr std::array kHfperclken0Fields{Cmu::kHfperclken0Usart0};
// The clock enables list only the clocks of the modelled blocks: their other
// bits are stored like the rest.
constexpr std::array kRegisters{
    RegisterInfo{"LFXOCTRL", Cmu::kLfxoctrl, kWord, Cmu::kLfxoctrlReset, true, kLfxoctrlFields},
    RegisterInfo{"OSCENCMD", Cmu::kOscencmd, kWord, 0, true, Cmu::kOscencmdFields},
    RegisterInfo{"HFCLKSEL", Cmu::kHfclksel, kWord, 0},
    RegisterInfo{"LFACLKSEL", Cmu::kLfaclksel, kWord, 0},
    RegisterInfo{"LFECLKSEL", Cmu::kLfeclksel, kWord, 0},
    RegisterInfo{"STATUS", Cmu::kStatus, kWord, 0x3, true, Cmu::kStatusFields},
    RegisterInfo{"HFBUSCLKEN0", Cmu::kHfbusclken0, kWord, 0, true, kHfbusclken0Fields},
    RegisterInfo{"HFPERCLKEN0", Cmu::kHfperclken0, kWord, 0, true, kHfperclken0Fields},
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
    // Virtual time does not restart with the chip; the rest does.
    const Cycles now = st_.now;
    st_ = State{};
    st_.now = now;
    // The core runs from the HFRCO out of reset.
    Osc& hfrco = osc(Oscillator::Hfrco);
    hfrco.state = OscState::Ready;
    hfrco.ever_enabled = true;
}

std::uint32_t Cmu::lfxo_timeout_cycles(std::uint32_t lfxoctrl) {
    static constexpr std::array<std::uint32_t, 8> kCycles{2, 256, 1024, 2048, 4096, 8192, 16384, 32768};
    return kCycles[kLfxoctrlTimeout.get(lfxoctrl)];
}

Cycles Cmu::startup(Oscillator o) const {
    if (o != Oscillator::Lfxo) return kQuickStartup;
    const std::uint64_t crystal = lfxo_timeout_cycles(stored(*find(kLfxoctrl)));
    const auto core_hz = static_cast<std::uint64_t>(kHfrcoHz), lfxo_hz = static_cast<std::uint64_t>(kLfxoHz);
    return (crystal * core_hz + lfxo_hz - 1) / lfxo_hz;
}

bool Cmu::oscillator_enabled(Oscillator o) const { return osc(o).state != OscState::Off; }
bool Cmu::oscillator_ready(Oscillator o) const { return osc(o).state == OscState::Ready; }

std::uint32_t Cmu::status() const {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < kOscillatorCount; ++k) {
        const auto o = static_cast<Oscillator>(k);
        if (st_.osc[k].state != OscState::Off) v |= enabled_field(o);
        if (st_.osc[k].state == OscState::Ready) v |= ready_field(o);
    }
    return v;
}

void Cmu::advance(Cycles now) {
    if (now < st_.now) return;
    for (Osc& o : st_.osc)
        if (o.state == OscState::Starting && o.ready_at <= now) o.state = OscState::Ready;
    st_.now = now;
}

std::optional<Cycles> Cmu::next_event() const {
    std::optional<Cycles> next;
    for (const Osc& o : st_.osc)
        if (o.state == OscState::Starting && (!next || o.ready_at < *next)) next = o.ready_at;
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
        default:  // STATUS is read-only by its fields, and never gets here
            Peripheral::on_write(reg, value, now);
    }
}

void Cmu::command(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kKnown = fields_mask(kOscencmdFields);
    if ((value & ~kKnown) != 0) warn(now, "OSCENCMD bits " + hex(value & ~kKnown) + " are not modelled: ignored");

    for (unsigned k = 0; k < kOscillatorCount; ++k) {
        const auto o = static_cast<Oscillator>(k);
        const bool enable = enable_field(o).in(value);
        bool disable = disable_field(o).in(value);
        if (enable && disable) {
            warn(now, "OSCENCMD enables and disables the " + osc_name(o) + " at once (" + bit(enable_field(o).shift) +
                          " and " + bit(disable_field(o).shift) + "): the disable wins");
        }
        if (disable && o == Oscillator::Hfrco) {
            // The HFRCO clocks the core here; switching it off would stop the
            // simulation rather than show what the firmware did wrong.
            warn(now, "OSCENCMD bit 1 disables the HFRCO, which drives HFCLK: ignored, it keeps running");
            disable = false;
            if (enable) continue;
        }
        Osc& s = st_.osc[k];
        if (disable) {
            s.state = OscState::Off;
            s.disabled_at = now;
        } else if (enable && s.state == OscState::Off) {
            s.ever_enabled = true;
            s.state = OscState::Starting;
            s.ready_at = now + startup(o);
            // A zero start-up is ready at once, not at the next advance.
            if (s.ready_at <= now) s.state = OscState::Ready;
        }
    }
}

Outlook Cmu::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || reg->offset != kStatus) return Peripheral::outlook(offset);

    for (Oscillator o : kExplainOrder) {
        const Osc& s = osc(o);
        if (s.state == OscState::Starting) {
            return {Wake::Time, "the " + osc_name(o) + " becomes ready at cycle " + std::to_string(s.ready_at)};
        }
    }

    // The board cannot tell which bit the loop tests, so every ready flag
    // that is clear is explained, the likeliest first.
    std::string reason;
    for (Oscillator o : kExplainOrder) {
        const Osc& s = osc(o);
        if (s.state != OscState::Off) continue;
        const std::string flag = bit(ready_field(o).shift) + " (" + ready_field(o).name + ")";
        const std::string why =
            "the " + osc_name(o) +
            (s.ever_enabled ? " was disabled at cycle " + std::to_string(s.disabled_at.value_or(0)) + " (OSCENCMD " +
                                  bit(disable_field(o).shift) + ")"
                            : " was never enabled (OSCENCMD " + bit(enable_field(o).shift) + ")");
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
