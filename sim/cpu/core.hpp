// The board's processor: Unicorn's Cortex-M4, with the hooks that give it the
// chip's time, tell where an access came from, and stop it for a debugger.
//
// Time is counted per translated block.  Unicorn calls the block hook as each
// block starts; the block is decoded the first time it is seen and its cost
// (timing.hpp) kept, so running it again costs one lookup.  What a block costs
// depends on how it ends (a branch taken or not, known from the next block)
// and, for divisions, on the operands (an instruction hook on the divide).
// A block left early, by a fault or a stop, counts up to where it stopped.
//
// Hooks are installed only where they are needed: a code hook on each
// breakpoint's own address, instruction hooks where a block divides or needs
// a fence (access_site.hpp), memory hooks on each watchpoint's range and on
// RAM only while the board keeps a memory report, and a code hook on every
// instruction only while a watchpoint is set or the debugger steps (through
// one instruction or a range).  A block
// that needs instruction hooks it was translated without is stopped before
// it runs, and translated again.
//
// The traps are instruction hooks too (Traps, set by whoever runs the core):
// on the accesses that must be aligned whatever CCR says (LDRD, STRD, LDM,
// STM, LDREX/STREX, the FP loads and stores, away from SP) where they occur;
// on LDR, STR and the halfword forms only while CCR.UNALIGN_TRP is set; on
// the FP instructions only while their checks matter (Traps::fp: CPACR
// denies them, a lazy save is pending, or a new context would differ from
// this Unicorn's own); on the divides already hooked for their time.  Each
// block's hooks follow the traps as they were when it last started: a change
// costs the blocks that have such instructions one translation more, and no
// block anything per run.  A trap stops the core before the instruction, so
// the stacked PC is the faulting instruction's.  Inside an IT block this
// Unicorn goes on to the end of the block first (unicorn_core_access.hpp):
// there the fault comes after the block, and says so.
// An MRS of CONTROL is hooked where it occurs, with the instruction after it,
// to clear the bit 3 this Unicorn shows (see unicorn_core_access.hpp).
// Two kinds of instruction this Unicorn gets wrong are hooked where they
// occur and done by the core itself, stopped before them (Insn::Special):
// a STREX after the exception model cleared the local monitor fails (this
// Unicorn's own monitor cannot be reached), and a VCVT from fixed point to
// floating point rounds to nearest while FPSCR.RMode says otherwise (this
// Unicorn rounds by RMode).  Inside an IT block, where the core cannot
// stop, the listener is told instead.  A branch to an even address, which
// this Unicorn ends as an invalid instruction with the Thumb bit clear, is
// an INVSTATE fault.
//
// The block boundary is the one place where the board looks at time, input
// and polling loops (CoreListener), and where a pending exception can be
// entered; a stop asked for inside an IT block waits for the first boundary
// outside it, as this Unicorn version would lose the IT state of a core
// stopped there.  Most boundaries need none of that: a step from one block to
// another that has been taken before adds its cost, worked out the first
// time, and compares the time with the listener's next deadline.  The
// listener is called only at a deadline, after a state change (a peripheral
// access, a watchpoint hit, a stop asked for, an attend()), after a block
// that may have changed the execution priority (MSR, CPS), at the first
// block of a run, and for each pass of a block that runs again right after
// itself without storing (a loop that may be waiting for something), unless
// the block counts (CodeBlock::counts).  A WFI or WFE ends the run
// (Halt::Wait), with the PC after it: the core sleeps there until whoever
// runs it has an event to wake it.
// Exceptions are not the core's business either: an SVC, an exception
// return, a fault end the run, and whoever runs the core enters or leaves
// the handler (exceptions.hpp) before it runs again.
// (This Unicorn ends a run after a WFI as if done, and after a WFE as after
// an undefined instruction; the decoded block tells them apart.)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cpu/access_site.hpp"
#include "sim/cpu/timing.hpp"

struct uc_struct;
struct uc_context;

namespace sim {

// What stopped the core in an instruction, in words, for the exception
// model to take as a fault and for the messages.
struct CoreFault {
    enum class Cause {
        Other,      // an error of this Unicorn that the chip has no fault for
        Fetch,      // an instruction fetch the bus refused
        Read,       // a load the bus refused
        Write,      // a store the bus refused
        Undefined,  // an instruction the core does not know
        InvalidState,   // execution with the Thumb bit clear, after a branch to an even address
        NoCoprocessor,  // a trap: an FP instruction CPACR denies
        Unaligned,      // a trap: an unaligned access that must be aligned
        DivideByZero,   // a trap: SDIV or UDIV by zero with CCR.DIV_0_TRP
    };
    std::string kind;       // "bus fault", "usage fault", ...
    std::string detail;     // what went wrong, with the addresses
    std::uint32_t pc;       // the instruction that faulted (for a fetch, the address fetched)
    std::optional<std::uint32_t> address;
    Cause cause = Cause::Other;
    // A trap inside an IT block, taken once the core had run to the block's
    // end: where it goes on, the instruction after the block.
    std::optional<std::uint32_t> resume_at = std::nullopt;
    // The trap was on an FP instruction: its FP check comes first
    // (ExecuteFPCheck, before the access), and may make a new FP context.
    bool fp = false;
};

// Where and when an access by the core happened: the instruction's address
// and the cycle it started.
struct Site {
    std::uint32_t pc;
    Cycles when;
};

// A region of peripheral registers, as the core hands its accesses on.
class MmioHandler {
  public:
    virtual ~MmioHandler() = default;
    virtual std::uint32_t mmio_read(std::uint32_t offset, unsigned size, const Site& site) = 0;
    virtual void mmio_write(std::uint32_t offset, unsigned size, std::uint32_t value, const Site& site) = 0;
};

// What becomes of an FP instruction that the core's traps saw coming.
struct FpStep {
    enum class Kind {
        Run,            // let it run
        Stop,           // stop before it (Core::Halt::FpContext), outside an IT block only
        NoCoprocessor,  // CPACR denies it: a NOCP usage fault
    };
    Kind kind = Kind::Run;
    Cycles cycles = 0;  // spent first, by a lazy save
};

class CoreListener {
  public:
    virtual ~CoreListener() = default;
    // Before `next` runs, between two blocks, when the core has a reason to
    // call (see above); Core::set_deadline() says when it is next wanted.
    // `repeats`: how many times in a row `next` has just run, 0 when another
    // block ran before it or the run has just started.  Core::stop() from
    // here ends the run with `next` not yet run.
    virtual void at_block_boundary(const CodeBlock& next, unsigned repeats) = 0;
    // Before an FP instruction runs, while Core::Traps::fp is set.
    virtual FpStep fp_instruction(std::uint32_t pc, bool in_it_block) {
        (void)pc;
        (void)in_it_block;
        return {};
    }
    // An instruction the core does in this Unicorn's place (Insn::Special)
    // ran inside an IT block, where the core cannot stop: as this Unicorn
    // does it (a STREX that should fail stores, a conversion from fixed
    // point rounds by FPSCR.RMode).
    virtual void not_done_in_it_block(std::uint32_t pc, Insn::Special what) {
        (void)pc;
        (void)what;
    }
};

// RAM accesses for the board's memory reports.  Where one happened costs a
// look at the block: ask Core::access_site from inside, only when it matters.
using RamObserver = std::function<void(std::uint32_t address, unsigned size, bool write)>;

struct WatchHit {
    char kind;  // 'w', 'r' or 'a', as the debugger set it
    std::uint32_t address;
    bool operator==(const WatchHit&) const = default;
};

// While the board replays its history (sim/replay/), the debugger's
// breakpoints and watchpoints are told here instead of stopping the core.
// A count is the instructions run: for a breakpoint, before the instruction
// at its address; for a watchpoint, once the instruction that touched the
// range is done.
class HitListener {
  public:
    virtual ~HitListener() = default;
    virtual void breakpoint_hit(std::uint32_t address, std::uint64_t count) = 0;
    virtual void watch_hit(const WatchHit& hit, std::uint64_t count) = 0;
};

class Core {
  public:
    struct Config {
        std::uint32_t flash_base = 0x00000000, flash_size = 0x00100000;
        std::uint32_t ram_base = 0x20000000, ram_size = 0x00040000;
        // The flash controller's wait states (READCTRL MODE after reset).
        unsigned flash_wait_states = 1;
    };

    // Maps the flash (read and execute) and the RAM.
    Core(CoreListener& listener, const Config& config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- the memory map ----------------------------------------------------
    void map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler& handler);
    // Flash and RAM as they are, without the models; false where nothing is.
    bool read(std::uint32_t address, void* out, std::size_t length) const;
    // Flash too, as a loader writes it: the code translated from it is dropped.
    bool write(std::uint32_t address, const void* data, std::size_t length);
    bool in_flash(std::uint32_t address, std::size_t length = 1) const;
    bool in_ram(std::uint32_t address, std::size_t length = 1) const;
    bool in_mmio(std::uint32_t address, std::size_t length = 1) const;

    // ---- registers (Unicorn's register numbers) -------------------------------
    std::uint32_t reg(int unicorn_reg) const;
    void set_reg(int unicorn_reg, std::uint32_t value);
    std::uint64_t reg64(int unicorn_reg) const;  // the D registers
    void set_reg64(int unicorn_reg, std::uint64_t value);
    std::uint32_t pc() const;
    bool inside_it_block() const;
    // The PC was reached by a branch (or an exception's entry or return), not
    // by going on from the instruction before: where any run starts a block.
    bool at_branch_target() const { return tail_ == nullptr; }

    // ---- time ------------------------------------------------------------------
    // Exact between blocks; during one, an access's time is in its Site.
    Cycles now() const { return st_.cycles; }
    std::uint64_t instructions() const { return st_.instructions; }
    // How many blocks that store have been started: where it has not moved,
    // nothing was stored in between.
    std::uint64_t storing_blocks() const { return st_.storing_blocks; }
    // The part of now() that passed without instructions (idle_until).
    Cycles idle() const { return st_.idle; }
    void idle_until(Cycles when);
    // Cycles the core spent between runs, not on instructions: exception
    // entry and return.
    void spend(Cycles cycles) { st_.cycles += cycles; }
    // The chip's reset: the flash cache is cold again and no block is under way.
    void reset();

    // ---- running ------------------------------------------------------------------
    enum class Halt {
        Stopped,     // stop() at a block boundary
        Breakpoint,  // before the instruction at a breakpoint
        Watchpoint,  // right after the instruction that touched a watched range
        Step,        // step() done
        Fault,       // a bus fault (fault holds what and where)
        Exception,   // the CPU raised an exception (exception holds QEMU's number)
        Wait,        // WFI or WFE (see event): the core sleeps until an event, the PC after it
        Until,       // run(until) reached its address
        FpContext,   // before an FP instruction, for the FP context it needs (FpStep::Kind::Stop)
    };
    struct Exit {
        Halt why;
        CoreFault fault{};
        unsigned exception = 0;
        bool event = false;  // for Wait: a WFE rather than a WFI
    };
    // From pc() until something stops it.
    Exit run(std::optional<std::uint32_t> until = std::nullopt);
    // Exactly one instruction.
    Exit step();
    // From CoreListener::at_block_boundary.
    void stop() {
        stop_requested_ = true;
        attend();
    }
    // The listener is called at the first block boundary at or after `when`
    // (virtual time), and no later.
    void set_deadline(Cycles when) {
        // A deadline_ of 0 is attention asked for, which stays; or a listener
        // deadline of 0, which asked for the next boundary all the same.
        if (deadline_ != 0) deadline_ = when;
        listener_deadline_ = when;
    }
    // Something changed that the listener must look at: it is called at the
    // next block boundary.
    void attend() { deadline_ = 0; }

    // ---- traps ------------------------------------------------------------------------
    // What the core must see before an instruction runs (see above).
    struct Traps {
        bool fp = false;              // FP instructions go to CoreListener::fp_instruction
        bool unaligned = false;       // CCR.UNALIGN_TRP
        bool divide_by_zero = false;  // CCR.DIV_0_TRP
        bool operator==(const Traps&) const = default;
    };
    void set_traps(const Traps& traps);
    // After a Halt::FpContext: the FP instruction at the PC runs without
    // being handed over again.
    void resume_past_trap() { st_.skip_trap_at = pc(); }

    // ---- the exception model's way in -----------------------------------------------
    // The PC was moved between runs to code that does not follow what ran
    // before (an exception entered or returned): no pipelining across.
    void redirected() {
        tail_ = nullptr;
        st_.skip_trap_at = ~0u;
    }
    // The Unicorn engine, for the exception model's way in (unicorn_core_access.hpp).
    uc_struct* engine() const { return uc_; }
    // ClearExclusiveLocal(), at exception entry and return: the next STREX
    // fails unless an LDREX comes first.  This Unicorn's own monitor is out
    // of reach, so the core fails the STREX itself.
    void clear_exclusive_monitor() { st_.monitor_cleared = true; }

    // ---- the debugger ---------------------------------------------------------------
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    // kind 'w' write, 'r' read, 'a' access.  Returns why it cannot work, if it
    // cannot: nothing mapped there, or a write to flash, which the core cannot do.
    std::optional<std::string> add_watchpoint(std::uint32_t address, std::uint32_t length, char kind);
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, char kind);
    // The watchpoint the last run stopped for.
    std::optional<WatchHit> watch_hit() const { return watch_hit_; }
    // The debugger's range step: runs stop (Halt::Step) before the first
    // instruction outside [from, to) once one instruction has run since the
    // range was set, wherever it was; the boundaries in between are a run's.
    // Kept over runs until it is set again or cleared (nullopt).
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    void set_step_range(std::optional<Range> range);

    // ---- checkpoints and replay (sim/replay/) ----------------------------------------
    // The core's whole state: Unicorn's CPU context, the time, the flash
    // cache, the pipelining across the next block boundary and where a
    // breakpoint was left.  Unicorn's context holds every register, the FP
    // ones and the IT bits included, and its internal state; not the memory,
    // the translated code or the hooks.  Taken between runs, or from
    // CoreListener::at_block_boundary before anything there has changed, and
    // restored between runs.
    struct Saved;
    Saved save() const;
    void restore(const Saved& saved);

    // While replaying: the debugger's breakpoints and watchpoints tell
    // `listener` of every hit, and stop the core only past `floor`
    // instructions (a breakpoint whose count is more, a watchpoint touched
    // by a later instruction).  nullptr: back to stopping at every hit.
    void replay_hits(HitListener* listener, std::uint64_t floor);
    // Stops before the instruction at `address` when `count` instructions
    // have run, as a breakpoint, a watchpoint (`hit`) or a step would.
    // From at_block_boundary, for an address without a hook yet, the block
    // is translated again first; false when that cannot be done there (in
    // an IT block, whose state this Unicorn would lose).  A stop asked for
    // already at the same address and count stays as it is.
    bool stop_before(std::uint32_t address, std::uint64_t count, Halt why, std::optional<WatchHit> hit = {});
    void clear_stops();
    // Whether the block is to be translated again before it runs (a
    // stop_before() from at_block_boundary asked for it).
    bool restarting() const { return restart_; }
    // The stop_before() the last run ended at: its address and count.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> stopped_before() const { return fired_; }
    // From at_block_boundary: the run ends here, before the block and before
    // anything more happens at the boundary, as `why` would end it.
    void halt_here(Halt why, std::optional<WatchHit> hit = {});
    // At a block boundary: nothing under way that save() would not hold (a
    // stop asked for, an IT block, a breakpoint being stepped over, a
    // watchpoint hit not yet reported, a block running again after itself,
    // whose count a restored core would not know).
    bool can_checkpoint() const {
        return !stop_requested_ && !halt_here_ && skip_breakpoint_at_ == ~0u && st_.skip_trap_at == ~0u &&
               !watch_pending_ && repeats_ == 0 && !inside_it_block();
    }

    // ---- memory reports ----------------------------------------------------------------
    // Every RAM access goes to `observer` while one is set (a hook on RAM).
    void observe_ram(RamObserver observer);
    // From inside an access's callback: the instruction that made it, and when.
    Site access_site(std::uint32_t address, unsigned size, bool write) { return site_of(address, size, write); }

  private:
    struct Callbacks;
    friend struct Callbacks;
    struct Region {
        Core* core;
        std::uint32_t base, size;
        MmioHandler* handler;
    };
    struct Watch {
        std::uint32_t address, length;
        char kind;
        std::size_t hook;  // 0 for a peripheral range: the MMIO path checks it
    };
    enum class InternalHalt { None, Restart, Replace };

    void boundary(std::uint32_t address, std::uint32_t size);
    void link(CodeBlock& from, CodeBlock& to);
    void unlink_all();
    CodeBlock& lookup(std::uint32_t address, std::uint32_t size);
    CodeBlock& decode(std::uint32_t address, std::uint32_t size, const std::vector<std::uint8_t>& code);
    // Gives the block's instructions the hooks they need now; true when that
    // changed any, so that the block must be translated again.
    bool refresh_hooks(CodeBlock& b);
    bool wants_hook(const Insn& in) const;
    void check_before(std::size_t index, const Insn& in);
    // False when the core stops before the FP instruction.
    bool check_fp(std::size_t index, const Insn& in);
    void trap(std::size_t index, const Insn& in, CoreFault fault);
    void check_special(std::size_t index, const Insn& in);
    void replace(const Insn& in, Cycles cost);
    void fix_control();
    void finish_block(std::uint32_t next_pc, const Insn* next_first);
    void start_block(CodeBlock& b);
    void stop_at(std::size_t index, Halt why);
    Cycles time_at(std::size_t index) const;
    Site site_of(std::uint32_t address, unsigned size, bool write);
    void check_watch(std::uint32_t address, unsigned size, bool write);
    void halt(Halt why);
    void drop_code(std::uint32_t address, std::size_t length);
    void drop_all_code();
    Exit start(std::uint64_t until);
    void update_code_hook();
    std::uint32_t core_register(unsigned r) const;

    bool boundary_stop();
    bool replay_code(std::uint32_t address, std::size_t index);
    std::size_t hook_instruction(std::uint32_t address);

    void on_block(std::uint32_t address, std::uint32_t size);
    void on_code(std::uint32_t address);
    std::uint32_t on_mmio_read(Region& r, std::uint32_t offset, unsigned size);
    void on_mmio_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value);
    void on_memory(bool write, std::uint32_t address, unsigned size, bool watch_only);
    bool on_invalid(int type, std::uint32_t address, unsigned size);
    void on_exception(unsigned number);

    CoreListener& listener_;
    Config config_;
    uc_struct* uc_ = nullptr;
    Decoder decoder_;
    FlashFetch flash_;
    std::vector<std::unique_ptr<Region>> regions_;

    // Decoded blocks by address and size, with a small direct-mapped table in
    // front for the blocks a loop goes round.
    std::unordered_map<std::uint64_t, std::unique_ptr<CodeBlock>> blocks_;
    std::vector<std::unique_ptr<CodeBlock>> retired_;
    static constexpr std::size_t kRecent = 256;
    std::array<CodeBlock*, kRecent> recent_{};

    // The steps between blocks that have been taken: two in each block
    // (CodeBlock::next), the rest (the many targets of a TBB or of a return)
    // here, direct-mapped by both blocks.  All are forgotten whenever a block
    // is dropped or the flash goes cold, so that none names a block that is
    // gone or a cost that has changed.
    struct alignas(64) Step {
        const CodeBlock* from = nullptr;
        Successor to;
    };
    static constexpr std::size_t kSteps = 1024;
    static std::size_t step_slot(const CodeBlock* from, std::uint64_t key);
    const Successor* successor(const CodeBlock& from, std::uint64_t key) const;
    std::vector<Step> steps_ = std::vector<Step>(kSteps);

    // What a checkpoint copies whole besides Unicorn's context, the PC, the
    // flash cache and the instruction before the next one: whatever is
    // added to the core's lasting state goes in here.  The rest of the
    // members are worked out again, or forgotten, at a restore.
    struct ControlFixup {
        std::uint32_t at;  // the instruction after the MRS
        std::uint8_t reg;
    };
    struct State {
        // Time.  While a block runs, `cycles` is its start.
        Cycles cycles = 0, idle = 0;
        std::uint64_t instructions = 0, storing_blocks = 0;
        // Not the breakpoint to step over nor the watchpoint last hit: each
        // run and step sets them again before they are looked at.
        std::uint32_t resume_at = ~0u, skip_trap_at = ~0u;
        std::optional<ControlFixup> control_fixup;
        // The local exclusive monitor as the architecture has it: cleared
        // (by an exception, or from the start) and no LDREX since.
        bool monitor_cleared = true;
    };

    CodeBlock* cur_ = nullptr;
    // The running block's time against its decoded cycles: the flash's cold
    // words and its divisions so far, and from its second instruction on the
    // first's pairing with the one before it (first_adjust_, kept apart).
    std::int64_t bias_ = 0;
    int first_adjust_ = 0;
    // Here, so that what every block boundary touches (the running block,
    // the time and the count) shares a cache line.
    State st_;
    // The running block's words that were cold at its start (time_at()).
    std::vector<FlashFetch::ColdWord> cold_;
    // The instruction before the next one, if no branch came between; it
    // lives in a decoded block, and is forgotten when blocks are dropped.
    const Insn* tail_ = nullptr;
    const Insn* start_tail_ = nullptr;
    AccessCursor cursor_;
    std::uint32_t last_code_ = ~0u;  // an instruction's hooks run once, however many it has
    unsigned repeats_ = 0;           // how many times in a row cur_ has run

    // When the listener is next called: deadline_ is what each boundary
    // compares with, 0 while something waits for the listener's attention
    // (and from the start), listener_deadline_ otherwise.
    Cycles deadline_ = 0, listener_deadline_ = ~Cycles{0};

    // Stops.
    bool stop_requested_ = false;
    std::optional<Halt> halt_;
    std::optional<std::uint32_t> boundary_;  // the block a stop at the boundary left unrun
    InternalHalt internal_ = InternalHalt::None;
    std::optional<CoreFault> fault_;
    std::optional<unsigned> exception_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stale_code_;  // to drop before the next start

    // The debugger.
    std::map<std::uint32_t, std::size_t> breakpoints_;  // address -> hook
    std::uint32_t skip_breakpoint_at_ = ~0u;

    // Instruction hooks by address, and the traps they follow.
    std::map<std::uint32_t, std::size_t> instruction_hooks_;
    std::set<std::uint32_t> control_successors_;  // the instruction after each MRS of CONTROL
    Traps traps_;
    std::uint32_t hook_epoch_ = 1;
    struct Replacing {
        const Insn* insn;
        Cycles cost;
    };
    std::optional<Replacing> replacing_;  // the instruction the core does next itself
    std::vector<Watch> watches_;
    std::optional<WatchHit> watch_pending_, watch_hit_;
    bool stepping_ = false, step_begun_ = false;
    std::optional<Range> range_;
    bool range_begun_ = false;
    std::size_t code_hook_ = 0;  // every instruction, while watching or stepping

    RamObserver ram_observer_;
    std::size_t ram_hook_ = 0;

    // Replay.
    HitListener* hits_ = nullptr;
    std::uint64_t hit_floor_ = 0;
    struct Mark {
        std::uint64_t count;
        Halt why;
        std::optional<WatchHit> hit;
    };
    std::multimap<std::uint32_t, Mark> marks_;
    std::map<std::uint32_t, std::size_t> mark_hooks_;  // address -> hook
    std::optional<std::pair<std::uint32_t, std::uint64_t>> fired_;
    Insn restored_tail_;  // what tail_ points at after restore()
    std::optional<Halt> halt_here_;
    bool running_ = false;  // inside uc_emu_start
    bool restart_ = false;    // translate the next block again first
    bool restarted_ = false;  // ... done: the boundary comes back with its repeats
    bool stop_after_restart_ = false;

  public:
    // The State itself, so that a checkpoint's time and count read as
    // saved.cycles and saved.instructions.
    struct Saved : State {
        std::shared_ptr<::uc_context> cpu;
        std::uint32_t pc;
        std::optional<Insn> tail;
        FlashFetch::Saved flash;
    };
};

}  // namespace sim
