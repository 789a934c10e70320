// The Cortex-M4 system registers the test images touch (Armv7-M B3.2 to
// B3.4, C1.6, C1.8; the Cortex-M4 TRM, DDI 0439, 7.3), in the style of the
// firmware's own register header.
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

inline constexpr Reg32 SCB_CCR{0xE000ED14};
inline constexpr std::uint32_t SCB_CCR_UNALIGN_TRP = 1u << 3, SCB_CCR_DIV_0_TRP = 1u << 4;

inline constexpr Reg32 SCB_CFSR{0xE000ED28};
inline constexpr Reg32 SCB_HFSR{0xE000ED2C};

// CP10 and CP11 in bits 23..20: 0b11 each for full access.
inline constexpr Reg32 SCB_CPACR{0xE000ED88};
inline constexpr std::uint32_t SCB_CPACR_FULL = 0xFu << 20;

// ---- FPU ----------------------------------------------------------------------------
inline constexpr Reg32 FPU_FPCCR{0xE000EF34};
inline constexpr std::uint32_t FPU_FPCCR_ASPEN = 1u << 31, FPU_FPCCR_LSPEN = 1u << 30, FPU_FPCCR_LSPACT = 1u << 0;
inline constexpr Reg32 FPU_FPCAR{0xE000EF38};
inline constexpr Reg32 FPU_FPDSCR{0xE000EF3C};
inline constexpr Reg32 FPU_MVFR0{0xE000EF40};
inline constexpr Reg32 FPU_MVFR1{0xE000EF44};

// ---- DWT's cycle counter, switched on by DEMCR.TRCENA ------------------------------------
inline constexpr Reg32 DCB_DEMCR{0xE000EDFC};
inline constexpr std::uint32_t DCB_DEMCR_TRCENA = 1u << 24;
inline constexpr Reg32 DWT_CTRL{0xE0001000};
inline constexpr std::uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
inline constexpr Reg32 DWT_CYCCNT{0xE0001004};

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
inline std::uint32_t control() {
    std::uint32_t v;
    __asm__ volatile("mrs %0, control" : "=r"(v));
    return v;
}

inline void irq_enable(unsigned irq) { nvic_word(kNvicIser, irq).write(nvic_bit(irq)); }
inline void irq_pend(unsigned irq) { nvic_word(kNvicIspr, irq).write(nvic_bit(irq)); }
inline bool irq_pending(unsigned irq) { return (nvic_word(kNvicIspr, irq).read() & nvic_bit(irq)) != 0; }
inline bool irq_active(unsigned irq) { return (nvic_word(kNvicIabr, irq).read() & nvic_bit(irq)) != 0; }

}  // namespace cm4
