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
#include "sim/cpu/scs_fields.hpp"

namespace sim {

class SysTick final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000E010, kSize = 0x10;
    static constexpr std::uint32_t kCsr = 0x0, kRvr = 0x4, kCvr = 0x8, kCalib = 0xC;
    // The fields are scs_fields.hpp's syst_csr:: and the rest; the masks here.
    static constexpr std::uint32_t kCsrEnable = syst_csr::kEnable.mask(), kCsrTickint = syst_csr::kTickint.mask(),
                                   kCsrClksource = syst_csr::kClksource.mask(),
                                   kCsrCountflag = syst_csr::kCountflag.mask();
    static constexpr std::uint32_t kMax = syst_rvr::kReload.max();
    // NOREF: no reference clock; SKEW, TENMS 0: no calibration value known.
    static constexpr std::uint32_t kCalibValue = syst_calib::kNoref.place(1) | syst_calib::kSkew.place(1);

    SysTick(Diagnostics& diagnostics, Exceptions& exceptions);

    // The counter at `now` without a bus access (for tests and the debugger).
    std::uint32_t current(Cycles now) const;

    void reset() override;
    void advance(Cycles now) override;
    std::optional<Cycles> next_event() const override;
    Outlook outlook(std::uint32_t offset) const override;
    std::span<const RegisterInfo> registers() const override;

    // The whole model, for a checkpoint of the board: the registers and its
    // State, not the exception model it pends.
    struct Saved;
    Saved save() const;
    void restore(const Saved& s);
    std::any checkpoint() const override { return save(); }
    void restore_checkpoint(const std::any& saved) override { restore(std::any_cast<const Saved&>(saved)); }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::string unknown_offset(std::uint32_t offset, bool write) const override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    // CSR's ENABLE, TICKINT and CLKSOURCE, without COUNTFLAG.
    std::uint32_t csr_controls() const;
    // The cycle of the next step from 1 to 0, counting from the state's (value, at).
    std::optional<Cycles> next_zero() const;

    Exceptions& exc_;

    // Everything the model keeps, which a checkpoint copies whole: whatever
    // is added to the model goes in here.  The next step to zero is worked
    // out from it at each look (next_zero()), so nothing is cached.
    struct State {
        bool enabled = false, tickint = false, countflag = false;
        std::uint32_t reload = 0;
        std::uint32_t value = 0;  // the counter at cycle `at`
        Cycles at = 0;
        bool warned_clksource = false;
    };
    State st_;

  public:
    struct Saved {
        RegisterState registers;
        State state;
    };
};

inline SysTick::Saved SysTick::save() const { return {save_registers(), st_}; }

inline void SysTick::restore(const Saved& s) {
    restore_registers(s.registers);
    st_ = s.state;
}

}  // namespace sim
