// The System Control Block of the Cortex-M4 (Armv7-M B3.2), at 0xE000ED00:
// identification, interrupt control and state, the vector table offset, the
// application interrupt and reset control with its key, sleep and
// configuration control, the system handlers' priorities and state, the
// fault status and address registers, and CPACR, the FPU's access control.
// A view onto the exception model, which holds the state; this block holds
// the register table and the rules of each register.
//
// AIRCR.SYSRESETREQ asks for a reset of the whole chip, which is the board's
// business: it is passed on through on_reset_request().
#pragma once

#include <functional>

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/exceptions.hpp"

namespace sim {

class Scb final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000ED00, kSize = 0x90;
    static constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10,
                                   kCcr = 0x14, kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20, kShcsr = 0x24,
                                   kCfsr = 0x28, kHfsr = 0x2C, kDfsr = 0x30, kMmfar = 0x34, kBfar = 0x38,
                                   kAfsr = 0x3C, kCpacr = 0x88;

    // Cortex-M4 r0p1: implementer Arm, variant 0, architecture 0xF, part
    // 0xC24, revision 1 (Cortex-M4 TRM r0p1, CPUID; Generic User Guide 4.3.2).
    static constexpr std::uint32_t kCpuidM4r0p1 = 0x410FC241;

    // The fields are scs_fields.hpp's (icsr::, aircr:: and the rest).

    Scb(Diagnostics& diagnostics, Exceptions& exceptions);

    // Called with the cycle of the AIRCR write that asked for a system reset.
    void on_reset_request(std::function<void(Cycles)> request) { reset_request_ = std::move(request); }

    void reset() override;
    std::span<const RegisterInfo> registers() const override;

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::string unknown_offset(std::uint32_t offset, bool write) const override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    std::uint32_t value_of(const RegisterInfo& reg) const;
    std::uint32_t icsr() const;
    std::uint32_t shcsr() const;
    void write_icsr(std::uint32_t value, Cycles now);
    void write_aircr(std::uint32_t value, Cycles now);
    void write_vtor(std::uint32_t value, Cycles now);
    void write_scr(std::uint32_t value, Cycles now);
    void write_ccr(std::uint32_t value, Cycles now);
    void write_cpacr(std::uint32_t value, Cycles now);
    void write_shcsr(std::uint32_t value);
    void write_shpr(const RegisterInfo& reg, std::uint32_t value);
    std::uint32_t shpr(const RegisterInfo& reg) const;

    Exceptions& exc_;
    std::function<void(Cycles)> reset_request_;
};

}  // namespace sim
