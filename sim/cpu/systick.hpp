// The SysTick timer (Armv7-M B3.3), at 0xE000E010: a 24-bit down-counter on
// the core clock.  It counts from CVR down to 0, then reloads RVR on the next
// cycle, so one period is RVR + 1 cycles; the step from 1 to 0 sets COUNTFLAG
// and, with TICKINT, pends the SysTick exception.
//
// Counting is worked out from the time of the last change, so the board can
// skip idle time: next_event() is the next step to zero that anything could
// see.  The model has no external reference clock (CALIB.NOREF), so
// CLKSOURCE reads as 1, the core clock.
#pragma once

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/exceptions.hpp"

namespace sim {

class SysTick final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000E010, kSize = 0x10;
    static constexpr std::uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
    static constexpr std::uint32_t kCsrEnable = 1u << 0, kCsrTickint = 1u << 1, kCsrClksource = 1u << 2,
                                   kCsrCountflag = 1u << 16;
    static constexpr std::uint32_t kMax = 0x00FFFFFF;
    // NOREF: no reference clock; SKEW, TENMS 0: no calibration value known.
    static constexpr std::uint32_t kCalibValue = 0xC0000000;

    SysTick(Diagnostics& diagnostics, Exceptions& exceptions);

    // The counter at `now` without a bus access (for tests and the debugger).
    std::uint32_t current(Cycles now) const;

    void reset() override;
    void advance(Cycles now) override;
    std::optional<Cycles> next_event() const override;
    Outlook outlook(std::uint32_t offset) const override;
    std::span<const RegisterInfo> registers() const override;

    // The whole model, for a checkpoint of the board: the registers and
    // every member below but the exception model it pends.
    struct Saved {
        RegisterState registers;
        bool enabled, tickint, countflag;
        std::uint32_t reload, value;
        Cycles at;
        bool warned_clksource;
    };
    Saved save() const {
        return {save_registers(), enabled_, tickint_, countflag_, reload_, value_, at_, warned_clksource_};
    }
    void restore(const Saved& s) {
        restore_registers(s.registers);
        enabled_ = s.enabled;
        tickint_ = s.tickint;
        countflag_ = s.countflag;
        reload_ = s.reload;
        value_ = s.value;
        at_ = s.at;
        warned_clksource_ = s.warned_clksource;
    }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::string unknown_offset(std::uint32_t offset, bool write) const override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    // CSR's ENABLE, TICKINT and CLKSOURCE, without COUNTFLAG.
    std::uint32_t csr_controls() const;
    // The cycle of the next step from 1 to 0, counting from (value_, at_).
    std::optional<Cycles> next_zero() const;

    Exceptions& exc_;
    bool enabled_ = false, tickint_ = false, countflag_ = false;
    std::uint32_t reload_ = 0;
    std::uint32_t value_ = 0;  // the counter at cycle at_
    Cycles at_ = 0;
    bool warned_clksource_ = false;
};

}  // namespace sim
