// The Data Watchpoint and Trace unit (Armv7-M C1.8), at 0xE0001000, as far
// as its cycle counter: CYCCNT counts the core clock while CTRL.CYCCNTENA and
// DEMCR.TRCENA (the debug block's, dcb.hpp) are both set, and wraps at 2^32.
// It counts every cycle of the 19 MHz clock, asleep in WFI too (its clock is
// the core's free-running one, which EM1 keeps), and it is what code timing
// a routine on this core reads.
//
// The rest of the unit (the profiling counters, PCSR, the comparators) is in
// the register table as storage only: using it is reported once.  Like the
// other debug blocks it is reset with the chip here; on the chip only a
// power-on reset clears it.
#pragma once

#include "sim/cpu/scs_fields.hpp"
#include "sim/mmio/peripheral.hpp"

namespace sim {

class Dwt final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE0001000, kSize = 0x1000;
    static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004, kCpicnt = 0x008, kExccnt = 0x00C,
                                   kSleepcnt = 0x010, kLsucnt = 0x014, kFoldcnt = 0x018, kPcsr = 0x01C,
                                   kComp0 = 0x020;  // COMPn, MASKn, FUNCTIONn at 0x020 + 16 n, n = 0..3
    static constexpr std::uint32_t kCtrlCyccntena = dwt_ctrl::kCyccntena.mask();
    // NUMCOMP = 4 comparators; NOTRCPKT, NOEXTTRIG, NOCYCCNT and NOPRFCNT
    // clear: the Cortex-M4's reset value (0x40000000).
    static constexpr std::uint32_t kCtrlReset = dwt_ctrl::kNumcomp.place(4);

    explicit Dwt(Diagnostics& diagnostics);

    // DEMCR.TRCENA, as the debug block sets it: without it the unit does nothing.
    void set_trace_enabled(bool enabled, Cycles now);
    // CYCCNT at `now`, without a bus access.
    std::uint32_t cycle_count(Cycles now) const;

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The whole unit, for a checkpoint of the board: the registers and its State.
    struct Saved;
    Saved save() const;
    void restore(const Saved& s);
    std::any checkpoint() const override { return save(); }
    void restore_checkpoint(const std::any& saved) override { restore(std::any_cast<const Saved&>(saved)); }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    // CTRL is kept in the register table.
    std::uint32_t ctrl() const { return stored(*find(kCtrl)); }
    bool counting() const { return st_.trace_enabled && dwt_ctrl::kCyccntena.in(ctrl()); }
    // Takes the count up to `now`, before what decides counting changes.
    void settle(Cycles now);
    void write_ctrl(std::uint32_t value, Cycles now);

    // Everything the unit keeps besides its registers, which a checkpoint
    // copies whole: whatever is added to the unit goes in here.
    struct State {
        bool trace_enabled = false;
        std::uint32_t count = 0;  // CYCCNT at cycle `since`
        Cycles since = 0;
        bool warned_trace = false, warned_ctrl = false;
    };
    State st_;

  public:
    struct Saved {
        RegisterState registers;
        State state;
    };
};

inline Dwt::Saved Dwt::save() const { return {save_registers(), st_}; }

inline void Dwt::restore(const Saved& s) {
    restore_registers(s.registers);
    st_ = s.state;
}

}  // namespace sim
