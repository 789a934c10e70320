// The energy management unit.  The firmware configures the power path and the
// DC-DC converter once at start-up; nothing else on the simulated board
// depends on those settings, so the registers are storage that the board and
// the tests can look at afterwards.
#pragma once

#include "sim/chip/blocks.hpp"

namespace sim {

class Emu final : public ChipPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0x400E3000;
    static constexpr std::uint32_t kPwrcfg = 0x038, kPwrctrl = 0x03C, kDcdcctrl = 0x040, kDcdcmiscctrl = 0x04C,
                                   kDcdcclimctrl = 0x054;
    static constexpr Field kDcdcctrlDcdcmode{"DCDCMODE", 0, 2};
    static constexpr unsigned kDcdcOff = 3;

    explicit Emu(Diagnostics& diagnostics);

    // The value last written to a known register, without a bus access.
    std::uint32_t value(std::uint32_t offset) const;
    // DCDCCTRL.DCDCMODE as last written: 3 (off) after reset.
    unsigned dcdc_mode() const { return kDcdcctrlDcdcmode.get(value(kDcdcctrl)); }

    std::span<const RegisterInfo> registers() const override;

    // The whole model, for a checkpoint: its registers are all its state.
    using Saved = RegisterState;
    Saved save() const { return save_registers(); }
    void restore(const Saved& s) { restore_registers(s); }
};

}  // namespace sim
