#include "sim/chip/emu.hpp"

#include <array>
#include <stdexcept>

namespace sim {

namespace {
// The DC-DC converter comes out of reset off (DCDCCTRL.DCDCMODE = 3), with
// its miscellaneous and current-limit settings already holding their
// non-zero defaults; a read-modify-write at start-up keeps those bits.
// DCDCCTRL's DCDCMODE: 0 bypass, 1 low noise, 2 low power, 3 off (EFR32xG12
// reference manual, EMU_DCDCCTRL; as docs.rs's efm32pg12-pac gives it); the
// rest of the register is stored as written.
constexpr std::array kDcdcctrlFields{Emu::kDcdcctrlDcdcmode};
constexpr std::array kRegisters{
    RegisterInfo{"PWRCFG", Emu::kPwrcfg, kWord, 0},
    RegisterInfo{"PWRCTRL", Emu::kPwrctrl, kWord, 0},
    RegisterInfo{"DCDCCTRL", Emu::kDcdcctrl, kWord, 0x00000033, true, kDcdcctrlFields},
    RegisterInfo{"DCDCMISCCTRL", Emu::kDcdcmiscctrl, kWord, 0x03107706},
    RegisterInfo{"DCDCCLIMCTRL", Emu::kDcdcclimctrl, kWord, 0x00000100},
};
}  // namespace

Emu::Emu(Diagnostics& diagnostics) : ChipPeripheral("EMU", kBase, diagnostics) {}

std::span<const RegisterInfo> Emu::registers() const { return kRegisters; }

std::uint32_t Emu::value(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || reg->offset != offset) throw std::out_of_range("EMU has no register at " + hex(offset));
    return stored(*reg);
}

}  // namespace sim
