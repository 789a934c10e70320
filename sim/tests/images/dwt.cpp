// Timing code with DWT's cycle counter: CYCCNT stands still until
// DEMCR.TRCENA and CTRL.CYCCNTENA are both set, then counts the core clock.
// A routine's time is CYCCNT after it less CYCCNT before it, less what the
// same two reads cost around nothing.  Here: a countdown loop, and an SVC
// round trip (entry, a handler of one BX or of one VMOV and one BX, return)
// with no FP context, with an FP context stacked at entry, and with one
// stacked lazily whose handler uses the FPU or not; and an SVC whose handler
// pends PendSV, which tail-chains.  Each is timed twice and the second time
// shown, with the flash's cache warm.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

extern "C" {
// The SVC handler of the start-up's table: nothing but the return.
[[gnu::naked]] void SVC_Handler() { __asm__ volatile("bx lr\n\t"); }

// One that uses the FPU, in a second table (VTOR), 512-byte aligned as a
// table of 67 vectors must be.
[[gnu::naked]] void fp_svc_handler() {
    __asm__ volatile(
        "vmov s0, r3\n\t"
        "bx lr\n\t");
}
// SVC and PendSV of a third table: SVC pends PendSV (r3 to ICSR at r12),
// which waits for its return (the same priority) and is tail-chained.
[[gnu::naked]] void pending_svc_handler() {
    __asm__ volatile(
        "str r3, [r12]\n\t"
        "bx lr\n\t");
}
[[gnu::naked]] void chained_pendsv_handler() { __asm__ volatile("bx lr\n\t"); }
void Default_Handler() noexcept;
}

namespace {

using Handler = void (*)();
struct [[gnu::aligned(512)]] Table {
    Handler vectors[67];
};
constexpr Table make_fp_table() {
    Table t{};
    for (Handler& h : t.vectors) h = Default_Handler;
    t.vectors[11] = fp_svc_handler;  // SVCall
    return t;
}
constinit const Table fp_table = make_fp_table();
constexpr Table make_chain_table() {
    Table t{};
    for (Handler& h : t.vectors) h = Default_Handler;
    t.vectors[11] = pending_svc_handler;     // SVCall
    t.vectors[14] = chained_pendsv_handler;  // PendSV
    return t;
}
constinit const Table chain_table = make_chain_table();
constexpr std::uint32_t kIcsr = 0xE000ED04, kPendsvset = 1u << 28;
constexpr std::uintptr_t kVtor = 0xE000ED08;

// countdown: 3 cycles a turn, 2 for the last (SUBS, then BNE taken or not).
[[gnu::naked, gnu::noinline]] void spin(std::uint32_t) {
    __asm__ volatile(
        "1:\n\t"
        "subs r0, #1\n\t"
        "bne 1b\n\t"
        "bx lr\n\t");
}
[[gnu::naked, gnu::noinline]] void nothing(std::uint32_t) { __asm__ volatile("bx lr\n\t"); }

// Each timing routine exists once (noinline): an inlined copy would be code
// of its own, fetched cold from flash the first time it runs.
[[gnu::noinline]] std::uint32_t time_call(void (*f)(std::uint32_t), std::uint32_t n) {
    std::uint32_t t = 0;
    __asm__ volatile(
        "mov r0, %2\n\t"
        "ldr r1, [%1]\n\t"
        "blx %3\n\t"
        "ldr r2, [%1]\n\t"
        "subs %0, r2, r1\n\t"
        : "=r"(t)
        : "r"(cm4::DWT_CYCCNT.address), "r"(n), "r"(f)
        : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return t;
}

[[gnu::noinline]] std::uint32_t time_svc() {
    std::uint32_t t = 0;
    __asm__ volatile(
        "ldr r1, [%1]\n\t"
        "svc #0\n\t"
        "ldr r2, [%1]\n\t"
        "subs %0, r2, r1\n\t"
        : "=r"(t)
        : "r"(cm4::DWT_CYCCNT.address)
        : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return t;
}

[[gnu::noinline]] std::uint32_t time_chained_svc() {
    std::uint32_t t = 0;
    __asm__ volatile(
        "mov r3, %2\n\t"
        "mov r12, %3\n\t"
        "ldr r1, [%1]\n\t"
        "svc #0\n\t"
        "ldr r2, [%1]\n\t"
        "subs %0, r2, r1\n\t"
        : "=r"(t)
        : "r"(cm4::DWT_CYCCNT.address), "r"(kPendsvset), "r"(kIcsr)
        : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return t;
}

[[gnu::noinline]] std::uint32_t time_nop() {
    std::uint32_t t = 0;
    __asm__ volatile(
        "ldr r1, [%1]\n\t"
        "nop\n\t"
        "ldr r2, [%1]\n\t"
        "subs %0, r2, r1\n\t"
        : "=r"(t)
        : "r"(cm4::DWT_CYCCNT.address)
        : "r1", "r2", "memory", "cc");
    return t;
}

// The second of two runs, less the two reads around a NOP.
std::uint32_t svc_cycles() {
    (void)time_svc();
    (void)time_nop();
    const std::uint32_t svc = time_svc();
    return svc - time_nop();
}

void show(const char* label, std::uint32_t cycles) {
    WriteString(label);
    WriteDec(cycles);
    WriteString(" cycles\r\n");
}

}  // namespace

int main() {
    Terminal_setup();
    WriteString("CYCCNT off: ");
    WriteDec(cm4::DWT_CYCCNT.read());
    NewLine();
    cm4::DCB_DEMCR.write(cm4::DCB_DEMCR.read() | cm4::DCB_DEMCR_TRCENA);
    cm4::DWT_CYCCNT.write(0);
    cm4::DWT_CTRL.write(cm4::DWT_CTRL.read() | cm4::DWT_CTRL_CYCCNTENA);

    constexpr std::uint32_t kCounts[] = {100, 1000};
    for (std::uint32_t n : kCounts) {
        (void)time_call(spin, n);
        (void)time_call(nothing, n);
        WriteString("countdown from ");
        WriteDec(n);
        show(": ", time_call(spin, n) - time_call(nothing, n));
    }
    show("SVC, no FP context: ", svc_cycles());

    cm4::SCB_CPACR.write(cm4::SCB_CPACR_FULL);
    cm4::barrier();
    __asm__ volatile("vmov s0, %0\n\t" ::"r"(0x3F800000u) : "memory");  // the thread's FP context
    cm4::FPU_FPCCR.write(cm4::FPU_FPCCR_ASPEN);
    cm4::barrier();
    show("SVC, FP context stacked at entry: ", svc_cycles());
    cm4::FPU_FPCCR.write(cm4::FPU_FPCCR_ASPEN | cm4::FPU_FPCCR_LSPEN);
    cm4::barrier();
    show("SVC, FP context stacked lazily, handler without FP: ", svc_cycles());
    reinterpret_cast<volatile std::uint32_t*>(kVtor)[0] = reinterpret_cast<std::uintptr_t>(&fp_table);
    cm4::barrier();
    show("SVC, FP context stacked lazily, handler with one VMOV: ", svc_cycles());
    __asm__ volatile(
        "movs r0, #0\n\t"
        "msr control, r0\n\t"  // no FP context
        "isb\n\t" ::: "r0", "memory");
    reinterpret_cast<volatile std::uint32_t*>(kVtor)[0] = reinterpret_cast<std::uintptr_t>(&chain_table);
    cm4::barrier();
    (void)time_chained_svc();
    (void)time_nop();
    const std::uint32_t chained = time_chained_svc();
    show("SVC tail-chained into PendSV: ", chained - time_nop());
    WriteString("done\r\n");
    for (;;) {
    }
}
