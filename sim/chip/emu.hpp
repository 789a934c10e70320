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

    explicit Emu(Diagnostics& diagnostics);

    // The value last written to a known register, without a bus access.
    std::uint32_t value(std::uint32_t offset) const;

    std::span<const RegisterInfo> registers() const override;
};

}  // namespace sim
