// The FP extension's system registers (Armv7-M B3.2.21 to B3.2.23, and the
// Cortex-M4 TRM, DDI 0439, 7.3 "FPU programmers model"), at 0xE000EF34:
// FPCCR, FPCAR and FPDSCR, views onto the exception model's FP control state
// like the SCB's registers, and the two read-only feature registers.  CPACR,
// which grants the access, is the SCB's.
#pragma once

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/exceptions.hpp"

namespace sim {

class Fpu final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000EF34, kSize = 0x14;
    static constexpr std::uint32_t kFpccr = 0x00, kFpcar = 0x04, kFpdscr = 0x08, kMvfr0 = 0x0C, kMvfr1 = 0x10;

    // The Cortex-M4F's (DDI 0439, 7.3; the fields as Armv7-M defines them):
    // MVFR0 sixteen 64-bit registers, single precision only, divide, square
    // root, no short vectors, all rounding modes; MVFR1 flush-to-zero,
    // default NaN, half-precision conversion, fused multiply-add.
    static constexpr std::uint32_t kMvfr0M4f = 0x10110021, kMvfr1M4f = 0x11000011;

    Fpu(Diagnostics& diagnostics, Exceptions& exceptions);

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

    // The registers and the State, for a checkpoint of the board; FPCCR and
    // the rest are the exception model's.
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
    std::uint32_t value_of(const RegisterInfo& reg) const;
    void write_fpccr(std::uint32_t value, Cycles now);

    Exceptions& exc_;
    // What the block keeps besides its registers, copied whole by a checkpoint.
    struct State {
        bool warned_aspen = false;
    };
    State st_;

  public:
    struct Saved {
        RegisterState registers;
        State state;
    };
};

inline Fpu::Saved Fpu::save() const { return {save_registers(), st_}; }

inline void Fpu::restore(const Saved& s) {
    restore_registers(s.registers);
    st_ = s.state;
}

}  // namespace sim
