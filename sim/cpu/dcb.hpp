// The Debug Control Block (Armv7-M C1.6), at 0xE000EDF0: DHCSR, DCRSR, DCRDR
// and DEMCR.  Of these the firmware uses DEMCR's TRCENA (bit 24), which
// switches on the DWT (dwt.hpp) and ITM; that is modelled.  The halting
// debug registers belong to a debugger, which here is gdb through the
// simulator's own server: they are storage only, reported once, and so are
// DEMCR's vector catch and debug monitor bits.
#pragma once

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/scs_fields.hpp"

namespace sim {

class Dcb final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000EDF0, kSize = 0x10;
    static constexpr std::uint32_t kDhcsr = 0x0, kDcrsr = 0x4, kDcrdr = 0x8, kDemcr = 0xC;
    static constexpr std::uint32_t kDemcrTrcena = demcr::kTrcena.mask();
    // VC_CORERESET to VC_HARDERR, MON_EN to MON_REQ, TRCENA.
    static constexpr std::uint32_t kDemcrBits = mask_of(demcr::kFields);

    Dcb(Diagnostics& diagnostics, Dwt& dwt);

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The registers and the State, for a checkpoint of the board.
    struct Saved;
    Saved save() const;
    void restore(const Saved& s);
    std::any checkpoint() const override { return save(); }
    void restore_checkpoint(const std::any& saved) override { restore(std::any_cast<const Saved&>(saved)); }

  protected:
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;

  private:
    Dwt& dwt_;
    // What the block keeps besides its registers, copied whole by a checkpoint.
    struct State {
        bool warned_demcr = false;
    };
    State st_;

  public:
    struct Saved {
        RegisterState registers;
        State state;
    };
};

inline Dcb::Saved Dcb::save() const { return {save_registers(), st_}; }

inline void Dcb::restore(const Saved& s) {
    restore_registers(s.registers);
    st_ = s.state;
}

}  // namespace sim
