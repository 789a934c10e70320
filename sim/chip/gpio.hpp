// The GPIO block, as far as the board needs it: the modes of port A pins 0..7
// (MODEL), which decide whether the USART's TX reaches PA0 and its RX hears
// PA1.  Other GPIO registers read back what was written.
//
// The smallest model on the framework's pattern, to copy for a new one: the
// register table with its fields and reset values (gpio.cpp), the model's
// state (here only the registers the framework keeps), and what is derived
// from it recomputed after a checkpoint is restored (restored()).
#pragma once

#include <array>

#include "sim/chip/blocks.hpp"
#include "sim/chip/cmu.hpp"

namespace sim {

class Gpio final : public ChipPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0x4000A000;
    static constexpr std::uint32_t kPaModel = 0x004;
    static constexpr unsigned kModelPins = 8;  // MODEL holds pins 0..7, four bits each

    static constexpr unsigned kDisabled = 0, kInput = 1, kInputPull = 2, kInputPullFilter = 3, kPushPull = 4,
                              kPushPullAlt = 5;

    Gpio(Diagnostics& diagnostics, const Cmu& cmu);

    // The last configuration of a port A pin (0..7; std::out_of_range
    // otherwise).  The GPIO clock gates register access, not the pins, so
    // these answer whether or not the clock runs.
    unsigned mode(unsigned pin) const;
    bool is_push_pull(unsigned pin) const;
    bool is_input(unsigned pin) const;
    // "disabled (mode 0)", "push-pull (mode 4)", ...
    std::string describe(unsigned pin) const;
    static std::string describe_mode(unsigned mode);

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The whole model, for a checkpoint: its registers are all its state.
    using Saved = RegisterState;
    Saved save() const { return save_registers(); }
    void restore(const Saved& s) { restore_registers(s); }

  protected:
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    void restored() override { decode_modes(); }
    bool clocked() const override { return cmu_.gpio_clock(); }
    std::string clock_hint() const override { return " (CMU HFBUSCLKEN0 bit 3 is clear)"; }

  private:
    void decode_modes();

    const Cmu& cmu_;
    // MODEL decoded, as the USART asks at every access: derived from the
    // registers, so recomputed after a restore rather than saved.
    std::array<std::uint8_t, kModelPins> modes_{};
};

}  // namespace sim
