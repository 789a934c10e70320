// Start-up shared by the test images: a vector table with a weak handler
// per exception, .data copied and .bss cleared, then main.  Unlike the demo,
// these images keep state in RAM variables, so they need both.
#include <cstdint>

extern "C" {
extern std::uint32_t __stack_top[], __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];

int main();
[[noreturn]] void Reset_Handler();
// Not [[noreturn]]: the weak handlers alias it and must carry its attributes.
void Default_Handler() noexcept;

// An image defines the handlers it needs; the rest end in Default_Handler.
#define WEAK_HANDLER(name) void name() noexcept __attribute__((weak, alias("Default_Handler")))
WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(IRQ3_Handler);
WEAK_HANDLER(IRQ4_Handler);
WEAK_HANDLER(IRQ5_Handler);
WEAK_HANDLER(IRQ6_Handler);
WEAK_HANDLER(IRQ7_Handler);
WEAK_HANDLER(USART0_RX_Handler);
WEAK_HANDLER(USART0_TX_Handler);
#undef WEAK_HANDLER
}

namespace {
using Handler = void (*)();

struct VectorTable {
    std::uint32_t* initial_sp;
    Handler reset, nmi, hard_fault, mem_manage, bus_fault, usage_fault;
    Handler reserved_7_10[4];
    Handler svcall, debug_monitor, reserved_13, pendsv, systick;
    Handler irq[51];
};
static_assert(sizeof(VectorTable) == 67 * 4);

constexpr Handler D = Default_Handler;
}  // namespace

extern "C" [[gnu::section(".vectors"), gnu::used]] constinit const VectorTable __vectors = {
    __stack_top,
    Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler,
    {nullptr, nullptr, nullptr, nullptr},
    SVC_Handler, DebugMon_Handler, nullptr, PendSV_Handler, SysTick_Handler,
    {D, D, D, IRQ3_Handler, IRQ4_Handler, IRQ5_Handler, IRQ6_Handler, IRQ7_Handler, D, D,  // 0..9
     D, D, USART0_RX_Handler, USART0_TX_Handler, D, D, D, D, D, D,                       // 10..19
     D, D, D, D, D, D, D, D, D, D,                                                       // 20..29
     D, D, D, D, D, D, D, D, D, D,                                                       // 30..39
     D, D, D, D, D, D, D, D, D, D,                                                       // 40..49
     D},                                                                                 // 50
};

extern "C" {

void Reset_Handler() {
    for (std::uint32_t *src = __data_load, *dst = __data_start; dst < __data_end;) *dst++ = *src++;
    for (std::uint32_t* p = __bss_start; p < __bss_end;) *p++ = 0;
    main();
    for (;;) {
    }
}

void Default_Handler() noexcept {
    for (;;) {
        __asm__ volatile("");
    }
}

}  // extern "C"
