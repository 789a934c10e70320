// The board's side of the processor's exceptions: what the core ran into
// handed to the exception model as a fault, SVC and exception return from
// Unicorn's interrupt hook, interrupts taken at block boundaries with the
// cycles entry and return take, the core's traps kept in step with the FP
// and CCR state, USART0's request lines, sleep after WFI and WFE,
// SYSRESETREQ, and the facts the words of a run's end are made from.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "sim/board.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/usart.hpp"
#include "sim/chip/vcd.hpp"
#include "sim/chip/interrupts.hpp"
#include "sim/chip/usart_irq.hpp"
#include "sim/cpu/scs_fields.hpp"

namespace sim {

namespace {

// What the exception model takes as the fault of a refused access or an
// unknown instruction; the stacked PC is the instruction's (or, for a
// fetch, the address fetched).
Fault exception_fault(const CoreFault& f) {
    // A trap inside an IT block was taken at the block's end.
    const std::uint32_t at = f.resume_at.value_or(f.pc);
    switch (f.cause) {
        case CoreFault::Cause::Fetch: return fault_from_access(true, false, f.address.value_or(f.pc), f.pc);
        case CoreFault::Cause::Read: return fault_from_access(false, false, f.address.value_or(0), f.pc);
        case CoreFault::Cause::Write: return fault_from_access(false, true, f.address.value_or(0), f.pc);
        case CoreFault::Cause::NoCoprocessor: return {FaultCause::NoCoprocessor, at, std::nullopt};
        case CoreFault::Cause::Unaligned: return {FaultCause::Unaligned, at, std::nullopt};
        case CoreFault::Cause::DivideByZero: return {FaultCause::DivideByZero, at, std::nullopt};
        case CoreFault::Cause::InvalidState: return {FaultCause::InvalidState, f.pc, std::nullopt};
        case CoreFault::Cause::Undefined:
        case CoreFault::Cause::Other: break;
    }
    return {FaultCause::Undefined, f.pc, std::nullopt};
}

}  // namespace

// ---- faults, SVC and exception return ------------------------------------------

std::optional<RunResult> Board::take_fault(const CoreFault& f) {
    if (f.cause == CoreFault::Cause::Other) {
        // An error of the emulator that the chip has no fault for.
        return finish(End::Faulted, f.kind + " at " + where(f.pc) + ": " + f.detail);
    }
    fault_ = f;
    // An FP load or store checks the FPU before its access (ExecuteFPCheck):
    // the context it makes is the one the fault stacks.
    if (f.fp && exc_.fp_check(access_, access_.load(), now()).new_context) exc_.fp_new_context(access_);
    return outcome(exc_.fault(access_, exception_fault(f), now()));
}

std::optional<RunResult> Board::exception_exit(const Core::Exit& x) {
    const std::uint32_t at = pc();
    switch (x.exception) {
        // SVC comes with the PC past it, the return address the frame holds.
        case 2: return outcome(exc_.supervisor_call(access_, at, now()));
        // An EXC_RETURN value branched to, without its bit 0.
        case 8: return outcome(exc_.exception_return(access_, at | 1u, now()));
        default: break;
    }
    const auto f = fault_from_interrupt(x.exception, at);
    if (!f) {
        return finish(End::Faulted, "the core raised its exception " + std::to_string(x.exception) + " at " + where(at) +
                                        ", which this simulator does not model");
    }
    const FaultWords words = sim::describe(f->cause);
    fault_ = CoreFault{words.kind, words.detail, at, std::nullopt, CoreFault::Cause::Other};
    return outcome(exc_.fault(access_, *f, now()));
}

// The core after the exception model moved it: a handler entered, a return
// done, or the core locked up.
std::optional<RunResult> Board::outcome(const Outcome& o) {
    core_.redirected();
    // Entry and return take the core's time: stacking and the vector read,
    // with the flash's wait state when the table is in flash.
    Cycles spent = o.cycles;
    const bool vector_read = o.kind == Outcome::Kind::Entered || o.kind == Outcome::Kind::TailChained;
    if (vector_read && exc_.vtor() < kFlashBase + kFlashSize) spent += kFlashWaitStates;
    core_.spend(spent);
    sync_traps();
    // A model that held back its next event while its interrupt was pending
    // has one again.
    due_stale_ = true;
    switch (o.kind) {
        case Outcome::Kind::Lockup: return finish(End::Faulted, "locked up: " + exc_.lockup().value_or("?"));
        case Outcome::Kind::SleepOnExit: asleep_ = Idle::Wfi; break;
        default: break;
    }
    return std::nullopt;
}

std::optional<RunResult> Board::take_pending() { return outcome(exc_.take_pending(access_, now())); }

// ---- the core's traps ------------------------------------------------------------

void Board::sync_traps() {
    trap_changes_seen_ = exc_.trap_changes();
    const CoreState s = access_.load();
    fpca_seen_ = s.control & kControlFpca;
    const FpControl& fp = exc_.fp();
    Core::Traps t;
    t.unaligned = (exc_.ccr() & kCcrUnalignTrp) != 0;
    t.divide_by_zero = (exc_.ccr() & kCcrDiv0Trp) != 0;
    // The FP instructions are seen before they run while anything the chip
    // checks there could differ from what this Unicorn does on its own:
    // CPACR short of full access (privilege may change under it), a lazy
    // save pending, or a new context whose FPSCR is not the 0 this Unicorn
    // gives it.
    t.fp = ((fp.cpacr >> kCpacrCp10Shift) & 3u) != 0b11 || (fp.fpccr & kFpccrLspact) != 0;
    if (!t.fp && (fp.fpccr & kFpccrAspen) != 0 && (s.control & kControlFpca) == 0) {
        t.fp = exc_.new_context_fpscr(access_.load_fp().fpscr) != kUnicornNewContextFpscr;
    }
    core_.set_traps(t);
}

FpStep Board::fp_instruction(std::uint32_t pc, bool in_it_block) {
    const CoreState s = access_.load();
    const FpCheck c = exc_.fp_check(access_, s, now());
    FpStep what{FpStep::Kind::Run, c.cycles};
    if (!c.enabled) {
        what.kind = FpStep::Kind::NoCoprocessor;
    } else if (c.new_context) {
        const std::uint32_t fpscr = exc_.new_context_fpscr(access_.load_fp().fpscr);
        if (fpscr != kUnicornNewContextFpscr && !in_it_block) {
            what.kind = FpStep::Kind::Stop;  // fp_context() makes it before the instruction runs
        } else if (fpscr != kUnicornNewContextFpscr && !warned_it_context_) {
            warn(now(), "core", "the FP instruction at " + where(pc) + " starts a new FP context inside an IT block: "
                                "FPSCR becomes 0 here, where the chip would give it " + hex(fpscr, 8) +
                                " (its flags, and FPDSCR's modes)");
            warned_it_context_ = true;
        }
    }
    sync_traps();
    return what;
}

void Board::not_done_in_it_block(std::uint32_t pc, Insn::Special what) {
    const unsigned bit = 1u << static_cast<unsigned>(what);
    if ((warned_in_it_ & bit) != 0) return;
    warned_in_it_ |= bit;
    if (what == Insn::Special::StoreExclusive) {
        warn(now(), "core", "the STREX at " + where(pc) + " inside an IT block comes after an exception or a reset "
                            "cleared the exclusive monitor, with no LDREX since: it may store and succeed here, where "
                            "the chip fails it");
    } else {
        warn(now(), "core", "the VCVT from fixed point at " + where(pc) + " inside an IT block rounds by FPSCR.RMode "
                            "here, where the chip rounds to nearest");
    }
}

std::optional<RunResult> Board::fp_context() {
    exc_.fp_new_context(access_);
    core_.resume_past_trap();
    sync_traps();
    return std::nullopt;
}

void Board::system_reset() {
    warn(now(), "SCB", "AIRCR.SYSRESETREQ: the chip resets (RAM kept)");
    reset_board();
}

// ---- interrupts at the block boundary ------------------------------------------

bool Board::exception_due() {
    // Nothing pending and enabled is the usual case, and costs no register read.
    if (!exc_.highest_pending() || exc_.locked_up()) return false;
    return exc_.preempting(access_.load()).has_value();
}

void Board::update_due() {
    due_stale_ = false;
    due_ = ~Cycles{0};
    // Without an interrupt that could follow, the models catch up when they
    // are next accessed, as they always have.
    if (!exc_.any_irq_enabled() && !systick_->next_event()) return;
    for (const Peripheral* p : blocks_)
        if (const auto t = p->next_event(); t && *t < due_) due_ = *t;
}

void Board::catch_up() {
    for (Peripheral* p : blocks_) p->advance(now());
    update_due();
    // An event a model keeps reporting as due would stop every block.
    if (due_ <= now()) due_ = now() + 1;
}

// ---- an idle core: in a loop only an exception can leave, or asleep -------------

bool Board::awake(const CoreState& s) const {
    return asleep_ == Idle::Wfe ? exc_.wfe_wakes(s) : exc_.wfi_wakes(s);
}

std::optional<RunResult> Board::sleep() {
    const std::uint32_t at = pc();
    for (;;) {
        if (now() >= history_due_) history_->at_deadline(nullptr);
        // Asked from outside while the core slept, the stop finds it asleep,
        // even when the skip reached what wakes it.
        if (stop_requested_) {
            stop_requested_ = false;
            return finish(End::Interrupted, "stop requested");
        }
        const CoreState s = access_.load();
        if (awake(s)) {
            if (asleep_ == Idle::Wfe) exc_.wfe(s);  // the event that woke it is used up
            asleep_.reset();
            return std::nullopt;
        }
        if (now() >= limit_) return finish(End::CycleLimit, std::to_string(now()) + " cycles run");
        release_held();
        if (auto e = idle_step(s, *asleep_, at)) return finish(e->end, std::move(e->message));
    }
}

// Whether a byte from the terminal could wake the core: the receive
// interrupt enabled at both ends, a receiver that can hear the line, and a
// priority that gets through.
bool Board::input_could_wake(const CoreState& s, Idle how) const {
    if ((usart_->peek_ien() & kUsartRxFlags) == 0) return false;
    if (usart_->outlook(Usart::kRxdata).wake == Wake::Never) return false;
    // A WFE with SEVONPEND wakes on the pend alone, enabled or not.
    if (how == Idle::Wfe && (exc_.scr() & kScrSevonpend) != 0) return true;
    CoreState t = s;
    if (how == Idle::Wfi) t.primask = 0;  // WFI wakes on what PRIMASK holds back
    return exc_.could_preempt(kExcFirstIrq + kIrqUsart0Rx, t);
}

// One step of waiting: input handed over, time skipped to the next event,
// or, when nothing can come, how the run ends.
std::optional<Ending> Board::idle_step(const CoreState& s, Idle how, std::uint32_t at) {
    const bool input_wakes = input_could_wake(s, how);
    const bool line_idle = !terminal_.pending();
    if (line_idle && (until_ == Until::Input || waiting_input_held()) && input_wakes) {
        if (until_ == Until::Input) return Ending{End::InputWanted, end_words::waiting_for_input(where(at))};
        release_waiting_input();
    }
    if (const auto next = next_event()) {
        if (*next < limit_) {
            // Asleep nothing runs, so time has to move on.
            skip_to(how == Idle::Loop ? *next : std::max(*next, now() + 1));
            return std::nullopt;
        }
        if (how != Idle::Loop) {
            skip_to(limit_);
            return std::nullopt;
        }
    }
    if (input_wakes) {
        if (input_.live()) return Ending{End::InputWanted, end_words::waiting_for_input(where(at))};
        return Ending{End::WaitingForInput, end_words::input_ended(where(at))};
    }
    if (how == Idle::Loop) return loop_end(at);
    return Ending{End::Asleep, sleep_end(s, how, at)};
}

bool Board::fault_active() const {
    for (unsigned n = kExcHardFault; n <= kExcUsageFault; ++n)
        if (exc_.active(n)) return true;
    return false;
}

// An endless loop: the firmware's end, or a fault handler's.
Ending Board::loop_end(std::uint32_t address) const {
    end_words::Loop f;
    f.at = where(address);
    f.ipsr = xpsr::kIpsr.get(core_.reg(UC_ARM_REG_IPSR));
    if (f.ipsr != 0) f.exception = exc_.exception_name(f.ipsr);
    f.in_default_handler = in_default_handler(address);
    f.fault_active = fault_active();
    if (fault_) f.last_fault = end_words::Loop::Fault{fault_->kind, where(fault_->pc), fault_->detail};
    f.fault_status = describe_fault_status(exc_.status());
    return end_words::loop(f);
}

// Asleep for good: what could have woken the core, and why it will not.
std::string Board::sleep_end(const CoreState& s, Idle how, std::uint32_t at) const {
    end_words::Sleep f;
    f.at = where(at);
    f.wfe = how == Idle::Wfe;
    if (const auto n = exc_.highest_pending()) {
        f.pending = exc_.exception_name(*n);
        f.execution_priority = exc_.execution_priority(s);
    }
    f.any_irq_enabled = exc_.any_irq_enabled();
    if (!f.pending && f.any_irq_enabled) f.unraisable = unraisable_interrupts();
    return end_words::sleep(f);
}

// The enabled device interrupts that nothing on this board can raise: their
// block has no model, or a model that raises no interrupt.  A model raises
// the lines the board connected to the NVIC.
std::vector<end_words::Unraisable> Board::unraisable_interrupts() const {
    std::vector<end_words::Unraisable> out;
    for (const DeviceInterrupt& irq : device_interrupts()) {
        if (exc_.wired(irq.number) || !exc_.enabled(kExcFirstIrq + irq.number)) continue;
        const bool modelled = std::any_of(blocks_.begin(), blocks_.end(),
                                          [&](const Peripheral* p) { return p->name() == irq.block; });
        out.push_back({exc_.exception_name(kExcFirstIrq + irq.number), irq.block, modelled});
    }
    return out;
}

}  // namespace sim
