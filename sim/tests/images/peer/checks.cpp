// Architecture-level checks of the exception model, the same code on every
// board: SVC, preemption, priority order, BASEPRI, PendSV tail-chaining, a
// software-pended device interrupt, the fault status of an escalated and
// of a handled usage fault and of a branch to an even address (INVSTATE),
// and a STREX that an exception since its LDREX makes fail.  Every line states what was observed; the
// expected lines come from the Armv7-M rules and the test compares boards.
//
// Device interrupts 3..7 are used: both boards have them, and nothing on
// either drives their request lines.  Priorities differ in their top three
// bits, the fewest an Armv7-M core may implement.  A pend is only certain to
// be taken after DSB and ISB.
#include <cstdint>

#include "../core_registers.hpp"
#include "handlers.hpp"
#include "port.hpp"

namespace {

using checks::ipsr;
using checks::show;
using checks::yes_no;

// ---- what the handlers saw --------------------------------------------------
volatile char events[32];
volatile std::uint32_t n_events;
void note(char c) {
    if (n_events < sizeof events) events[n_events] = c;
    n_events = n_events + 1;
}
void show_events() {
    char s[2] = {0, 0};
    for (std::uint32_t i = 0; i < n_events; ++i) {
        s[0] = events[i];
        port::put(s);
    }
    n_events = 0;
}

enum class Mode : std::uint32_t { Preempt, Plain, TailChain, Ispr };

constexpr std::uint32_t kUfsrInvstate = 1u << 17;  // CFSR bit 17 (Armv7-M B3.2.15)
volatile Mode mode;

struct Seen {
    std::uint32_t frame[8];
    std::uint32_t lr, sp, ipsr, cfsr, hfsr, extra;
};
volatile Seen svc_seen, irq4_seen, pendsv_seen, fault_seen;

void copy_frame(volatile Seen& seen, const std::uint32_t* frame, std::uint32_t lr) {
    for (unsigned i = 0; i < 8; ++i) seen.frame[i] = frame[i];
    seen.lr = lr;
    seen.sp = reinterpret_cast<std::uintptr_t>(frame);
    seen.ipsr = ipsr();
}

}  // namespace

extern "C" {
extern const std::uint16_t svc_return[], fault_site_1[], fault_site_2[], even_target[];

// ---- handlers (entered through FRAME_ENTRY) ------------------------------------
void svc_body(const std::uint32_t* frame, std::uint32_t lr) {
    copy_frame(svc_seen, frame, lr);
    // The SVC immediate is in the instruction before the return address.
    svc_seen.extra = reinterpret_cast<const std::uint16_t*>(frame[6])[-1] & 0xFFu;
}
FRAME_ENTRY(SVC_Handler, svc_body)

void irq4_body(const std::uint32_t* frame, std::uint32_t lr) {
    if (mode == Mode::TailChain) {
        copy_frame(irq4_seen, frame, lr);
        cm4::SCB_ICSR.write(cm4::SCB_ICSR_PENDSVSET);
        cm4::barrier();  // PendSV is lower: it must not run yet
    }
    note('4');
}
FRAME_ENTRY(IRQ4_Handler, irq4_body)

void pendsv_body(const std::uint32_t* frame, std::uint32_t lr) {
    copy_frame(pendsv_seen, frame, lr);
    note('P');
}
FRAME_ENTRY(PendSV_Handler, pendsv_body)

// Both fault handlers step over the 16-bit UDF and clear what they saw; an
// INVSTATE goes back to its target with the Thumb bit set.
void fault_body(const std::uint32_t* frame, std::uint32_t lr) {
    copy_frame(fault_seen, frame, lr);
    fault_seen.cfsr = cm4::SCB_CFSR.read();
    fault_seen.hfsr = cm4::SCB_HFSR.read();
    cm4::SCB_CFSR.write(fault_seen.cfsr);
    cm4::SCB_HFSR.write(fault_seen.hfsr);
    if ((fault_seen.cfsr & kUfsrInvstate) != 0) {
        const_cast<std::uint32_t*>(frame)[7] = frame[7] | (1u << 24);
    } else {
        const_cast<std::uint32_t*>(frame)[6] = frame[6] + 2;
    }
}
FRAME_ENTRY(HardFault_Handler, fault_body)
FRAME_ENTRY(UsageFault_Handler, fault_body)

void IRQ3_Handler() {
    note('[');
    if (mode == Mode::Preempt) {
        cm4::irq_pend(4);  // higher: runs at once, inside this handler
        cm4::irq_pend(5);  // the same level: waits for this one to return
        cm4::barrier();
    }
    note(']');
}
void IRQ5_Handler() { note('5'); }
void IRQ6_Handler() {
    if (mode == Mode::Ispr) {
        fault_seen.extra = cm4::irq_active(6) ? 1 : 0;
        fault_seen.ipsr = cm4::SCB_ICSR.read() & 0x1FFu;
    }
    note('6');
}
void IRQ7_Handler() { note('7'); }

}  // extern "C"

namespace {

void check_svc() {
    __asm__ volatile(
        "movs r0, #1\n\t"
        "movs r1, #2\n\t"
        "movs r2, #3\n\t"
        "movs r3, #4\n\t"
        "svc #0x2A\n"
        ".global svc_return\n"
        "svc_return:\n\t" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    port::put("svc:");
    show(" imm ", svc_seen.extra);
    show(" ipsr ", svc_seen.ipsr);
    show(" lr ", svc_seen.lr);
    show(" r0 ", svc_seen.frame[0]);
    show(" r1 ", svc_seen.frame[1]);
    show(" r2 ", svc_seen.frame[2]);
    show(" r3 ", svc_seen.frame[3]);
    yes_no(" pc after svc ", svc_seen.frame[6] == reinterpret_cast<std::uintptr_t>(svc_return));
    yes_no(" thumb ", (svc_seen.frame[7] & (1u << 24)) != 0);
    port::put_line();
}

void check_preemption() {
    mode = Mode::Preempt;
    cm4::nvic_priority(3).write(0x80);
    cm4::nvic_priority(4).write(0x20);
    cm4::nvic_priority(5).write(0x80);
    cm4::irq_pend(3);
    cm4::barrier();
    port::put("preempt: ");
    show_events();
    port::put_line();
}

void check_priority_order() {
    mode = Mode::Plain;
    cm4::nvic_priority(5).write(0x40);
    cm4::nvic_priority(6).write(0x40);
    cm4::nvic_priority(7).write(0x20);
    cm4::disable_irqs();
    cm4::irq_pend(6);
    cm4::irq_pend(5);
    cm4::irq_pend(7);
    cm4::barrier();
    port::put("order: ");
    show_events();  // nothing yet: PRIMASK holds them
    port::put("|");
    cm4::enable_irqs();
    cm4::barrier();
    show_events();
    port::put_line();
}

void check_basepri() {
    mode = Mode::Plain;
    cm4::set_basepri(0x40);
    cm4::irq_pend(6);  // 0x40: masked by BASEPRI 0x40
    cm4::barrier();
    port::put("basepri:");
    yes_no(" 6 held ", cm4::irq_pending(6));
    cm4::irq_pend(7);  // 0x20: above the mask
    cm4::barrier();
    port::put(" ");
    show_events();
    cm4::set_basepri(0);
    cm4::barrier();
    show_events();
    port::put_line();
}

void check_tail_chain() {
    mode = Mode::TailChain;
    cm4::SCB_SHPR_PENDSV.write(0xE0);
    cm4::irq_pend(4);
    cm4::barrier();
    port::put("tail-chain: ");
    show_events();
    show(" lr ", pendsv_seen.lr);
    show(" ipsr ", pendsv_seen.ipsr);
    yes_no(" same frame ", pendsv_seen.sp == irq4_seen.sp);
    port::put_line();
}

void check_ispr() {
    mode = Mode::Ispr;
    cm4::nvic_word(cm4::kNvicIcer, 6).write(cm4::nvic_bit(6));
    cm4::irq_pend(6);
    cm4::barrier();
    port::put("ispr:");
    yes_no(" pending while disabled ", cm4::irq_pending(6));
    port::put(" ");
    show_events();
    cm4::irq_enable(6);
    cm4::barrier();
    show_events();
    yes_no(" active in handler ", fault_seen.extra == 1);
    show(" vectactive ", fault_seen.ipsr);
    yes_no(" pending after ", cm4::irq_pending(6));
    port::put_line();
}

void check_fault(const char* label, const std::uint16_t* site) {
    port::put(label);
    show(" cfsr ", fault_seen.cfsr);
    show(" hfsr ", fault_seen.hfsr);
    show(" ipsr ", fault_seen.ipsr);
    yes_no(" pc at udf ", fault_seen.frame[6] == reinterpret_cast<std::uintptr_t>(site));
    show(" cleared ", cm4::SCB_CFSR.read() | cm4::SCB_HFSR.read());
    port::put_line();
}

void check_faults() {
    // UsageFault disabled: the undefined instruction escalates.
    __asm__ volatile(
        ".global fault_site_1\n"
        "fault_site_1:\n\t"
        "udf #1\n\t" ::: "memory");
    check_fault("escalated:", fault_site_1);
    cm4::SCB_SHCSR.write(cm4::SCB_SHCSR_USGFAULTENA);
    cm4::barrier();
    __asm__ volatile(
        ".global fault_site_2\n"
        "fault_site_2:\n\t"
        "udf #2\n\t" ::: "memory");
    check_fault("usagefault:", fault_site_2);
}

// BX to an address with bit 0 clear: the Thumb bit goes, and the target's
// first instruction is an INVSTATE usage fault with the target stacked.
void check_invstate() {
    __asm__ volatile(
        "adr r0, even_target\n\t"
        "bx r0\n\t"
        ".balign 4\n"
        ".global even_target\n"
        "even_target:\n\t"
        "nop\n\t" ::: "r0", "memory");
    port::put("invstate:");
    show(" cfsr ", fault_seen.cfsr);
    show(" hfsr ", fault_seen.hfsr);
    show(" ipsr ", fault_seen.ipsr);
    yes_no(" pc at target ", fault_seen.frame[6] == reinterpret_cast<std::uintptr_t>(even_target));
    yes_no(" thumb ", (fault_seen.frame[7] & (1u << 24)) != 0);
    port::put_line();
}

// Exception entry clears the local monitor: a STREX after an SVC taken since
// its LDREX fails (1) and stores nothing; without one it succeeds (0).
void check_exclusive() {
    static volatile std::uint32_t word;
    word = 5;
    std::uint32_t plain = 0, after_svc = 0;
    __asm__ volatile(
        "ldrex r1, [%2]\n\t"
        "adds r1, #1\n\t"
        "strex %0, r1, [%2]\n\t"
        "ldrex r1, [%2]\n\t"
        "adds r1, #1\n\t"
        "svc #7\n\t"
        "strex %1, r1, [%2]\n\t"
        : "=&r"(plain), "=&r"(after_svc)
        : "r"(&word)
        : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    port::put("exclusive:");
    show(" plain ", plain);
    show(" after svc ", after_svc);
    show(" word ", word);
    port::put_line();
}

}  // namespace

int main() {
    port::setup();
    for (unsigned irq = 3; irq <= 7; ++irq) cm4::irq_enable(irq);
    check_svc();
    check_preemption();
    check_priority_order();
    check_basepri();
    check_tail_chain();
    check_ispr();
    check_faults();
    check_invstate();
    check_exclusive();
    port::put("done");
    port::put_line();
    port::finish();
}
