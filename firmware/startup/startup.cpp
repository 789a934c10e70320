// Vector table, reset and default handlers.
//
// Nothing of the C++ run-time starts here: no RAM is copied or cleared and no
// constructor runs (the linker script fails the link if the image would need
// any of that).  Reset_Handler sets up power and clocks and branches to main.
#include <cstddef>
#include <cstdint>

#include "../registers.hpp"

using namespace efr32;

extern "C" {

// Defined by the linker script: the top of STACK.  Its address is what the
// processor loads into SP; nothing is ever stored "in" it.
extern std::uint32_t __initial_sp[];

[[noreturn]] void Reset_Handler();
[[noreturn]] void Default_Handler();

}  // extern "C"

namespace {

using Handler = void (*)();

// The Cortex-M4 exception vectors followed by the EFR32MG12P's interrupts.
struct VectorTable {
    std::uint32_t* initial_sp;      // 0
    Handler reset;                  // 1
    Handler nmi;                    // 2
    Handler hard_fault;             // 3
    Handler mem_manage;             // 4
    Handler bus_fault;              // 5
    Handler usage_fault;            // 6
    Handler reserved_7_10[4];       // 7..10
    Handler svcall;                 // 11
    Handler debug_monitor;          // 12
    Handler reserved_13;            // 13
    Handler pendsv;                 // 14
    Handler systick;                // 15
    Handler irq[51];                // 16..66: device interrupts 0..50
};

static_assert(sizeof(VectorTable) == 67 * 4, "67 words");
static_assert(offsetof(VectorTable, irq) == 16 * 4, "device interrupts start at word 16");

constexpr Handler D = Default_Handler;

}  // namespace

// Device interrupt 50 has no handler: its word stays 0.
extern "C" [[gnu::section("RESET"), gnu::used]] constinit const VectorTable __Vectors = {
    __initial_sp,
    Reset_Handler,
    D, D, D, D, D,
    {nullptr, nullptr, nullptr, nullptr},
    D, D,
    nullptr,
    D, D,
    {D, D, D, D, D, D, D, D, D, D,   // 0..9
     D, D, D, D, D, D, D, D, D, D,   // 10..19
     D, D, D, D, D, D, D, D, D, D,   // 20..29
     D, D, D, D, D, D, D, D, D, D,   // 30..39
     D, D, D, D, D, D, D, D, D, D,   // 40..49
     nullptr},                       // 50
};

extern "C" {

void Reset_Handler() {
    // 1-5: power.  DVDD from the DC-DC converter, the highest
    //      bypass current limit, bypass mode, then the regulator from DVDD.
    EMU_PWRCFG.write(EMU_PWRCFG_PWRCFG_DCDCTODVDD);
    EMU_DCDCMISCCTRL.set_bits(EMU_DCDCMISCCTRL_BYPLIMSEL_MAX);
    EMU_DCDCCLIMCTRL.set_bits(EMU_DCDCCLIMCTRL_BYPLIMEN);
    EMU_DCDCCTRL.write(EMU_DCDCCTRL_DCDCMODE_BYPASS);
    EMU_PWRCTRL.write(EMU_PWRCTRL_REGPWRSEL_DVDD);
    // 6-7: oscillators.  AUXHFRCO and LFXO on, LFRCO off; wait (for ever, if
    //      need be) until the LFXO is ready.
    CMU_OSCENCMD.write(CMU_OSCENCMD_AUXHFRCOEN | CMU_OSCENCMD_LFRCODIS | CMU_OSCENCMD_LFXOEN);
    while ((CMU_STATUS.read() & CMU_STATUS_LFXORDY) == 0) {
    }
    // 8-11: HFCLK from the HFRCO at its reset 19 MHz, the low-energy bus clock
    //       on, LFA and LFE from the LFXO.
    CMU_HFCLKSEL.write(CMU_HFCLKSEL_HF_HFRCO);
    CMU_HFBUSCLKEN0.set_bits(CMU_HFBUSCLKEN0_LE);
    CMU_LFACLKSEL.write(CMU_LFACLKSEL_LFA_LFXO);
    CMU_LFECLKSEL.write(CMU_LFECLKSEL_LFE_LFXO);
    // 12: main is entered by a branch, not a call: it never returns and C++
    //     does not allow main to be called.
    __asm__ volatile("b main");
    __builtin_unreachable();
}

void Default_Handler() {
    // Every fault and stray interrupt ends here until the next reset.
    for (;;) {
        __asm__ volatile("");
    }
}

}  // extern "C"
