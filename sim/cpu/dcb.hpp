// The Debug Control Block (Armv7-M C1.6), at 0xE000EDF0: DHCSR, DCRSR, DCRDR
// and DEMCR.  Of these the firmware uses DEMCR's TRCENA (bit 24), which
// switches on the DWT (dwt.hpp) and ITM; that is modelled.  The halting
// debug registers belong to a debugger, which here is gdb through the
// simulator's own server: they are storage only, reported once, and so are
// DEMCR's vector catch and debug monitor bits.
#pragma once

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/dwt.hpp"

namespace sim {

class Dcb final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000EDF0, kSize = 0x10;
    static constexpr std::uint32_t kDhcsr = 0x0, kDcrsr = 0x4, kDcrdr = 0x8, kDemcr = 0xC;
    static constexpr std::uint32_t kDemcrTrcena = 1u << 24;
    // VC_CORERESET to VC_HARDERR (bits 0, 4..10), MON_EN to MON_REQ (16..19), TRCENA.
    static constexpr std::uint32_t kDemcrBits = 0x010F07F1;

    Dcb(Diagnostics& diagnostics, Dwt& dwt);

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The registers and what has been reported, for a checkpoint of the board.
    struct Saved {
        RegisterState registers;
        bool warned_demcr;
    };
    Saved save() const { return {save_registers(), warned_demcr_}; }
    void restore(const Saved& s) {
        restore_registers(s.registers);
        warned_demcr_ = s.warned_demcr;
    }

  protected:
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;

  private:
    Dwt& dwt_;
    bool warned_demcr_ = false;
};

}  // namespace sim
