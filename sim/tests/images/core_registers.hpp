// The Cortex-M4 system registers the test images touch (Armv7-M B3.2 to
// B3.4), in the style of the firmware's own register header.
#pragma once

#include <cstdint>

#include "../../../firmware/registers.hpp"

namespace cm4 {

using efr32::Reg32;
using efr32::Reg8;

// ---- NVIC: one bit per device interrupt, 32 to a word ------------------------
inline constexpr std::uintptr_t kNvicIser = 0xE000E100, kNvicIcer = 0xE000E180, kNvicIspr = 0xE000E200,
                                 kNvicIcpr = 0xE000E280, kNvicIabr = 0xE000E300, kNvicIpr = 0xE000E400;
constexpr Reg32 nvic_word(std::uintptr_t bank, unsigned irq) { return Reg32{bank + 4 * (irq / 32)}; }
constexpr std::uint32_t nvic_bit(unsigned irq) { return 1u << (irq % 32); }
constexpr Reg8 nvic_priority(unsigned irq) { return Reg8{kNvicIpr + irq}; }

// ---- SCB ------------------------------------------------------------------------
inline constexpr Reg32 SCB_ICSR{0xE000ED04};
inline constexpr std::uint32_t SCB_ICSR_PENDSVSET = 1u << 28;

inline constexpr Reg32 SCB_AIRCR{0xE000ED0C};
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;

inline constexpr Reg32 SCB_SCR{0xE000ED10};
inline constexpr std::uint32_t SCB_SCR_SLEEPONEXIT = 1u << 1;

inline constexpr Reg8 SCB_SHPR_PENDSV{0xE000ED22};
inline constexpr Reg8 SCB_SHPR_SYSTICK{0xE000ED23};
inline constexpr Reg8 SCB_SHPR_SVCALL{0xE000ED1F};

inline constexpr Reg32 SCB_SHCSR{0xE000ED24};
inline constexpr std::uint32_t SCB_SHCSR_USGFAULTENA = 1u << 18;

inline constexpr Reg32 SCB_CFSR{0xE000ED28};
inline constexpr Reg32 SCB_HFSR{0xE000ED2C};

// ---- SysTick ----------------------------------------------------------------------
inline constexpr Reg32 SYST_CSR{0xE000E010};
inline constexpr std::uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_TICKINT = 1u << 1, SYST_CSR_CLKSOURCE = 1u << 2;
inline constexpr Reg32 SYST_RVR{0xE000E014};
inline constexpr Reg32 SYST_CVR{0xE000E018};

// ---- instructions without a C++ spelling ---------------------------------------------
inline void barrier() { __asm__ volatile("dsb\n\tisb" ::: "memory"); }  // a pend takes effect after this
inline void wfi() { __asm__ volatile("wfi" ::: "memory"); }
inline void enable_irqs() { __asm__ volatile("cpsie i" ::: "memory"); }
inline void disable_irqs() { __asm__ volatile("cpsid i" ::: "memory"); }
inline void set_basepri(std::uint32_t v) { __asm__ volatile("msr basepri, %0" ::"r"(v) : "memory"); }

inline void irq_enable(unsigned irq) { nvic_word(kNvicIser, irq).write(nvic_bit(irq)); }
inline void irq_pend(unsigned irq) { nvic_word(kNvicIspr, irq).write(nvic_bit(irq)); }
inline bool irq_pending(unsigned irq) { return (nvic_word(kNvicIspr, irq).read() & nvic_bit(irq)) != 0; }
inline bool irq_active(unsigned irq) { return (nvic_word(kNvicIabr, irq).read() & nvic_bit(irq)) != 0; }

}  // namespace cm4
