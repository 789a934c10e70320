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

    unsigned ipsr() const { return xpsr & 0x1FFu; }
    bool handler_mode() const { return ipsr() != 0; }
    bool operator==(const CoreState&) const = default;
};

inline constexpr std::uint32_t kControlNpriv = 1u << 0, kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
// CONTROL as the Cortex-M4 has it: nPRIV, SPSEL and FPCA, nothing above.
inline constexpr std::uint32_t kControlBits = kControlNpriv | kControlSpsel | kControlFpca;
inline constexpr std::uint32_t kXpsrThumb = 1u << 24, kXpsrAlign = 1u << 9;

// The FP registers a frame holds: S0-S15 and FPSCR (B1.5.6, the extended
// frame); S16-S31 are the callee's to save.
struct FpRegisters {
    std::array<std::uint32_t, 16> s{};
    std::uint32_t fpscr = 0;
    bool operator==(const FpRegisters&) const = default;
};

// FPSCR's AHP, DN, FZ and RMode: what FPDSCR gives a new FP context.
inline constexpr std::uint32_t kFpscrModeBits = 0x07C00000;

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

inline constexpr std::uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30, kFpccrMonrdy = 1u << 8,
                               kFpccrBfrdy = 1u << 6, kFpccrMmrdy = 1u << 5, kFpccrHfrdy = 1u << 4,
                               kFpccrThread = 1u << 3, kFpccrUser = 1u << 1, kFpccrLspact = 1u << 0;
// FPCCR after reset: automatic state preservation, lazily (Cortex-M4 TRM,
// DDI 0439, 7.3 "FPU programmers model": 0xC0000000).
inline constexpr std::uint32_t kFpccrReset = kFpccrAspen | kFpccrLspen;
inline constexpr std::uint32_t kFpccrBits = kFpccrReset | kFpccrMonrdy | kFpccrBfrdy | kFpccrMmrdy | kFpccrHfrdy |
                                            kFpccrThread | kFpccrUser | kFpccrLspact;
inline constexpr std::uint32_t kFpcarBits = 0xFFFFFFF8;  // ADDRESS, bits 31..3
// CPACR: CP10 in bits 21..20, CP11 in 23..22; 0b01 privileged access only,
// 0b11 full access, 0b00 and 0b10 none.
inline constexpr std::uint32_t kCpacrCp10Shift = 20, kCpacrCp11Shift = 22, kCpacrBits = 0x00F00000;

// The fault status registers of the SCB (B3.2.15 to B3.2.18).
struct FaultStatus {
    std::uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0;
    bool operator==(const FaultStatus&) const = default;
};

// CFSR: MMFSR in bits 7..0, BFSR in 15..8, UFSR in 31..16.
inline constexpr std::uint32_t kCfsrIaccviol = 1u << 0, kCfsrDaccviol = 1u << 1, kCfsrMunstkerr = 1u << 3,
                               kCfsrMstkerr = 1u << 4, kCfsrMlsperr = 1u << 5, kCfsrMmarvalid = 1u << 7,
                               kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9, kCfsrImpreciserr = 1u << 10,
                               kCfsrUnstkerr = 1u << 11, kCfsrStkerr = 1u << 12, kCfsrLsperr = 1u << 13,
                               kCfsrBfarvalid = 1u << 15, kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17,
                               kCfsrInvpc = 1u << 18, kCfsrNocp = 1u << 19, kCfsrUnaligned = 1u << 24,
                               kCfsrDivbyzero = 1u << 25;
inline constexpr std::uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugevt = 1u << 31;
inline constexpr std::uint32_t kDfsrBkpt = 1u << 1;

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

class Exceptions {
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
    void set_line(unsigned irq, bool high);
    bool line(unsigned irq) const;

    // ---- configuration, from the SCB ----------------------------------------
    void set_vtor(std::uint32_t vtor) { vtor_ = vtor; }
    std::uint32_t vtor() const { return vtor_; }
    void set_prigroup(unsigned prigroup) { prigroup_ = prigroup & 7u; }
    unsigned prigroup() const { return prigroup_; }
    void set_ccr(std::uint32_t ccr) {
        ccr_ = ccr;
        ++trap_changes_;
    }
    std::uint32_t ccr() const { return ccr_; }
    void set_scr(std::uint32_t scr) { scr_ = scr; }
    std::uint32_t scr() const { return scr_; }
    // The FP extension's control registers; only the bits that exist are kept.
    const FpControl& fp() const { return fp_; }
    void set_cpacr(std::uint32_t v);
    void set_fpccr(std::uint32_t v);
    void set_fpcar(std::uint32_t v);
    void set_fpdscr(std::uint32_t v);
    // Counts the writes of CCR, CPACR, FPCCR and FPDSCR, and the changes of
    // LSPACT, so that the core's traps (what it must see before an
    // instruction runs) are worked out again only when one may have moved.
    std::uint64_t trap_changes() const { return trap_changes_; }

    FaultStatus& status() { return status_; }
    const FaultStatus& status() const { return status_; }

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
    unsigned current() const { return current_; }
    // Whether a WFI would end now: an exception that would preempt if PRIMASK
    // were clear (B1.5.19).  The core sleeps until this holds.
    bool wfi_wakes(const CoreState& state) const;
    // WFE: true when it goes on at once (the event register was set, and is
    // now clear), false when the core sleeps until wfe_wakes().
    bool wfe(const CoreState& state);
    bool wfe_wakes(const CoreState& state) const;
    void send_event() { event_ = true; }  // SEV
    bool event_register() const { return event_; }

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
        return (fpscr & ~kFpscrModeBits) | (fp_.fpdscr & kFpscrModeBits);
    }

    bool locked_up() const { return lockup_.has_value(); }
    const std::optional<std::string>& lockup() const { return lockup_; }

    // How messages name code addresses ("0x00000338 (Default_Handler)").
    void set_namer(std::function<std::string(std::uint32_t)> namer) { namer_ = std::move(namer); }
    // The chip's names of its device interrupts, by number, for the messages.
    void set_device_interrupts(std::span<const DeviceInterrupt> names) { device_names_ = names; }
    std::string exception_name(unsigned n) const { return sim::exception_name(n, device_names_); }

    // The whole model, for a checkpoint of the board: every member below but
    // the diagnostics, the configuration and the namer.  State added to the
    // model goes into Saved too.
    struct Saved;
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
    std::vector<Vector> vectors_;  // by exception number
    std::vector<bool> lines_;      // by device interrupt
    std::uint32_t vtor_ = 0, ccr_ = 0, scr_ = 0;
    unsigned prigroup_ = 0;
    FaultStatus status_;
    bool event_ = false;
    unsigned current_ = 0;
    std::optional<std::string> lockup_;
    std::function<std::string(std::uint32_t)> namer_;
    std::span<const DeviceInterrupt> device_names_;
    unsigned enabled_irqs_ = 0;
    FpControl fp_;
    std::uint64_t trap_changes_ = 0;
    Cycles cost_ = 0;  // the cycles of the action under way
    bool warned_fp_off_ = false;
    // highest_pending(), until pending, enabled or a priority changes.
    mutable std::optional<std::optional<unsigned>> best_;

  public:
    struct Saved {
        std::vector<Vector> vectors;
        std::vector<bool> lines;
        std::uint32_t vtor, ccr, scr;
        unsigned prigroup;
        FaultStatus status;
        bool event;
        unsigned current;
        std::optional<std::string> lockup;
        unsigned enabled_irqs;
        FpControl fp;
        std::uint64_t trap_changes;
        Cycles cost;
        bool warned_fp_off;
        std::optional<std::optional<unsigned>> best;
    };
};

inline Exceptions::Saved Exceptions::save() const {
    return {vectors_, lines_,        vtor_,         ccr_, scr_,           prigroup_, status_, event_,
            current_, lockup_,       enabled_irqs_, fp_,  trap_changes_, cost_,     warned_fp_off_, best_};
}

inline void Exceptions::restore(const Saved& s) {
    vectors_ = s.vectors;
    lines_ = s.lines;
    vtor_ = s.vtor;
    ccr_ = s.ccr;
    scr_ = s.scr;
    prigroup_ = s.prigroup;
    status_ = s.status;
    event_ = s.event;
    current_ = s.current;
    lockup_ = s.lockup;
    enabled_irqs_ = s.enabled_irqs;
    fp_ = s.fp;
    trap_changes_ = s.trap_changes;
    cost_ = s.cost;
    warned_fp_off_ = s.warned_fp_off;
    best_ = s.best;
}

// CCR and SCR bits the model acts on.
inline constexpr std::uint32_t kCcrNonbasethrdena = 1u << 0, kCcrUsersetmpend = 1u << 1, kCcrUnalignTrp = 1u << 3,
                               kCcrDiv0Trp = 1u << 4, kCcrBfhfnmign = 1u << 8, kCcrStkalign = 1u << 9;
inline constexpr std::uint32_t kScrSleeponexit = 1u << 1, kScrSleepdeep = 1u << 2, kScrSevonpend = 1u << 4;

// The fault status in words, for the end-state line: "usage fault: undefined
// instruction (UFSR.UNDEFINSTR), escalated to HardFault (HFSR.FORCED)".
// Empty when no status bit is set.
std::string describe_fault_status(const FaultStatus& status);

}  // namespace sim
