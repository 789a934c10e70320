// The FP context through exceptions, the same code on every board: the FPU's
// reset values, NOCP with CP10 and CP11 off, CONTROL.FPCA and a new context
// from FPDSCR, the lazy, the immediate and no FP stacking with a handler that
// uses the FPU or not, nesting with and without a context in the outer
// handler, tail-chaining, ASPEN clear, a new context after an MSR that
// clears FPCA, an unaligned VSTR that makes a context before it faults, and
// the traps the architecture prescribes whatever the FPU does: DIV_0_TRP
// (taken and escalated) and an unaligned LDRD.  Every line states what was observed; the expected lines
// come from the Armv7-M rules, and the test compares boards.
//
// Each FP instruction is written out in assembly, so that none runs where a
// check does not expect it: the first one in a handler is where the lazy
// save happens.  Device interrupts 3 and 4 and PendSV are used, as in the
// other peer checks.  A write to an FPU register is followed by DSB and ISB,
// as the architecture asks before the instructions after it rely on it.
//
// Where QEMU does not follow the Armv7-M manual the lines leave it out, and
// the simulator is held to the manual by its own tests instead
// (sim/cpu/tests/fp_context_test.cpp): QEMU 7.2 sets FPCCR bit 10, which is
// Armv8-M's UFRDY and reserved in Armv7-M, so FPCCR is shown without it.
#include <cstdint>

#include "../core_registers.hpp"
#include "handlers.hpp"
#include "port.hpp"

namespace {

using checks::ipsr;
using checks::show;
using checks::yes_no;

constexpr std::uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kFour = 0x40800000;
constexpr std::uint32_t kPaint = 0xA5A5A5A5;

std::uint32_t s0() {
    std::uint32_t v;
    __asm__ volatile("vmov %0, s0" : "=r"(v));
    return v;
}
void set_s0(std::uint32_t v) { __asm__ volatile("vmov s0, %0" ::"r"(v) : "memory"); }
std::uint32_t fpscr() {
    std::uint32_t v;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    return v;
}

enum class Mode : std::uint32_t { Plain, UseFp, Nest, NestFp, TailChain };
volatile Mode mode;

// What a handler saw: EXC_RETURN, FPCCR and FPCAR at entry, the frame and
// its S0 slot before and after the handler's own FP instruction.
struct Seen {
    std::uint32_t lr, fpccr, fpccr_after, fpcar, frame, slot, slot_after, s0;
};
volatile Seen svc_seen, irq3_seen, irq4_seen, pendsv_seen;

struct FaultSeen {
    std::uint32_t cfsr, hfsr, ipsr, pc, lr;
};
volatile FaultSeen fault_seen;

// FPCCR as Armv7-M has it (see above).
std::uint32_t fpccr() { return cm4::FPU_FPCCR.read() & ~(1u << 10); }

void look(volatile Seen& seen, const std::uint32_t* frame, std::uint32_t lr) {
    seen.lr = lr;
    seen.frame = reinterpret_cast<std::uintptr_t>(frame);
    seen.fpccr = fpccr();
    seen.fpcar = cm4::FPU_FPCAR.read();
    seen.slot = frame[8];
}
void use_fp(volatile Seen& seen, const std::uint32_t* frame, std::uint32_t value) {
    set_s0(value);
    seen.fpccr_after = fpccr();
    seen.slot_after = frame[8];
}

}  // namespace

extern "C" {
extern const std::uint16_t nocp_site[], div_site_1[], div_site_2[], ldrd_site[], vstr_site[], vldm_site[];

void svc_body(const std::uint32_t* frame, std::uint32_t lr) {
    look(svc_seen, frame, lr);
    if (mode == Mode::UseFp) use_fp(svc_seen, frame, kTwo);
}
FRAME_ENTRY(SVC_Handler, svc_body)

void irq3_body(const std::uint32_t* frame, std::uint32_t lr) {
    look(irq3_seen, frame, lr);
    if (mode == Mode::NestFp) set_s0(kTwo);
    if (mode == Mode::Nest || mode == Mode::NestFp) {
        cm4::irq_pend(4);  // higher: runs at once
        cm4::barrier();
    }
    if (mode == Mode::NestFp) irq3_seen.s0 = s0();
    if (mode == Mode::TailChain) {
        cm4::SCB_ICSR.write(cm4::SCB_ICSR_PENDSVSET);  // lower: waits for the return
        cm4::barrier();
    }
}
FRAME_ENTRY(IRQ3_Handler, irq3_body)

void irq4_body(const std::uint32_t* frame, std::uint32_t lr) {
    look(irq4_seen, frame, lr);
    use_fp(irq4_seen, frame, kThree);
}
FRAME_ENTRY(IRQ4_Handler, irq4_body)

void pendsv_body(const std::uint32_t* frame, std::uint32_t lr) {
    look(pendsv_seen, frame, lr);
    use_fp(pendsv_seen, frame, kFour);
}
FRAME_ENTRY(PendSV_Handler, pendsv_body)

// Both fault handlers step over the faulting instruction, 16 or 32 bits.
void fault_body(const std::uint32_t* frame, std::uint32_t lr) {
    fault_seen.lr = lr;
    fault_seen.cfsr = cm4::SCB_CFSR.read();
    fault_seen.hfsr = cm4::SCB_HFSR.read();
    fault_seen.ipsr = ipsr();
    fault_seen.pc = frame[6];
    cm4::SCB_CFSR.write(fault_seen.cfsr);
    cm4::SCB_HFSR.write(fault_seen.hfsr);
    const std::uint16_t first = *reinterpret_cast<const std::uint16_t*>(frame[6]);
    const_cast<std::uint32_t*>(frame)[6] = frame[6] + (first >= 0xE800 ? 4 : 2);
}
FRAME_ENTRY(HardFault_Handler, fault_body)
FRAME_ENTRY(UsageFault_Handler, fault_body)

}  // extern "C"

namespace {

// SVC with the 0x70 bytes below SP painted, so that the handler can tell
// which FP words were stored.
void painted_svc() {
    __asm__ volatile(
        "mov r0, sp\n\t"
        "sub r1, r0, #0x70\n\t"
        "movw r2, #0xA5A5\n\t"
        "movt r2, #0xA5A5\n"
        "1:\n\t"
        "str r2, [r1], #4\n\t"
        "cmp r1, r0\n\t"
        "bne 1b\n\t"
        "svc #1\n\t" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
}

void check_reset_values() {
    port::put("fpu:");
    show(" cpacr ", cm4::SCB_CPACR.read());
    show(" fpccr ", fpccr());
    show(" fpdscr ", cm4::FPU_FPDSCR.read());
    show(" mvfr0 ", cm4::FPU_MVFR0.read());
    show(" mvfr1 ", cm4::FPU_MVFR1.read());
    show(" control ", cm4::control());
    port::put_line();
}

void check_nocp() {
    __asm__ volatile(
        ".global nocp_site\n"
        "nocp_site:\n\t"
        "vmov.f32 s0, #1.0\n\t" ::: "memory");
    port::put("nocp:");
    show(" cfsr ", fault_seen.cfsr);
    show(" hfsr ", fault_seen.hfsr);
    show(" ipsr ", fault_seen.ipsr);
    yes_no(" pc at vmov ", fault_seen.pc == reinterpret_cast<std::uintptr_t>(nocp_site));
    port::put_line();
    cm4::SCB_CPACR.write(cm4::SCB_CPACR_FULL);
    cm4::barrier();
}

// An FP instruction with no active context makes one: FPCA set, FPSCR's
// modes from FPDSCR.
void check_new_context() {
    cm4::FPU_FPDSCR.write(0x00C00000);  // RMode: towards zero
    cm4::barrier();
    const std::uint32_t before = cm4::control();
    set_s0(kOne);
    const std::uint32_t after = cm4::control();
    port::put("context:");
    show(" control ", before);
    show(" then ", after);
    show(" fpscr ", fpscr());
    port::put_line();
    cm4::FPU_FPDSCR.write(0);
    cm4::barrier();
}

void check_stacking(const char* label, std::uint32_t control, bool handler_fp) {
    cm4::FPU_FPCCR.write(control);
    cm4::barrier();
    mode = handler_fp ? Mode::UseFp : Mode::Plain;
    set_s0(kOne);
    painted_svc();
    const std::uint32_t after = s0();
    port::put(label);
    show(" lr ", svc_seen.lr);
    show(" fpccr ", svc_seen.fpccr);
    if (handler_fp) show(" then ", svc_seen.fpccr_after);
    yes_no(" fpcar at s0 ", svc_seen.fpcar == svc_seen.frame + 0x20);
    show(" slot ", svc_seen.slot);
    if (handler_fp) show(" then ", svc_seen.slot_after);
    show(" after ", fpccr());
    show(" s0 ", after);
    port::put_line();
    cm4::FPU_FPCCR.write(cm4::FPU_FPCCR_ASPEN | cm4::FPU_FPCCR_LSPEN);
    cm4::barrier();
}

// ASPEN clear: FP instructions leave FPCA alone, but a context that is
// active is still stacked and comes back.
void check_no_aspen(const char* label, std::uint32_t control) {
    set_s0(kOne);  // FPCA set while ASPEN still is
    cm4::FPU_FPCCR.write(control);
    cm4::barrier();
    mode = Mode::UseFp;
    painted_svc();
    const std::uint32_t after = s0();
    port::put(label);
    show(" lr ", svc_seen.lr);
    show(" s0 ", after);
    show(" control ", cm4::control());
    port::put_line();
    cm4::FPU_FPCCR.write(cm4::FPU_FPCCR_ASPEN | cm4::FPU_FPCCR_LSPEN);
    cm4::barrier();
}

// No context: the basic frame, and the handler's FP state stays.
void check_no_context() {
    __asm__ volatile(
        "movs r0, #0\n\t"
        "msr control, r0\n\t"
        "isb\n\t" ::: "r0", "memory");
    mode = Mode::UseFp;
    painted_svc();
    port::put("none:");
    show(" lr ", svc_seen.lr);
    show(" control ", cm4::control());
    show(" s0 ", s0());
    port::put_line();
}

// An MSR that clears FPCA ends the context: the next FP instruction makes a
// new one, FPSCR's modes from FPDSCR, though FP instructions ran just before.
void check_msr_new_context() {
    cm4::FPU_FPDSCR.write(0x00C00000);  // RMode: towards zero
    cm4::barrier();
    std::uint32_t before = 0, after = 0;
    __asm__ volatile(
        "movs r0, #0\n\t"
        "vmov s1, r0\n\t"
        "vmsr fpscr, r0\n\t"
        "msr control, r0\n\t"
        "isb\n\t"
        "mrs %0, control\n\t"
        "vmov s1, r0\n\t"
        "vmrs %1, fpscr\n\t"
        : "=&r"(before), "=&r"(after)::"r0", "memory");
    port::put("msr new context:");
    show(" control ", before);
    show(" then ", cm4::control());
    show(" fpscr ", after);
    port::put_line();
    cm4::FPU_FPDSCR.write(0);
    cm4::barrier();
}

// An FP load or store checks the FPU before its access: with no context
// active, the context it makes (FPCA, FPSCR's modes from FPDSCR) is there
// when its unaligned address faults, and the fault stacks the extended
// frame.  With FPDSCR 0 and with modes in it.
void check_unaligned_fp(const char* label, std::uint32_t fpdscr, bool multiple) {
    static volatile std::uint32_t words[4];
    cm4::FPU_FPDSCR.write(fpdscr);
    __asm__ volatile(
        "movs r0, #0\n\t"
        "vmsr fpscr, r0\n\t"
        "msr control, r0\n\t"
        "isb\n\t" ::: "r0", "memory");
    const std::uintptr_t odd = reinterpret_cast<std::uintptr_t>(&words[0]) + 2;
    if (multiple) {
        __asm__ volatile(
            "mov r0, %0\n\t"
            ".global vldm_site\n"
            "vldm_site:\n\t"
            "vldmia r0, {s0-s1}\n\t" ::"r"(odd)
            : "r0", "memory");
    } else {
        __asm__ volatile(
            "mov r0, %0\n\t"
            ".global vstr_site\n"
            "vstr_site:\n\t"
            "vstr s0, [r0]\n\t" ::"r"(odd)
            : "r0", "memory");
    }
    port::put(label);
    show(" cfsr ", fault_seen.cfsr);
    show(" lr ", fault_seen.lr);
    yes_no(" pc at it ", fault_seen.pc == reinterpret_cast<std::uintptr_t>(multiple ? vldm_site : vstr_site));
    show(" control ", cm4::control());
    show(" fpscr ", fpscr());
    port::put_line();
    cm4::FPU_FPDSCR.write(0);
    cm4::barrier();
}

// VCVT from fixed point to floating point rounds to nearest whatever
// FPSCR.RMode says (here towards zero): -0x12345679 / 16 lies between two
// floats 2 apart, 0.4375 from the nearer, CB91A2B4.  And an MSR that sets
// FPCA by hand makes the context active: the next FP instruction leaves
// FPSCR alone.
void check_fixed_point() {
    std::uint32_t result = 0, after = 0, by_hand = 0;
    __asm__ volatile(
        "movw r0, #0xA987\n\t"
        "movt r0, #0xEDCB\n\t"
        "vmov s1, r0\n\t"
        "movs r0, #0\n\t"
        "movt r0, #0x00C0\n\t"
        "vmsr fpscr, r0\n\t"
        "vcvt.f32.s32 s1, s1, #4\n\t"
        "vmov %0, s1\n\t"
        "vmrs %1, fpscr\n\t"
        "movs r0, #0\n\t"
        "msr control, r0\n\t"
        "isb\n\t"
        "movs r0, #4\n\t"
        "msr control, r0\n\t"
        "isb\n\t"
        "vmov s2, r0\n\t"
        "vmrs %2, fpscr\n\t"
        : "=&r"(result), "=&r"(after), "=&r"(by_hand)::"r0", "memory");
    port::put("vcvt fixed:");
    show(" ", result);
    show(" fpscr ", after);
    show(" fpca by hand, fpscr ", by_hand);
    port::put_line();
}

void check_nested(const char* label, Mode m) {
    mode = m;
    set_s0(kOne);
    cm4::irq_pend(3);
    cm4::barrier();
    const std::uint32_t after = s0();
    port::put(label);
    show(" lr3 ", irq3_seen.lr);
    show(" lr4 ", irq4_seen.lr);
    if (m == Mode::NestFp) show(" s0 in 3 after 4 ", irq3_seen.s0);
    show(" s0 ", after);
    port::put_line();
}

void check_tail_chain() {
    mode = Mode::TailChain;
    cm4::SCB_SHPR_PENDSV.write(0xE0);
    set_s0(kOne);
    cm4::irq_pend(3);
    cm4::barrier();
    const std::uint32_t after = s0();
    port::put("tail-chain:");
    show(" lr ", pendsv_seen.lr);
    yes_no(" same frame ", pendsv_seen.frame == irq3_seen.frame);
    show(" s0 ", after);
    port::put_line();
}

void check_fault(const char* label, const std::uint16_t* site) {
    port::put(label);
    show(" cfsr ", fault_seen.cfsr);
    show(" hfsr ", fault_seen.hfsr);
    show(" ipsr ", fault_seen.ipsr);
    yes_no(" pc at it ", fault_seen.pc == reinterpret_cast<std::uintptr_t>(site));
    port::put_line();
}

void check_traps() {
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() | cm4::SCB_CCR_DIV_0_TRP);
    __asm__ volatile(
        "movs r0, #7\n\t"
        "movs r1, #0\n\t"
        ".global div_site_1\n"
        "div_site_1:\n\t"
        "sdiv r2, r0, r1\n\t" ::: "r0", "r1", "r2", "memory");
    check_fault("div0:", div_site_1);
    cm4::SCB_SHCSR.write(0);  // UsageFault off: it escalates
    cm4::barrier();
    __asm__ volatile(
        "movs r0, #7\n\t"
        "movs r1, #0\n\t"
        ".global div_site_2\n"
        "div_site_2:\n\t"
        "udiv r2, r0, r1\n\t" ::: "r0", "r1", "r2", "memory");
    check_fault("div0 escalated:", div_site_2);
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);
    cm4::SCB_CCR.write(cm4::SCB_CCR.read() & ~cm4::SCB_CCR_DIV_0_TRP);
    cm4::barrier();

    static volatile std::uint32_t words[4];
    const std::uintptr_t odd = reinterpret_cast<std::uintptr_t>(&words[0]) + 2;
    __asm__ volatile(
        "mov r0, %0\n\t"
        ".global ldrd_site\n"
        "ldrd_site:\n\t"
        "ldrd r2, r3, [r0]\n\t" ::"r"(odd)
        : "r0", "r2", "r3", "memory");
    check_fault("ldrd:", ldrd_site);
}

}  // namespace

int main() {
    port::setup();
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);
    cm4::nvic_priority(3).write(0x80);
    cm4::nvic_priority(4).write(0x40);
    cm4::irq_enable(3);
    cm4::irq_enable(4);
    check_reset_values();
    check_nocp();
    check_new_context();
    check_stacking("lazy:", cm4::FPU_FPCCR_ASPEN | cm4::FPU_FPCCR_LSPEN, true);
    check_stacking("lazy unused:", cm4::FPU_FPCCR_ASPEN | cm4::FPU_FPCCR_LSPEN, false);
    check_stacking("eager:", cm4::FPU_FPCCR_ASPEN, true);
    check_no_aspen("no aspen lazy:", cm4::FPU_FPCCR_LSPEN);
    check_no_aspen("no aspen eager:", 0);
    check_nested("nested:", Mode::Nest);
    check_nested("nested fp:", Mode::NestFp);
    check_tail_chain();
    check_no_context();
    check_msr_new_context();
    check_fixed_point();
    check_traps();
    check_unaligned_fp("vstr:", 0, false);
    check_unaligned_fp("vldm, fpdscr RZ:", 0x00C00000, true);
    port::put("done");
    port::put_line();
    port::finish();
}
