// The clock management unit: which oscillators run, when they are ready, and
// which peripheral clocks are on.  Other models ask it whether their clock
// runs and at what frequency.
//
// Only the 19 MHz HFRCO is modelled as a clock source.  The other oscillators
// exist as far as the firmware can see them: enable and disable commands, and
// the enabled and ready flags in STATUS, which rise a start-up delay after the
// enable.  Selecting another HFCLK source is reported and has no effect.
//
// The LFXO's ready flag rises after LFXOCTRL's TIMEOUT, counted in cycles of
// the 32.768 kHz crystal, as on the chip: 32768 of them (1 s) after reset.
#pragma once

#include <array>

#include "sim/chip/blocks.hpp"

namespace sim {

// In the order of their OSCENCMD bit pairs and STATUS bit pairs: oscillator k
// is enabled by OSCENCMD bit 2k, disabled by bit 2k+1, and shows in STATUS as
// bit 2k (enabled) and bit 2k+1 (ready).
enum class Oscillator : unsigned { Hfrco, Hfxo, Auxhfrco, Lfrco, Lfxo };
inline constexpr unsigned kOscillatorCount = 5;

class Cmu final : public ChipPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0x400E4000;
    static constexpr std::uint32_t kLfxoctrl = 0x038, kOscencmd = 0x060, kHfclksel = 0x074, kLfaclksel = 0x080,
                                   kLfeclksel = 0x088, kStatus = 0x090, kHfbusclken0 = 0x0B0, kHfperclken0 = 0x0C0;
    // LFXOCTRL after reset: TIMEOUT (bits 26:24) 7, AGC on, GAIN 2.
    static constexpr std::uint32_t kLfxoctrlReset = 0x07009000;
    static constexpr double kLfxoHz = 32'768.0;
    static constexpr std::uint32_t kHfclkselHfrco = 1;
    // The fields, from the register descriptions of the EFR32xG12 reference
    // manual (as docs.rs's efm32pg12-pac gives them, cmu/*.rs); the register
    // table in cmu.cpp lists them per register.  OSCENCMD and STATUS hold a
    // pair per oscillator, in Oscillator's order.
    static constexpr Field kLfxoctrlTimeout{"TIMEOUT", 24, 3};
    static constexpr Field kHfbusclken0Gpio{"GPIO", 3, 1};
    static constexpr Field kHfperclken0Usart0{"USART0", 4, 1};
    static constexpr std::array<Field, std::size_t{2} * kOscillatorCount> kOscencmdFields{{
        {"HFRCOEN", 0, 1, FieldMode::WriteOnly},    {"HFRCODIS", 1, 1, FieldMode::WriteOnly},
        {"HFXOEN", 2, 1, FieldMode::WriteOnly},     {"HFXODIS", 3, 1, FieldMode::WriteOnly},
        {"AUXHFRCOEN", 4, 1, FieldMode::WriteOnly}, {"AUXHFRCODIS", 5, 1, FieldMode::WriteOnly},
        {"LFRCOEN", 6, 1, FieldMode::WriteOnly},    {"LFRCODIS", 7, 1, FieldMode::WriteOnly},
        {"LFXOEN", 8, 1, FieldMode::WriteOnly},     {"LFXODIS", 9, 1, FieldMode::WriteOnly},
    }};
    static constexpr std::array<Field, std::size_t{2} * kOscillatorCount> kStatusFields{{
        {"HFRCOENS", 0, 1, FieldMode::ReadOnly},    {"HFRCORDY", 1, 1, FieldMode::ReadOnly},
        {"HFXOENS", 2, 1, FieldMode::ReadOnly},     {"HFXORDY", 3, 1, FieldMode::ReadOnly},
        {"AUXHFRCOENS", 4, 1, FieldMode::ReadOnly}, {"AUXHFRCORDY", 5, 1, FieldMode::ReadOnly},
        {"LFRCOENS", 6, 1, FieldMode::ReadOnly},    {"LFRCORDY", 7, 1, FieldMode::ReadOnly},
        {"LFXOENS", 8, 1, FieldMode::ReadOnly},     {"LFXORDY", 9, 1, FieldMode::ReadOnly},
    }};
    static const Field& enable_field(Oscillator o) { return kOscencmdFields[std::size_t{2} * static_cast<unsigned>(o)]; }
    static const Field& disable_field(Oscillator o) { return kOscencmdFields[std::size_t{2} * static_cast<unsigned>(o) + 1]; }
    static const Field& enabled_field(Oscillator o) { return kStatusFields[std::size_t{2} * static_cast<unsigned>(o)]; }
    static const Field& ready_field(Oscillator o) { return kStatusFields[std::size_t{2} * static_cast<unsigned>(o) + 1]; }

    // The RC oscillators and the HFXO: long enough that a wait loop on the
    // ready flag runs at least once, short enough not to matter.
    static constexpr Cycles kQuickStartup = 10;

    explicit Cmu(Diagnostics& diagnostics);

    // LFXOCTRL TIMEOUT's crystal cycles, 2 to 32768.
    static std::uint32_t lfxo_timeout_cycles(std::uint32_t lfxoctrl);
    // An enable's start-up in core cycles: for the LFXO the timeout that
    // LFXOCTRL holds now, in whole core cycles (rounded up).
    Cycles startup(Oscillator osc) const;

    // As of the last advance().
    bool oscillator_enabled(Oscillator osc) const;
    bool oscillator_ready(Oscillator osc) const;
    std::uint32_t status() const;  // STATUS without a bus access

    bool usart0_clock() const { return kHfperclken0Usart0.in(stored(*find(kHfperclken0))); }
    bool gpio_clock() const { return kHfbusclken0Gpio.in(stored(*find(kHfbusclken0))); }
    // HFPERCLK runs undivided from the HFRCO, so it is the core clock.
    double hfper_hz() const { return kHfrcoHz; }

    void reset() override;
    void advance(Cycles now) override;
    std::optional<Cycles> next_event() const override;
    Outlook outlook(std::uint32_t offset) const override;
    std::span<const RegisterInfo> registers() const override;

    struct Saved;
    Saved save() const;
    void restore(const Saved& s);
    std::any checkpoint() const override { return save(); }
    void restore_checkpoint(const std::any& saved) override { restore(std::any_cast<const Saved&>(saved)); }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;

  private:
    enum class OscState { Off, Starting, Ready };
    struct Osc {
        OscState state = OscState::Off;
        Cycles ready_at = 0;                 // while Starting
        bool ever_enabled = false;
        std::optional<Cycles> disabled_at;   // the last disable, for the outlook
    };

    void command(std::uint32_t value, Cycles now);
    Osc& osc(Oscillator o) { return st_.osc[static_cast<unsigned>(o)]; }
    const Osc& osc(Oscillator o) const { return st_.osc[static_cast<unsigned>(o)]; }

    // Everything the model keeps besides its registers, which a checkpoint
    // copies whole: whatever is added to the model goes in here.
    struct State {
        std::array<Osc, kOscillatorCount> osc{};
        Cycles now = 0;
    };
    State st_;

  public:
    // The whole model, for a checkpoint of the board.
    struct Saved {
        RegisterState registers;
        State state;
    };
};

inline Cmu::Saved Cmu::save() const { return {save_registers(), st_}; }
inline void Cmu::restore(const Saved& s) {
    st_ = s.state;
    restore_registers(s.registers);
}

}  // namespace sim
