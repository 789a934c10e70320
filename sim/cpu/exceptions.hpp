// The Armv7-M exception model: what is pending and active, which exception
// the core takes next and when, exception entry with its stacked frame,
// exception return, tail-chaining, fault escalation and lockup, and the fault
// status the chip records.  Written from the Armv7-M Architecture Reference
// Manual (B1.5, "Armv7-M exception model"), independently of any core.
//
// The model reaches the processor only through CoreAccess: a snapshot of the
// registers entry and return touch, and word accesses to memory.  The Unicorn
// core plugs in through UnicornCoreAccess; tests use a plain fake.  The NVIC,
// SCB and SysTick register blocks are views onto this state.
//
// With the FP extension: the extended frame with S0-S15 and FPSCR, its lazy
// preservation (FPCCR.LSPEN, LSPACT, FPCAR; B1.5.6 PushStack and
// UpdateFPCCR, B1.5.8 PopStack) and EXC_RETURN 0xFFFFFFE1/E9/ED.  The checks
// an FP instruction makes before it runs (ExecuteFPCheck: CPACR, the deferred
// save, a new context from FPDSCR) are fp_check() and fp_new_context(),
// called by whoever sees the instruction coming.  That part has its own
// file, exceptions_fp.cpp.
//
// Every action says how many of the core's cycles it took (Outcome::cycles,
// from the figures in timing.hpp).
//
// Not modelled: the MPU (so no MemManage fault from a region), late arrival
// during stacking (a higher-priority exception pending at entry is chosen at
// the boundary instead), the debug halting side of DFSR, and the NOCP fault
// of stacking or unstacking FP state while CPACR denies the FPU (the state is
// moved anyway, and that is reported).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/base/diagnostics.hpp"
#include "sim/base/time.hpp"
#include "sim/cpu/scs_fields.hpp"
#include "sim/mmio/irq.hpp"

namespace sim {

// Exception numbers (B1.5.2).
inline constexpr unsigned kExcReset = 1, kExcNmi = 2, kExcHardFault = 3, kExcMemManage = 4, kExcBusFault = 5,
                          kExcUsageFault = 6, kExcSvcall = 11, kExcDebugMonitor = 12, kExcPendsv = 14,
                          kExcSystick = 15, kExcFirstIrq = 16;
// "HardFault", "SysTick", "IRQ 12": an exception as the messages name it;
// "IRQ 12 (USART0_RX)" where `device` names the line and its block.
std::string exception_name(unsigned n, std::span<const DeviceInterrupt> device = {});

// The registers exception entry and return read and write.  xpsr holds APSR,
// IPSR and EPSR together, as the core's XPSR register does.
struct CoreState {
    std::uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r12 = 0, lr = 0, pc = 0, xpsr = 0;
    std::uint32_t msp = 0, psp = 0, control = 0, primask = 0, basepri = 0, faultmask = 0;

    unsigned ipsr() const { return xpsr::kIpsr.get(xpsr); }
    bool handler_mode() const { return ipsr() != 0; }
    bool operator==(const CoreState&) const = default;
};

// The fields' masks (scs_fields.hpp) under the names the rest of the
// simulator uses, here and below.
inline constexpr std::uint32_t kControlNpriv = control::kNpriv.mask(), kControlSpsel = control::kSpsel.mask(),
                               kControlFpca = control::kFpca.mask();
inline constexpr std::uint32_t kControlBits = mask_of(control::kFields);
inline constexpr std::uint32_t kXpsrThumb = xpsr::kT.mask(), kXpsrAlign = xpsr::kAlign.mask();

// The FP registers a frame holds: S0-S15 and FPSCR (B1.5.6, the extended
// frame); S16-S31 are the callee's to save.
struct FpRegisters {
    std::array<std::uint32_t, 16> s{};
    std::uint32_t fpscr = 0;
    bool operator==(const FpRegisters&) const = default;
};

// FPSCR's AHP, DN, FZ and RMode: what FPDSCR gives a new FP context.
inline constexpr std::uint32_t kFpscrModeBits = mask_of(fpscr::kModeFields);

// What the exception model needs of the processor.
class CoreAccess {
  public:
    virtual ~CoreAccess() = default;
    virtual CoreState load() = 0;
    // Sets every register of the snapshot at once; the implementation knows in
    // which order its core needs them (mode, stack pointers, CONTROL).
    virtual void store(const CoreState& state) = 0;
    // Word accesses as the processor makes them while stacking, unstacking and
    // fetching vectors.  False when the bus refuses the access.
    virtual bool read_word(std::uint32_t address, std::uint32_t& value) = 0;
    virtual bool write_word(std::uint32_t address, std::uint32_t value) = 0;
    // S0-S15 and FPSCR, for an extended frame and the lazy save; only asked
    // for when FP state moves.
    virtual FpRegisters load_fp() = 0;
    virtual void store_fp(const FpRegisters& fp) = 0;
    // ClearExclusiveLocal(): exception entry and return clear the local
    // exclusive monitor, so that a STREX whose LDREX came before fails.
    virtual void clear_exclusive_monitor() = 0;
};

// The FP extension's control registers (B3.2.20 CPACR, B3.2.21 to B3.2.23
// FPCCR, FPCAR, FPDSCR), held here: the SCB (CPACR) and the FPU block are
// views onto them.
struct FpControl {
    std::uint32_t cpacr = 0, fpccr = 0, fpcar = 0, fpdscr = 0;
    bool operator==(const FpControl&) const = default;
};

inline constexpr std::uint32_t kFpccrAspen = fpccr::kAspen.mask(), kFpccrLspen = fpccr::kLspen.mask(),
                               kFpccrMonrdy = fpccr::kMonrdy.mask(), kFpccrBfrdy = fpccr::kBfrdy.mask(),
                               kFpccrMmrdy = fpccr::kMmrdy.mask(), kFpccrHfrdy = fpccr::kHfrdy.mask(),
                               kFpccrThread = fpccr::kThread.mask(), kFpccrUser = fpccr::kUser.mask(),
                               kFpccrLspact = fpccr::kLspact.mask();
// FPCCR after reset: automatic state preservation, lazily (Cortex-M4 TRM,
// DDI 0439, 7.3 "FPU programmers model": 0xC0000000).
inline constexpr std::uint32_t kFpccrReset = kFpccrAspen | kFpccrLspen;
inline constexpr std::uint32_t kFpccrBits = mask_of(fpccr::kFields);
inline constexpr std::uint32_t kFpcarBits = mask_of(fpcar::kFields);
inline constexpr std::uint32_t kCpacrCp10Shift = cpacr::kCp10.shift, kCpacrCp11Shift = cpacr::kCp11.shift,
                               kCpacrBits = mask_of(cpacr::kFields);

// The fault status registers of the SCB (B3.2.15 to B3.2.18).
struct FaultStatus {
    std::uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0;
    bool operator==(const FaultStatus&) const = default;
};

inline constexpr std::uint32_t kCfsrIaccviol = cfsr::kIaccviol.mask(), kCfsrDaccviol = cfsr::kDaccviol.mask(),
                               kCfsrMunstkerr = cfsr::kMunstkerr.mask(), kCfsrMstkerr = cfsr::kMstkerr.mask(),
                               kCfsrMlsperr = cfsr::kMlsperr.mask(), kCfsrMmarvalid = cfsr::kMmarvalid.mask(),
                               kCfsrIbuserr = cfsr::kIbuserr.mask(), kCfsrPreciserr = cfsr::kPreciserr.mask(),
                               kCfsrImpreciserr = cfsr::kImpreciserr.mask(), kCfsrUnstkerr = cfsr::kUnstkerr.mask(),
                               kCfsrStkerr = cfsr::kStkerr.mask(), kCfsrLsperr = cfsr::kLsperr.mask(),
                               kCfsrBfarvalid = cfsr::kBfarvalid.mask(), kCfsrUndefinstr = cfsr::kUndefinstr.mask(),
                               kCfsrInvstate = cfsr::kInvstate.mask(), kCfsrInvpc = cfsr::kInvpc.mask(),
                               kCfsrNocp = cfsr::kNocp.mask(), kCfsrUnaligned = cfsr::kUnaligned.mask(),
                               kCfsrDivbyzero = cfsr::kDivbyzero.mask();
inline constexpr std::uint32_t kHfsrVecttbl = hfsr::kVecttbl.mask(), kHfsrForced = hfsr::kForced.mask(),
                               kHfsrDebugevt = hfsr::kDebugevt.mask();
inline constexpr std::uint32_t kDfsrBkpt = dfsr::kBkpt.mask();

// A synchronous fault the core detected in an instruction.
enum class FaultCause {
    InstructionAccess,  // MemManage IACCVIOL: fetch from an execute-never region
    DataAccess,         // MemManage DACCVIOL, with the address
    InstructionBus,     // BusFault IBUSERR: fetch from nowhere
    PreciseDataBus,     // BusFault PRECISERR, with the address (a load, or a store the bus refuses at once)
    ImpreciseDataBus,   // BusFault IMPRECISERR: a buffered store, no address
    Undefined,          // UsageFault UNDEFINSTR
    InvalidState,       // UsageFault INVSTATE: executing with EPSR.T clear
    InvalidPc,          // UsageFault INVPC
    NoCoprocessor,      // UsageFault NOCP: FP instruction CPACR denies, or a coprocessor not there
    Unaligned,          // UsageFault UNALIGNED
    DivideByZero,       // UsageFault DIVBYZERO
    Breakpoint,         // BKPT with no debugger: HardFault with HFSR.DEBUGEVT
};

struct Fault {
    FaultCause cause;
    std::uint32_t return_address;            // the faulting instruction
    std::optional<std::uint32_t> address;    // data or fetch address, where the cause has one
};

// A fault cause in words, with the exception it is taken as before any
// escalation: the one wording of every report of a fault.
struct FaultWords {
    unsigned vector;
    const char* kind;    // "usage fault"
    const char* detail;  // "undefined instruction"
};
FaultWords describe(FaultCause c);

// What an action of the model did to the core.
struct Outcome {
    enum class Kind {
        Nothing,      // no exception was due (or, for fp_check, the instruction may run)
        Entered,      // an exception handler was entered (stacking done)
        TailChained,  // a return went straight into the next handler
        Returned,     // a return unstacked into the interrupted code
        SleepOnExit,  // returned to Thread mode with SCR.SLEEPONEXIT: sleep as after WFI
        Lockup,       // the core locks up (see lockup())
    };
    Kind kind = Kind::Nothing;
    unsigned exception = 0;  // entered or tail-chained into; for Returned, the one that returned
    // The core's cycles the action took (stacking, the vector, unstacking,
    // a lazy save), by the figures of timing.hpp.
    Cycles cycles = 0;
};

// What fp_check() found before an FP instruction.
struct FpCheck {
    bool enabled = true;       // false: CPACR denies it, a NOCP usage fault (see fault())
    Cycles cycles = 0;         // the deferred save of a lazily stacked context, if one was done
    bool new_context = false;  // FPCCR.ASPEN with CONTROL.FPCA clear: fp_new_context() is due
};

class Exceptions final : public IrqInput {
  public:
    struct Config {
        unsigned irqs = 51;          // device interrupts 0..irqs-1
        unsigned priority_bits = 3;  // implemented bits of each 8-bit priority field
    };

    explicit Exceptions(Diagnostics& diagnostics) : Exceptions(diagnostics, Config{}) {}
    Exceptions(Diagnostics& diagnostics, Config config);

    // The state after a reset: nothing pending or active, every programmable
    // priority 0, the configurable faults and every interrupt disabled.
    void reset();

    unsigned irqs() const { return config_.irqs; }
    unsigned priority_bits() const { return config_.priority_bits; }
    // Exception numbers run from 1 to count() - 1.
    unsigned count() const { return kExcFirstIrq + config_.irqs; }
    bool exists(unsigned n) const;

    // ---- per exception ------------------------------------------------------
    bool pending(unsigned n) const;
    void set_pending(unsigned n);
    // For a device interrupt whose request line is still high and that is
    // not active, the pending state stays: the request is level-sensitive.
    void clear_pending(unsigned n);
    bool active(unsigned n) const;
    void set_active(unsigned n, bool active);  // SHCSR's active bits are writable
    // Device interrupts (ISER/ICER) and MemManage, BusFault, UsageFault
    // (SHCSR); the rest are always enabled, DebugMonitor never (no debugger).
    bool enabled(unsigned n) const;
    void set_enabled(unsigned n, bool enabled);
    // The 8-bit field as software reads it back: unimplemented low bits 0.
    std::uint8_t priority_field(unsigned n) const;
    void set_priority_field(unsigned n, std::uint8_t value);
    // -3, -2, -1 for Reset, NMI, HardFault; the field otherwise.
    int priority(unsigned n) const;
    // A device's interrupt request, level-sensitive: high pends the
    // interrupt, and it pends again on return while still high.
    void set_line(unsigned irq, bool high) override;
    bool line(unsigned irq) const;
    // Whether a block's line is connected to device interrupt `irq`.
    void wire(unsigned irq) override;
    bool wired(unsigned irq) const { return irq < wired_.size() && wired_[irq]; }

    // ---- configuration, from the SCB ----------------------------------------
    void set_vtor(std::uint32_t vtor) { st_.vtor = vtor; }
    std::uint32_t vtor() const { return st_.vtor; }
    void set_prigroup(unsigned prigroup) { st_.prigroup = prigroup & aircr::kPrigroup.max(); }
    unsigned prigroup() const { return st_.prigroup; }
    void set_ccr(std::uint32_t ccr) {
        st_.ccr = ccr;
        ++trap_changes_;
    }
    std::uint32_t ccr() const { return st_.ccr; }
    void set_scr(std::uint32_t scr) { st_.scr = scr; }
    std::uint32_t scr() const { return st_.scr; }
    // The FP extension's control registers; only the bits that exist are kept.
    const FpControl& fp() const { return st_.fp; }
    void set_cpacr(std::uint32_t v);
    void set_fpccr(std::uint32_t v);
    void set_fpcar(std::uint32_t v);
    void set_fpdscr(std::uint32_t v);
    // Counts the writes of CCR, CPACR, FPCCR and FPDSCR, and the changes of
    // LSPACT, so that the core's traps (what it must see before an
    // instruction runs) are worked out again only when one may have moved.
    std::uint64_t trap_changes() const { return trap_changes_; }

    FaultStatus& status() { return st_.status; }
    const FaultStatus& status() const { return st_.status; }

    // ---- decisions -----------------------------------------------------------
    // The group priority of a priority value under PRIGROUP; fixed negative
    // priorities are their own group.
    int group(int priority) const;
    // B1.5.4 ExecutionPriority(): active exceptions, BASEPRI, PRIMASK, FAULTMASK.
    int execution_priority(const CoreState& state) const;
    // The pending, enabled exception that would be taken now, if any.
    std::optional<unsigned> preempting(const CoreState& state) const;
    // ICSR.VECTPENDING: the highest-priority pending enabled exception, masks
    // not considered.  Kept from one change of the state to the next, as the
    // core asks at every block boundary.
    std::optional<unsigned> highest_pending() const;
    // Whether exception `n`, were it pending, would preempt now.
    bool could_preempt(unsigned n, const CoreState& state) const;
    // Whether any device interrupt is enabled in the NVIC.
    bool any_irq_enabled() const { return enabled_irqs_ != 0; }
    bool irq_pending() const;  // ICSR.ISRPENDING
    unsigned active_count() const;
    // The exception number in IPSR as this model last set it (ICSR.VECTACTIVE).
    unsigned current() const { return st_.current; }
    // Whether a WFI would end now: an exception that would preempt if PRIMASK
    // were clear (B1.5.19).  The core sleeps until this holds.
    bool wfi_wakes(const CoreState& state) const;
    // WFE: true when it goes on at once (the event register was set, and is
    // now clear), false when the core sleeps until wfe_wakes().
    bool wfe(const CoreState& state);
    bool wfe_wakes(const CoreState& state) const;
    void send_event() { st_.event = true; }  // SEV
    bool event_register() const { return st_.event; }

    // ---- what the core calls -------------------------------------------------
    // At a block boundary: takes the exception that preempts, if any; the
    // stacked return address is the PC, the next instruction to run.
    Outcome take_pending(CoreAccess& core, Cycles now);
    // The core branched to an EXC_RETURN value in Handler mode (Unicorn's
    // interrupt 8).
    Outcome exception_return(CoreAccess& core, std::uint32_t exc_return, Cycles now);
    // A synchronous fault of the instruction at fault.return_address.
    Outcome fault(CoreAccess& core, const Fault& fault, Cycles now);
    // SVC; `next` is the address of the instruction after it.
    Outcome supervisor_call(CoreAccess& core, std::uint32_t next, Cycles now);

    // ---- the FP extension (exceptions_fp.cpp) ----------------------------------------
    // CheckVFPEnabled: whether CPACR lets code in state `s` use CP10.
    bool fp_enabled(const CoreState& s) const;
    // ExecuteFPCheck before an FP instruction
    // in state `s`: the access check, and the deferred save of a lazily
    // stacked context (done here; it may pend a fault of its own).
    FpCheck fp_check(CoreAccess& core, const CoreState& s, Cycles now);
    // The new context of an FP instruction with ASPEN set and FPCA clear:
    // FPSCR's mode bits from FPDSCR, and CONTROL.FPCA set.
    void fp_new_context(CoreAccess& core);
    // The FPSCR a new context starts with, from the present one.
    std::uint32_t new_context_fpscr(std::uint32_t fpscr) const {
        return (fpscr & ~kFpscrModeBits) | (st_.fp.fpdscr & kFpscrModeBits);
    }

    bool locked_up() const { return st_.lockup.has_value(); }
    const std::optional<std::string>& lockup() const { return st_.lockup; }

    // How messages name code addresses ("0x00000338 (Default_Handler)").
    void set_namer(std::function<std::string(std::uint32_t)> namer) { namer_ = std::move(namer); }
    // The chip's names of its device interrupts, by number, for the messages.
    void set_device_interrupts(std::span<const DeviceInterrupt> names) { device_names_ = names; }
    std::string exception_name(unsigned n) const { return sim::exception_name(n, device_names_); }

    // The whole model, for a checkpoint of the board: its State, copied
    // whole.  What is worked out from it is worked out again after a
    // restore, as after any change.
    struct State;
    using Saved = State;
    Saved save() const;
    void restore(const Saved& s);

  private:
    struct Vector {
        bool pending = false, active = false, enabled = false;
        std::uint8_t priority = 0;
    };

    std::uint8_t priority_mask() const;
    bool stkalign() const;
    std::string name(std::uint32_t address) const;
    void warn(Cycles now, const std::string& message) { diag_.warn(now, "core", message); }

    // Stacks the frame and sets SP and LR; the frame's address if the bus
    // refused part of it.
    std::optional<std::uint32_t> push_frame(CoreAccess& core, CoreState& s, std::uint32_t return_address,
                                            Cycles now);
    // The outcome with the cycles of the action that gave it.
    Outcome costed(Outcome o) const {
        o.cycles = cost_;
        return o;
    }
    // The FP part of an extended frame at `frame` (exceptions_fp.cpp): stored,
    // or left for the lazy save with FPCCR updated; false if the bus refused.
    bool push_fp(CoreAccess& core, const CoreState& s, std::uint32_t frame, Cycles now);
    // The FP part of an extended frame back into the registers, unless its
    // save is still pending; false if the bus refused.
    bool pop_fp(CoreAccess& core, const CoreState& s, std::uint32_t frame, Cycles now);
    // PreserveFPState: the lazy save into the space FPCAR names.
    void preserve_fp(CoreAccess& core, Cycles now);
    // Whether the fault `n` could be pended now (FPCCR's *RDY bits).
    bool could_pend(unsigned n, const CoreState& s) const;
    // The handler's vector, `target` turned into HardFault on a bus error;
    // nullopt when not even that can be read or taken (lockup).
    std::optional<std::uint32_t> fetch_vector(CoreAccess& core, const CoreState& s, unsigned& target, Cycles now);
    // Why EXC_RETURN cannot return from the current exception, if it cannot.
    std::optional<std::string> return_problem(const CoreState& s, std::uint32_t exc_return) const;
    Outcome unstack(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t exc_return, Cycles now);
    // Entry proper.  With `stack` false the frame already on the stack is
    // reused (tail-chaining) and LR is `exc_return`.
    Outcome enter(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t return_address, bool stack,
                  std::uint32_t exc_return, Cycles now);
    // A fault that must be taken now, or escalated, or lock the core up.
    Outcome take_fault(CoreAccess& core, CoreState& s, unsigned n, std::uint32_t return_address, bool stack,
                       std::uint32_t exc_return, const std::string& what, Cycles now);
    Outcome invalid_return(CoreAccess& core, CoreState& s, std::uint32_t exc_return, std::uint32_t status_bit,
                           const std::string& why, Cycles now);
    void record(const Fault& fault);
    void deactivate(unsigned n);

    Diagnostics& diag_;
    Config config_;
    std::function<std::string(std::uint32_t)> namer_;
    std::span<const DeviceInterrupt> device_names_;
    std::vector<bool> wired_;  // by device interrupt; wiring, not state

  public:
    // Everything the model keeps that a checkpoint copies: whatever is added
    // to the model goes in here, unless it is worked out from what is here.
    struct State {
        std::vector<Vector> vectors;  // by exception number
        std::vector<bool> lines;      // by device interrupt
        std::uint32_t vtor = 0, ccr = 0, scr = 0;
        unsigned prigroup = 0;
        FaultStatus status;
        bool event = false;
        unsigned current = 0;
        std::optional<std::string> lockup;
        FpControl fp;
        bool warned_fp_off = false;  // reported once
    };

  private:
    State st_;
    // Worked out from st_ (recount_irqs(), highest_pending()), not saved.
    unsigned enabled_irqs_ = 0;
    // highest_pending(), until pending, enabled or a priority changes.
    mutable std::optional<std::optional<unsigned>> best_;
    // Counts the changes the core's traps depend on: it moves on at a
    // restore too, so that whoever compares it looks again.
    std::uint64_t trap_changes_ = 0;
    Cycles cost_ = 0;  // the cycles of the action under way, from 0 at its start

    void recount_irqs();
};

inline Exceptions::Saved Exceptions::save() const { return st_; }

inline void Exceptions::restore(const Saved& s) {
    st_ = s;
    recount_irqs();
    best_.reset();
    ++trap_changes_;
}

// CCR and SCR bits the model acts on.
inline constexpr std::uint32_t kCcrNonbasethrdena = ccr::kNonbasethrdena.mask(),
                               kCcrUsersetmpend = ccr::kUsersetmpend.mask(), kCcrUnalignTrp = ccr::kUnalignTrp.mask(),
                               kCcrDiv0Trp = ccr::kDiv0Trp.mask(), kCcrBfhfnmign = ccr::kBfhfnmign.mask(),
                               kCcrStkalign = ccr::kStkalign.mask();
inline constexpr std::uint32_t kScrSleeponexit = scr::kSleeponexit.mask(), kScrSleepdeep = scr::kSleepdeep.mask(),
                               kScrSevonpend = scr::kSevonpend.mask();

// The fault status in words, for the end-state line: "usage fault: undefined
// instruction (UFSR.UNDEFINSTR), escalated to HardFault (HFSR.FORCED)".
// Empty when no status bit is set.
std::string describe_fault_status(const FaultStatus& status);

}  // namespace sim
