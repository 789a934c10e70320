// The few Cortex-M4 system registers the template uses, at the addresses the
// Armv7-M Architecture Reference Manual (DDI 0403E) gives them: SysTick
// (B3.3.2), the NVIC (B3.4.3) and the SCB's CPACR (B3.2.20).  The chip's own
// peripherals are in the firmware's registers.hpp.
#pragma once

#include <cstdint>

namespace cm4 {

struct Reg32 {
    std::uintptr_t address;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a register is an address
    volatile std::uint32_t& ref() const { return *reinterpret_cast<volatile std::uint32_t*>(address); }
    std::uint32_t read() const { return ref(); }
    void write(std::uint32_t v) const { ref() = v; }
};

inline constexpr Reg32 SYST_CSR{0xE000E010}, SYST_RVR{0xE000E014}, SYST_CVR{0xE000E018};
inline constexpr std::uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_TICKINT = 1u << 1, SYST_CSR_CLKSOURCE = 1u << 2;

// One bit per device interrupt, 32 to a word.
inline constexpr std::uintptr_t kNvicIser = 0xE000E100, kNvicIspr = 0xE000E200;
constexpr Reg32 nvic_word(std::uintptr_t bank, unsigned irq) { return Reg32{bank + 4 * (irq / 32)}; }
constexpr std::uint32_t nvic_bit(unsigned irq) { return 1u << (irq % 32); }

// CP10 and CP11 (the FPU) in bits 23..20: 0b11 each for full access.
inline constexpr Reg32 SCB_CPACR{0xE000ED88};
inline constexpr std::uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

inline void wfi() { __asm__ volatile("wfi" ::: "memory"); }
// What a write to CPACR or the NVIC changes holds from the next instruction on.
inline void barrier() { __asm__ volatile("dsb\n\tisb" ::: "memory"); }

}  // namespace cm4
