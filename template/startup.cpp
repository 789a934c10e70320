// The start of an image of one's own: the vector table, Reset_Handler and
// Default_Handler.
//
// Every exception and every one of the chip's 51 device interrupts has a
// handler: a weak alias of Default_Handler, so an image that defines one of
// the names (extern "C" void TIMER0_Handler() { ... }) gets that one called
// and the rest end in Default_Handler.  Reset_Handler copies .data, clears
// .bss and turns the FPU on before main is entered: the image is built for
// the FPU, and main's own prologue may already save FP registers.
#include <cstddef>
#include <cstdint>

#include "cortex_m4.hpp"

extern "C" {
// From the linker script.
extern std::uint32_t __stack_top[], __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];

int main();
[[noreturn]] void Reset_Handler();
// Not [[noreturn]]: the weak handlers alias it and must carry its attributes.
void Default_Handler() noexcept;

#define WEAK_HANDLER(name) void name() noexcept __attribute__((weak, alias("Default_Handler")));
WEAK_HANDLER(NMI_Handler)
WEAK_HANDLER(HardFault_Handler)
WEAK_HANDLER(MemManage_Handler)
WEAK_HANDLER(BusFault_Handler)
WEAK_HANDLER(UsageFault_Handler)
WEAK_HANDLER(SVC_Handler)
WEAK_HANDLER(DebugMon_Handler)
WEAK_HANDLER(PendSV_Handler)
WEAK_HANDLER(SysTick_Handler)
#define EFR32_IRQ(number, name, block) WEAK_HANDLER(name##_Handler)
#include "interrupts.def"
#undef EFR32_IRQ
#undef WEAK_HANDLER
}  // extern "C"

namespace {

using Handler = void (*)();

// The interrupt numbers in the order the table lists them: 0, 1, ... 50.
constexpr unsigned kIrqNumbers[] = {
#define EFR32_IRQ(number, name, block) number,
#include "interrupts.def"
#undef EFR32_IRQ
};
constexpr unsigned kIrqs = sizeof kIrqNumbers / sizeof kIrqNumbers[0];
static_assert(kIrqs == 51, "the EFR32MG12P has 51 device interrupts");
constexpr bool in_order() {
    for (unsigned i = 0; i < kIrqs; ++i)
        if (kIrqNumbers[i] != i) return false;
    return true;
}
static_assert(in_order(), "interrupts.def lists the interrupts by number, none left out");

// The Cortex-M4's exception vectors, then the device interrupts.
struct VectorTable {
    std::uint32_t* initial_sp;  // 0
    Handler reset, nmi, hard_fault, mem_manage, bus_fault, usage_fault;  // 1..6
    Handler reserved_7_10[4];
    Handler svcall, debug_monitor, reserved_13, pendsv, systick;  // 11..15
    Handler irq[kIrqs];  // 16..66: device interrupts 0..50
};
static_assert(sizeof(VectorTable) == 67 * 4, "67 words");
static_assert(offsetof(VectorTable, irq) == 16 * 4, "device interrupts start at word 16");

}  // namespace

extern "C" [[gnu::section(".vectors"), gnu::used]] constinit const VectorTable __vectors = {
    __stack_top,
    Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler,
    {nullptr, nullptr, nullptr, nullptr},
    SVC_Handler, DebugMon_Handler, nullptr, PendSV_Handler, SysTick_Handler,
    {
#define EFR32_IRQ(number, name, block) name##_Handler,
#include "interrupts.def"
#undef EFR32_IRQ
    },
};

extern "C" {

void Reset_Handler() {
    for (std::uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
    for (std::uint32_t* p = __bss_start; p < __bss_end;) *p++ = 0;
    cm4::SCB_CPACR.write(cm4::SCB_CPACR.read() | cm4::SCB_CPACR_CP10_CP11_FULL);
    cm4::barrier();
    main();
    for (;;) {
    }
}

void Default_Handler() noexcept {
    // A fault or an interrupt without a handler of its own ends here; the
    // simulator says which exception it was.
    for (;;) {
        __asm__ volatile("");
    }
}

}  // extern "C"
