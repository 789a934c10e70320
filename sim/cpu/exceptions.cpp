#include "sim/cpu/exceptions.hpp"

#include <algorithm>
#include <array>

#include "sim/cpu/timing.hpp"

namespace sim {

namespace {

constexpr std::uint32_t kFrameBytes = 0x20, kFpFrameBytes = 0x68;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnThreadMsp = 0xFFFFFFF9,
                        kExcReturnThreadPsp = 0xFFFFFFFD;
// EXC_RETURN bit 4 clear: the frame is the extended one, with FP state.
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;
// The xPSR bits a return restores from the frame (B1.5.8, PopStack): APSR
// N-Q and GE, EPSR ICI/IT and T, IPSR; not the alignment marker.
constexpr std::uint32_t kRestoredPsr = mask_of(xpsr::kFields) & ~xpsr::kAlign.mask();
// On entry APSR keeps its flags; IT/ICI are cleared and T comes from the vector.
constexpr std::uint32_t kApsr = xpsr::kNzcvq.mask() | xpsr::kGe.mask();

// Where each configurable fault's enable bit lives, for the messages.
const char* enable_bit(unsigned n) {
    switch (n) {
        case kExcMemManage: return "SHCSR.MEMFAULTENA";
        case kExcBusFault: return "SHCSR.BUSFAULTENA";
        case kExcUsageFault: return "SHCSR.USGFAULTENA";
        default: return "its enable bit";
    }
}

}  // namespace

FaultWords describe(FaultCause c) {
    switch (c) {
        case FaultCause::InstructionAccess: return {kExcMemManage, "memory management fault", "instruction fetch from an execute-never address"};
        case FaultCause::DataAccess: return {kExcMemManage, "memory management fault", "data access violation"};
        case FaultCause::InstructionBus: return {kExcBusFault, "bus fault", "instruction fetch from an address with no memory"};
        case FaultCause::PreciseDataBus: return {kExcBusFault, "bus fault", "data access to an address with no memory"};
        case FaultCause::ImpreciseDataBus: return {kExcBusFault, "bus fault", "buffered store to an address with no memory"};
        case FaultCause::Undefined: return {kExcUsageFault, "usage fault", "undefined instruction"};
        case FaultCause::InvalidState: return {kExcUsageFault, "usage fault", "execution with the Thumb bit clear"};
        case FaultCause::InvalidPc: return {kExcUsageFault, "usage fault", "invalid EXC_RETURN"};
        case FaultCause::NoCoprocessor: return {kExcUsageFault, "usage fault", "instruction for a coprocessor that is off or not there"};
        case FaultCause::Unaligned: return {kExcUsageFault, "usage fault", "unaligned access"};
        case FaultCause::DivideByZero: return {kExcUsageFault, "usage fault", "division by zero"};
        case FaultCause::Breakpoint: return {kExcHardFault, "debug event", "BKPT instruction with no debugger"};
    }
    return {kExcHardFault, "fault", "?"};
}

std::string exception_name(unsigned n, std::span<const DeviceInterrupt> device) {
    switch (n) {
        case kExcReset: return "Reset";
        case kExcNmi: return "NMI";
        case kExcHardFault: return "HardFault";
        case kExcMemManage: return "MemManage";
        case kExcBusFault: return "BusFault";
        case kExcUsageFault: return "UsageFault";
        case kExcSvcall: return "SVCall";
        case kExcDebugMonitor: return "DebugMonitor";
        case kExcPendsv: return "PendSV";
        case kExcSystick: return "SysTick";
        default: break;
    }
    if (n < kExcFirstIrq) return "exception " + std::to_string(n);
    std::string name = "IRQ " + std::to_string(n - kExcFirstIrq);
    const unsigned irq = n - kExcFirstIrq;
    if (irq < device.size() && device[irq].block[0] != '\0') name += std::string(" (") + device[irq].name + ")";
    return name;
}

// NOLINTNEXTLINE(bugprone-throw-keyword-missing): Config is the model's, not a C++ exception's
Exceptions::Exceptions(Diagnostics& diagnostics, Config config) : diag_(diagnostics), config_(config) {
    config_.priority_bits = std::clamp(config_.priority_bits, 3u, 8u);
    st_.vectors.resize(count());
    st_.lines.assign(config_.irqs, false);
    // The SCB's reset sets VTOR, CCR, SCR and PRIGROUP from its register
    // table, the FPU block's FPCCR; until then CCR and FPCCR have the
    // Cortex-M4's reset values, STKALIGN set and lazy preservation on.
    st_.ccr = kCcrStkalign;
    st_.fp.fpccr = kFpccrReset;
    reset();
}

void Exceptions::reset() {
    std::fill(st_.vectors.begin(), st_.vectors.end(), Vector{});
    for (unsigned n : {kExcNmi, kExcHardFault, kExcSvcall, kExcPendsv, kExcSystick}) st_.vectors[n].enabled = true;
    recount_irqs();
    best_.reset();
    std::fill(st_.lines.begin(), st_.lines.end(), false);
    st_.status = {};
    st_.event = false;
    st_.current = 0;
    st_.lockup.reset();
}

void Exceptions::recount_irqs() {
    enabled_irqs_ = static_cast<unsigned>(
        std::count_if(st_.vectors.begin() + kExcFirstIrq, st_.vectors.end(), [](const Vector& v) { return v.enabled; }));
}

bool Exceptions::exists(unsigned n) const {
    if (n >= count() || n < kExcNmi) return false;
    return !(n >= 7 && n <= 10) && n != 13;
}

std::uint8_t Exceptions::priority_mask() const {
    return static_cast<std::uint8_t>(0xFFu << (8 - config_.priority_bits));
}

bool Exceptions::stkalign() const { return (st_.ccr & kCcrStkalign) != 0; }

std::string Exceptions::name(std::uint32_t address) const { return namer_ ? namer_(address) : hex(address, 8); }

// ---- per exception ----------------------------------------------------------

bool Exceptions::pending(unsigned n) const { return exists(n) && st_.vectors[n].pending; }

void Exceptions::set_pending(unsigned n) {
    if (!exists(n)) return;
    if (st_.vectors[n].pending) return;
    if ((st_.scr & kScrSevonpend) != 0) st_.event = true;
    st_.vectors[n].pending = true;
    best_.reset();
}

void Exceptions::clear_pending(unsigned n) {
    if (!exists(n)) return;
    if (n >= kExcFirstIrq && st_.lines[n - kExcFirstIrq] && !st_.vectors[n].active) return;
    st_.vectors[n].pending = false;
    best_.reset();
}

bool Exceptions::active(unsigned n) const { return exists(n) && st_.vectors[n].active; }

void Exceptions::set_active(unsigned n, bool a) {
    if (exists(n)) st_.vectors[n].active = a;
}

bool Exceptions::enabled(unsigned n) const { return exists(n) && st_.vectors[n].enabled; }

void Exceptions::set_enabled(unsigned n, bool e) {
    if (!exists(n)) return;
    if (n < kExcFirstIrq && n != kExcMemManage && n != kExcBusFault && n != kExcUsageFault) return;
    if (n >= kExcFirstIrq && st_.vectors[n].enabled != e) enabled_irqs_ = e ? enabled_irqs_ + 1 : enabled_irqs_ - 1;
    st_.vectors[n].enabled = e;
    best_.reset();
}

std::uint8_t Exceptions::priority_field(unsigned n) const {
    if (!exists(n) || n <= kExcHardFault) return 0;
    return st_.vectors[n].priority;
}

void Exceptions::set_priority_field(unsigned n, std::uint8_t value) {
    if (!exists(n) || n <= kExcHardFault) return;
    st_.vectors[n].priority = static_cast<std::uint8_t>(value & priority_mask());
    best_.reset();
}

int Exceptions::priority(unsigned n) const {
    switch (n) {
        case kExcReset: return -3;
        case kExcNmi: return -2;
        case kExcHardFault: return -1;
        default: return priority_field(n);
    }
}

void Exceptions::set_line(unsigned irq, bool high) {
    if (irq >= config_.irqs) return;
    const bool rising = high && !st_.lines[irq];
    st_.lines[irq] = high;
    const unsigned n = kExcFirstIrq + irq;
    if (rising || (high && !st_.vectors[n].active)) set_pending(n);
}

bool Exceptions::line(unsigned irq) const { return irq < config_.irqs && st_.lines[irq]; }

void Exceptions::wire(unsigned irq) {
    if (irq >= config_.irqs) return;
    wired_.resize(config_.irqs);
    wired_[irq] = true;
}

void Exceptions::deactivate(unsigned n) {
    if (!exists(n)) return;
    st_.vectors[n].active = false;
    // A level-sensitive request still high pends the interrupt again.
    if (n >= kExcFirstIrq && st_.lines[n - kExcFirstIrq]) set_pending(n);
}

// ---- decisions ----------------------------------------------------------------

int Exceptions::group(int priority) const {
    if (priority < 0 || priority > 255) return priority;
    const int subgroup_bits = static_cast<int>(st_.prigroup) + 1;
    return priority & ~((1 << subgroup_bits) - 1);
}

int Exceptions::execution_priority(const CoreState& s) const {
    int highest = 256;
    for (unsigned n = kExcNmi; n < count(); ++n)
        if (st_.vectors[n].active) highest = std::min(highest, priority(n));
    highest = group(highest);

    int boosted = 256;
    const auto basepri = static_cast<std::uint8_t>(s.basepri & priority_mask());
    if (basepri != 0) boosted = group(basepri);
    if ((s.primask & 1u) != 0) boosted = 0;
    if ((s.faultmask & 1u) != 0) boosted = -1;
    return std::min(boosted, highest);
}

std::optional<unsigned> Exceptions::highest_pending() const {
    if (best_) return *best_;
    std::optional<unsigned> best;
    for (unsigned n = kExcNmi; n < count(); ++n) {
        if (!st_.vectors[n].pending || !enabled(n)) continue;
        // Equal priority: the lower exception number wins, so strictly less.
        if (!best || priority(n) < priority(*best)) best = n;
    }
    best_ = best;
    return best;
}

bool Exceptions::could_preempt(unsigned n, const CoreState& s) const {
    return enabled(n) && group(priority(n)) < execution_priority(s);
}

std::optional<unsigned> Exceptions::preempting(const CoreState& s) const {
    const auto best = highest_pending();
    if (best && group(priority(*best)) < execution_priority(s)) return best;
    return std::nullopt;
}

bool Exceptions::irq_pending() const {
    for (unsigned n = kExcFirstIrq; n < count(); ++n)
        if (st_.vectors[n].pending) return true;
    return false;
}

unsigned Exceptions::active_count() const {
    return static_cast<unsigned>(std::count_if(st_.vectors.begin(), st_.vectors.end(), [](const Vector& v) { return v.active; }));
}

bool Exceptions::wfi_wakes(const CoreState& s) const {
    CoreState unmasked = s;
    unmasked.primask = 0;
    return preempting(unmasked).has_value();
}

bool Exceptions::wfe(const CoreState& s) {
    (void)s;
    if (!st_.event) return false;
    st_.event = false;
    return true;
}

bool Exceptions::wfe_wakes(const CoreState& s) const { return st_.event || preempting(s).has_value(); }

// ---- entry ---------------------------------------------------------------------

std::optional<std::uint32_t> Exceptions::push_frame(CoreAccess& core, CoreState& s, std::uint32_t return_address,
                                                    Cycles now) {
    // B1.5.6 PushStack: the frame goes on the stack in use, 8-byte aligned
    // with STKALIGN (always, for the extended frame), and xPSR bit 9 says
    // whether 4 bytes were skipped.
    const bool fp_frame = (s.control & kControlFpca) != 0;
    const bool on_psp = !s.handler_mode() && (s.control & kControlSpsel) != 0;
    std::uint32_t& sp = on_psp ? s.psp : s.msp;
    const bool realign = (fp_frame || stkalign()) && (sp & 4u) != 0;
    const std::uint32_t frame = (sp - (fp_frame ? kFpFrameBytes : kFrameBytes)) & ~(realign ? 4u : 0u);
    const std::array<std::uint32_t, 8> words{s.r0, s.r1, s.r2, s.r3, s.r12, s.lr, return_address & ~1u,
                                             (s.xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0u)};
    bool stored = true;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (!core.write_word(frame + static_cast<std::uint32_t>(4 * i), words[i])) stored = false;
    if (fp_frame && !push_fp(core, s, frame, now)) stored = false;
    // SP moves whether or not the bus took the words.
    sp = frame;
    const std::uint32_t basic = s.handler_mode() ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    s.lr = fp_frame ? basic & ~kExcReturnBasicFrame : basic;
    if (stored) return std::nullopt;
    return frame;
}

std::optional<std::uint32_t> Exceptions::fetch_vector(CoreAccess& core, const CoreState& s, unsigned& target,
                                                      Cycles now) {
    // A bus error reading the vector is a HardFault (HFSR.VECTTBL), and the
    // exception that wanted it stays pending.
    std::uint32_t vector = 0;
    while (!core.read_word(st_.vtor + 4 * target, vector)) {
        st_.status.hfsr |= kHfsrVecttbl;
        const std::string what = "bus error reading the vector of " + exception_name(target) + " at " +
                                 hex(st_.vtor + 4 * target, 8) + " (HFSR.VECTTBL)";
        if (target == kExcHardFault || priority(kExcHardFault) >= execution_priority(s)) {
            st_.lockup = what + ", with no way to take HardFault: the core locks up";
            warn(now, *st_.lockup);
            return std::nullopt;
        }
        warn(now, what + "; entering HardFault");
        target = kExcHardFault;
    }
    return vector;
}

Outcome Exceptions::enter(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t return_address, bool stack,
                          std::uint32_t exc_return, Cycles now) {
    std::optional<std::uint32_t> lost_frame;  // where the frame could not be stored
    if (stack) {
        cost_ += kExceptionEntryCycles;
        lost_frame = push_frame(core, s, return_address, now);
    } else {
        cost_ += kTailChainCycles;
        s.lr = exc_return;
    }
    unsigned target = n;
    const auto vector = fetch_vector(core, s, target, now);
    if (!vector) {
        core.store(s);
        return {Outcome::Kind::Lockup, target};
    }

    s.xpsr = xpsr::kIpsr.put(xpsr::kT.put(s.xpsr & kApsr, *vector & 1u), target);
    s.control &= ~(kControlSpsel | kControlFpca);
    s.pc = *vector & ~1u;
    st_.vectors[target].pending = false;
    best_.reset();
    st_.vectors[target].active = true;
    st_.current = target;
    // B1.5.6 ExceptionTaken: ClearExclusiveLocal(), SetEventRegister().
    core.clear_exclusive_monitor();
    st_.event = true;
    core.store(s);

    // Faults of the entry itself come next, on top of the handler just entered.
    if (lost_frame) {
        st_.status.cfsr |= kCfsrStkerr;
        return take_fault(core, s, kExcBusFault, s.pc, true, 0,
                          "bus fault: stacking the frame for " + exception_name(target) + " at " + hex(*lost_frame, 8) +
                              " hit an address with no memory (BFSR.STKERR)",
                          now);
    }
    if ((*vector & 1u) == 0) {
        st_.status.cfsr |= kCfsrInvstate;
        return take_fault(core, s, kExcUsageFault, s.pc, true, 0,
                          "usage fault: the vector of " + exception_name(target) + " is " + hex(*vector, 8) +
                              ", with the Thumb bit clear (UFSR.INVSTATE)",
                          now);
    }
    return {stack ? Outcome::Kind::Entered : Outcome::Kind::TailChained, target};
}

Outcome Exceptions::take_fault(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t return_address, bool stack,
                               std::uint32_t exc_return, const std::string& what, Cycles now) {
    const int exec = execution_priority(s);
    unsigned target = n;
    std::string why;
    if (n != kExcHardFault) {
        if (!enabled(n)) {
            why = exception_name(n) + " is disabled (" + enable_bit(n) + " clear)";
        } else if (group(priority(n)) >= exec) {
            why = exception_name(n) + "'s priority " + std::to_string(priority(n)) +
                  " cannot preempt the execution priority " + std::to_string(exec);
        }
        if (!why.empty()) {
            target = kExcHardFault;
            st_.status.hfsr |= kHfsrForced;
        }
    }
    if (target == kExcHardFault && priority(kExcHardFault) >= exec) {
        st_.lockup = what + (why.empty() ? "" : "; " + why) + "; HardFault cannot preempt the execution priority " +
                  std::to_string(exec) + ": the core locks up";
        warn(now, *st_.lockup);
        return {Outcome::Kind::Lockup, target};
    }
    // SVC is no fault; say something only when it had to be escalated.
    if (n != kExcSvcall || !why.empty()) {
        warn(now, what + " at " + name(return_address) +
                      (why.empty() ? "" : "; " + why + ", so it escalates to HardFault (HFSR.FORCED)") +
                      "; entering " + exception_name(target));
    }
    return enter(core, s, target, return_address, stack, exc_return, now);
}

void Exceptions::set_cpacr(std::uint32_t v) {
    st_.fp.cpacr = v & kCpacrBits;
    ++trap_changes_;
}

void Exceptions::set_fpccr(std::uint32_t v) {
    st_.fp.fpccr = v & kFpccrBits;
    ++trap_changes_;
}

void Exceptions::set_fpcar(std::uint32_t v) { st_.fp.fpcar = v & kFpcarBits; }

void Exceptions::set_fpdscr(std::uint32_t v) {
    st_.fp.fpdscr = v & kFpscrModeBits;
    ++trap_changes_;
}

void Exceptions::record(const Fault& f) {
    switch (f.cause) {
        case FaultCause::InstructionAccess: st_.status.cfsr |= kCfsrIaccviol; break;
        case FaultCause::DataAccess:
            st_.status.cfsr |= kCfsrDaccviol;
            if (f.address) {
                st_.status.cfsr |= kCfsrMmarvalid;
                st_.status.mmfar = *f.address;
            }
            break;
        case FaultCause::InstructionBus: st_.status.cfsr |= kCfsrIbuserr; break;
        case FaultCause::PreciseDataBus:
            st_.status.cfsr |= kCfsrPreciserr;
            if (f.address) {
                st_.status.cfsr |= kCfsrBfarvalid;
                st_.status.bfar = *f.address;
            }
            break;
        case FaultCause::ImpreciseDataBus: st_.status.cfsr |= kCfsrImpreciserr; break;
        case FaultCause::Undefined: st_.status.cfsr |= kCfsrUndefinstr; break;
        case FaultCause::InvalidState: st_.status.cfsr |= kCfsrInvstate; break;
        case FaultCause::InvalidPc: st_.status.cfsr |= kCfsrInvpc; break;
        case FaultCause::NoCoprocessor: st_.status.cfsr |= kCfsrNocp; break;
        case FaultCause::Unaligned: st_.status.cfsr |= kCfsrUnaligned; break;
        case FaultCause::DivideByZero: st_.status.cfsr |= kCfsrDivbyzero; break;
        case FaultCause::Breakpoint:
            st_.status.hfsr |= kHfsrDebugevt;
            st_.status.dfsr |= kDfsrBkpt;
            break;
    }
}

// ---- what the core calls ---------------------------------------------------------

Outcome Exceptions::take_pending(CoreAccess& core, Cycles now) {
    if (st_.lockup) return {Outcome::Kind::Lockup, 0};
    cost_ = 0;
    CoreState s = core.load();
    const auto n = preempting(s);
    if (!n) return {};
    return costed(enter(core, s, *n, s.pc, true, 0, now));
}

Outcome Exceptions::fault(CoreAccess& core, const Fault& f, Cycles now) {
    if (st_.lockup) return {Outcome::Kind::Lockup, 0};
    cost_ = 0;
    CoreState s = core.load();
    record(f);
    const FaultWords c = describe(f.cause);
    std::string what = std::string(c.kind) + ": " + c.detail;
    if (f.address) what += " " + hex(*f.address, 8);
    return costed(take_fault(core, s, c.vector, f.return_address, true, 0, what, now));
}

Outcome Exceptions::supervisor_call(CoreAccess& core, std::uint32_t next, Cycles now) {
    if (st_.lockup) return {Outcome::Kind::Lockup, 0};
    cost_ = 0;
    CoreState s = core.load();
    return costed(take_fault(core, s, kExcSvcall, next, true, 0, "SVC", now));
}

Outcome Exceptions::invalid_return(CoreAccess& core, CoreState& s, std::uint32_t exc_return, std::uint32_t bit,
                                   const std::string& why, Cycles now) {
    // B1.5.8: the returning exception is deactivated and UsageFault (or what
    // it escalates to) is entered on the frame already stacked, LR unchanged.
    deactivate(s.ipsr());
    st_.status.cfsr |= bit;
    return take_fault(core, s, kExcUsageFault, s.pc, false, exc_return, "usage fault: " + why + " (UFSR.INVPC)", now);
}

std::optional<std::string> Exceptions::return_problem(const CoreState& s, std::uint32_t exc_return) const {
    const unsigned n = s.ipsr();
    const std::string value = "EXC_RETURN " + hex(exc_return, 8);
    // Bits 27..5 all ones; bit 4 says which frame (B1.5.8).
    if ((exc_return & 0x0FFFFFE0u) != 0x0FFFFFE0u) return value + " is not a return value";
    if (!active(n)) return "return from " + exception_name(n) + ", which is not active";
    const unsigned mode = exc_return & 0xFu;
    if (mode != 0x1 && mode != 0x9 && mode != 0xD) return value + " names no mode and stack";
    if (mode != 0x1 && active_count() != 1 && (st_.ccr & kCcrNonbasethrdena) == 0) {
        return value + " returns to Thread mode from " + exception_name(n) + " while other exceptions are still active";
    }
    return std::nullopt;
}

Outcome Exceptions::exception_return(CoreAccess& core, std::uint32_t exc_return, Cycles now) {
    if (st_.lockup) return {Outcome::Kind::Lockup, 0};
    cost_ = 0;
    CoreState s = core.load();
    const unsigned n = s.ipsr();
    if (const auto problem = return_problem(s, exc_return)) {
        return costed(invalid_return(core, s, exc_return, kCfsrInvpc, *problem, now));
    }
    deactivate(n);

    // Tail-chaining: what would preempt the state returned to is entered on
    // the frame already on the stack.
    if (const auto next = preempting(s)) return costed(enter(core, s, *next, 0, false, exc_return, now));
    return costed(unstack(core, s, n, exc_return, now));
}

Outcome Exceptions::unstack(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t exc_return, Cycles now) {
    // B1.5.8 PopStack.
    const bool to_thread = (exc_return & 0xFu) != 0x1;
    const bool psp = (exc_return & 0xFu) == 0xD;
    const bool fp_frame = (exc_return & kExcReturnBasicFrame) == 0;
    const std::uint32_t frame = psp ? s.psp : s.msp;
    std::array<std::uint32_t, 8> w{};
    bool readable = true;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!core.read_word(frame + static_cast<std::uint32_t>(4 * i), w[i])) readable = false;
    const unsigned stacked_ipsr = xpsr::kIpsr.get(w[7]);
    if (readable && to_thread != (stacked_ipsr == 0)) {
        return invalid_return(core, s, exc_return, kCfsrInvpc,
                              "EXC_RETURN " + hex(exc_return, 8) + " returns to " + (to_thread ? "Thread" : "Handler") +
                                  " mode, but the stacked xPSR holds IPSR " + std::to_string(stacked_ipsr),
                              now);
    }
    if (readable && fp_frame && !pop_fp(core, s, frame, now)) readable = false;
    if (!readable) {
        st_.status.cfsr |= kCfsrUnstkerr;
        return take_fault(core, s, kExcBusFault, s.pc, false, exc_return,
                          "bus fault: unstacking the frame at " + hex(frame, 8) +
                              " hit an address with no memory (BFSR.UNSTKERR)",
                          now);
    }

    cost_ += kExceptionReturnCycles;
    // The extended frame is always 8-byte aligned, STKALIGN or not.
    const bool realigned = (w[7] & kXpsrAlign) != 0 && (fp_frame || stkalign());
    (psp ? s.psp : s.msp) = frame + (fp_frame ? kFpFrameBytes : kFrameBytes) + (realigned ? 4u : 0u);
    s.r0 = w[0];
    s.r1 = w[1];
    s.r2 = w[2];
    s.r3 = w[3];
    s.r12 = w[4];
    s.lr = w[5];
    s.pc = w[6] & ~1u;
    s.xpsr = w[7] & kRestoredPsr;
    s.control = psp ? (s.control | kControlSpsel) : (s.control & ~kControlSpsel);
    s.control = fp_frame ? (s.control | kControlFpca) : (s.control & ~kControlFpca);
    st_.current = stacked_ipsr;
    // B1.5.8 ExceptionReturn: ClearExclusiveLocal(), SetEventRegister().
    core.clear_exclusive_monitor();
    st_.event = true;
    core.store(s);

    if ((s.xpsr & kXpsrThumb) == 0) {
        st_.status.cfsr |= kCfsrInvstate;
        return take_fault(core, s, kExcUsageFault, s.pc, true, 0,
                          "usage fault: the stacked xPSR has the Thumb bit clear (UFSR.INVSTATE)", now);
    }
    if (to_thread && (st_.scr & kScrSleeponexit) != 0) return {Outcome::Kind::SleepOnExit, n};
    return {Outcome::Kind::Returned, n};
}

// ---- in words ---------------------------------------------------------------------

std::string describe_fault_status(const FaultStatus& f) {
    struct Bit {
        std::uint32_t mask;
        const char* text;
    };
    auto list = [](std::uint32_t bits, std::initializer_list<Bit> table) {
        std::string s;
        for (const Bit& b : table) {
            if ((bits & b.mask) == 0) continue;
            if (!s.empty()) s += ", ";
            s += b.text;
        }
        return s;
    };
    std::vector<std::string> parts;
    const std::string mm = list(f.cfsr, {{kCfsrIaccviol, "instruction access violation (MMFSR.IACCVIOL)"},
                                         {kCfsrDaccviol, "data access violation (MMFSR.DACCVIOL)"},
                                         {kCfsrMunstkerr, "fault while unstacking (MMFSR.MUNSTKERR)"},
                                         {kCfsrMstkerr, "fault while stacking (MMFSR.MSTKERR)"},
                                         {kCfsrMlsperr, "fault in lazy FP state preservation (MMFSR.MLSPERR)"}});
    if (!mm.empty()) {
        parts.push_back("memory management fault: " + mm +
                        ((f.cfsr & kCfsrMmarvalid) != 0 ? " at " + hex(f.mmfar, 8) + " (MMFAR)" : ""));
    }
    const std::string bus = list(f.cfsr, {{kCfsrIbuserr, "bus error on an instruction fetch (BFSR.IBUSERR)"},
                                          {kCfsrPreciserr, "precise data bus error (BFSR.PRECISERR)"},
                                          {kCfsrImpreciserr, "imprecise data bus error (BFSR.IMPRECISERR)"},
                                          {kCfsrUnstkerr, "bus error while unstacking (BFSR.UNSTKERR)"},
                                          {kCfsrStkerr, "bus error while stacking (BFSR.STKERR)"},
                                          {kCfsrLsperr, "bus error in lazy FP state preservation (BFSR.LSPERR)"}});
    if (!bus.empty()) {
        parts.push_back("bus fault: " + bus +
                        ((f.cfsr & kCfsrBfarvalid) != 0 ? " at " + hex(f.bfar, 8) + " (BFAR)" : ""));
    }
    const std::string usage = list(f.cfsr, {{kCfsrUndefinstr, "undefined instruction (UFSR.UNDEFINSTR)"},
                                            {kCfsrInvstate, "Thumb bit clear (UFSR.INVSTATE)"},
                                            {kCfsrInvpc, "invalid EXC_RETURN (UFSR.INVPC)"},
                                            {kCfsrNocp, "instruction for a coprocessor that is off or not there (UFSR.NOCP)"},
                                            {kCfsrUnaligned, "unaligned access (UFSR.UNALIGNED)"},
                                            {kCfsrDivbyzero, "division by zero (UFSR.DIVBYZERO)"}});
    if (!usage.empty()) parts.push_back("usage fault: " + usage);
    if ((f.hfsr & kHfsrDebugevt) != 0) parts.push_back("breakpoint with no debugger (HFSR.DEBUGEVT)");
    if ((f.hfsr & kHfsrVecttbl) != 0) parts.push_back("bus error reading the vector table (HFSR.VECTTBL)");
    if ((f.hfsr & kHfsrForced) != 0) parts.push_back("escalated to HardFault (HFSR.FORCED)");

    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
    return s;
}

}  // namespace sim
