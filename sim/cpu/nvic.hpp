// The Nested Vectored Interrupt Controller's registers (Armv7-M B3.4), at
// 0xE000E100: set-enable, clear-enable, set-pending, clear-pending, active
// and priority, for this chip's device interrupts.  A view onto the
// exception model, like the SCB.  ISER0..1 and so on cover interrupts 0..63;
// bits and bytes for interrupts the chip does not have read as 0, and writing
// them is reported.  STIR is not modelled.
#pragma once

#include <string>
#include <vector>

#include "sim/mmio/peripheral.hpp"
#include "sim/cpu/exceptions.hpp"

namespace sim {

class Nvic final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000E100, kSize = 0xC00;
    static constexpr std::uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIabr = 0x200,
                                   kIpr = 0x300;
    static constexpr unsigned kWords = 2, kIprWords = 16;  // up to 64 interrupts

    Nvic(Diagnostics& diagnostics, Exceptions& exceptions);

    std::span<const RegisterInfo> registers() const override;

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    std::string unknown_offset(std::uint32_t offset, bool write) const override;
    std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const override;

  private:
    std::uint32_t value_of(const RegisterInfo& reg) const;
    // The bits of a 32-interrupt word that the chip has.
    std::uint32_t present(unsigned word) const;
    unsigned ipr_words() const;

    Exceptions& exc_;
    std::vector<RegisterInfo> table_;
    std::vector<std::string> names_;
};

}  // namespace sim
