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

#include "sim/mmio/peripheral.hpp"

namespace sim {

class Dwt final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE0001000, kSize = 0x1000;
    static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004, kCpicnt = 0x008, kExccnt = 0x00C,
                                   kSleepcnt = 0x010, kLsucnt = 0x014, kFoldcnt = 0x018, kPcsr = 0x01C,
                                   kComp0 = 0x020;  // COMPn, MASKn, FUNCTIONn at 0x020 + 16 n, n = 0..3
    static constexpr std::uint32_t kCtrlCyccntena = 1u << 0;
    // NUMCOMP (bits 31..28) = 4 comparators; NOTRCPKT, NOEXTTRIG, NOCYCCNT and
    // NOPRFCNT clear: the Cortex-M4's reset value (0x40000000).
    static constexpr std::uint32_t kCtrlReset = 0x40000000, kCtrlReadOnly = 0xFF000000;

    explicit Dwt(Diagnostics& diagnostics);

    // DEMCR.TRCENA, as the debug block sets it: without it the unit does nothing.
    void set_trace_enabled(bool enabled, Cycles now);
    // CYCCNT at `now`, without a bus access.
    std::uint32_t cycle_count(Cycles now) const;

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The whole unit, for a checkpoint of the board: every member below.
    struct Saved {
        RegisterState registers;
        bool trace_enabled;
        std::uint32_t count;
        Cycles since;
        bool warned_trace, warned_ctrl;
    };
    Saved save() const { return {save_registers(), trace_enabled_, count_, since_, warned_trace_, warned_ctrl_}; }
    void restore(const Saved& s) {
        restore_registers(s.registers);
        trace_enabled_ = s.trace_enabled;
        count_ = s.count;
        since_ = s.since;
        warned_trace_ = s.warned_trace;
        warned_ctrl_ = s.warned_ctrl;
    }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    // CTRL is kept in the register table.
    std::uint32_t ctrl() const { return stored(*find(kCtrl)); }
    bool counting() const { return trace_enabled_ && (ctrl() & kCtrlCyccntena) != 0; }
    // Takes the count up to `now`, before what decides counting changes.
    void settle(Cycles now);
    void write_ctrl(std::uint32_t value, Cycles now);

    bool trace_enabled_ = false;
    std::uint32_t count_ = 0;  // CYCCNT at cycle since_
    Cycles since_ = 0;
    bool warned_trace_ = false, warned_ctrl_ = false;
};

}  // namespace sim
