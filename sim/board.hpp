// The simulated EFR32MG12P board: the Cortex-M4 core (core.hpp) with its
// exception model (exceptions.hpp) and system control space (SysTick, NVIC,
// SCB, the FPU's registers, the DWT and DEMCR), 1 MB of flash at 0, 256 KB
// of RAM at 0x20000000 with the bit-band aliases of both, and models of the
// blocks the firmware uses (EMU, CMU, GPIO, USART0), with USART0's line
// going to a terminal and its interrupt lines to the NVIC.  This is where
// the blocks are wired together, time is skipped while the firmware only
// polls or sleeps, and a run's end is put in words.
//
// Known limits of the model:
// - Time is the core's cycles at 19 MHz, by the Cortex-M4's published
//   instruction and exception timings (timing.hpp), not measured against a
//   chip.
// - A pending interrupt is taken at the first boundary between translated
//   blocks after it pends, never inside a Thumb IT block: up to one block
//   later than on the chip.  Emulation is only ever stopped at such a
//   boundary, at a debugger breakpoint, or before an instruction the core
//   traps (core.hpp); inside an IT block this Unicorn version would lose the
//   IT state, and a trap there is taken after the block.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "sim/cpu/core.hpp"
#include "sim/cpu/dcb.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/fpu.hpp"
#include "sim/cpu/nvic.hpp"
#include "sim/cpu/scb.hpp"
#include "sim/cpu/systick.hpp"
#include "sim/cpu/unicorn_core_access.hpp"
#include "sim/mmio/bus.hpp"
#include "sim/mmio/peripheral.hpp"
#include "sim/wire/pins.hpp"
#include "sim/wire/terminal.hpp"
#include "sim/board/end_words.hpp"
#include "sim/board/input_queue.hpp"
#include "sim/board/poll_watch.hpp"
#include "sim/board/ram_tracker.hpp"
#include "sim/board/transcript.hpp"
#include "sim/board/types.hpp"

namespace sim {

// The chip's blocks, held by pointer: their headers are the board's own
// business (board.cpp), so that a change in a model rebuilds the board and
// whoever looks at that model, not every driver of the board.
class Emu;
class Cmu;
class Gpio;
class Usart;
class VcdWriter;

inline constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 0x00100000;
inline constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 0x00040000;
// The flash controller's READCTRL resets to MODE = WS1, and this firmware
// never changes it.
inline constexpr unsigned kFlashWaitStates = 1;




struct BoardConfig {
    double terminal_baud = 115200.0;
    std::uint32_t ram_seed = 0x5EED1234;  // the power-on garbage in RAM
    bool trace = false;                   // keep every peripheral access
    // Follow every RAM access for memory_report() and stack_depth_from_writes()
    // (a hook on every load and store: only when a report is wanted).
    bool track_memory = false;
    // With track_memory: the image's variables (by symbol) whose reads
    // before anything was stored into them are warned of and reported.
    std::vector<std::string> checked_variables;
};

class Board : private Diagnostics, private CoreListener, private Memory {
  public:
    explicit Board(const elf::Image& image, BoardConfig config = {});
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Power-on: RAM filled with garbage, peripherals and core reset.
    void power_on();
    // Reset with RAM kept, as after a reset pin or a debugger reset.
    void warm_reset();
    // The cycle of the last power-on or warm_reset(): where the run that
    // whoever drives the board started from there began.  A reset the
    // firmware asks for itself (SYSRESETREQ) stays part of its run.
    Cycles reset_at() const { return reset_at_; }

    using Until = RunUntil;
    // Runs until the firmware ends (halts, is stuck, faults), or until the
    // condition.  `limit` is an absolute cycle count for Until::Cycles, and a
    // safety net otherwise.
    RunResult run(Until until = Until::Halt, Cycles limit = ~Cycles{0});
    // Executes exactly one instruction (for the debugger), whatever the
    // host's look asks meanwhile: a stop requested during a step is dropped,
    // since the step ends by itself.
    RunResult step();
    // The debugger's range step (gdb's `next` and `step` through a line): the
    // runs from now on end (End::Breakpoint) before the first instruction
    // outside [from, to) after the first; idle time, input and interrupts
    // go as in any run.  Until set again or cleared (nullopt).
    void set_step_range(std::optional<Core::Range> range) { core_.set_step_range(range); }
    // Asks a running run() to stop at the next block boundary; safe to call
    // from a hook or a signal-free context of the same thread.
    void request_stop() {
        stop_requested_ = true;
        core_.attend();
    }
    // The host's look outside (a debugger's socket, the terminal, signals):
    // `poll` is called while run() executes whenever virtual time has passed
    // the next multiple of `every` cycles, at a block boundary, after a skip
    // over idle time or asleep, so that a busy, polling or sleeping firmware
    // alike is looked after.  It may type, and request_stop().
    void set_periodic(std::function<void()> poll, Cycles every = kLookEvery) {
        periodic_ = std::move(poll);
        look_every_ = every == 0 ? kLookEvery : every;
        next_look_ = now();
        core_.attend();
    }
    static constexpr Cycles kLookEvery = 19'000;  // 1 ms of the chip's
    // Paces virtual time to something outside, such as the wall clock: it is
    // called with the present cycle and one the board is about to reach (at
    // each look, with the two equal, and before each skip over idle time),
    // and returns the cycle the board may reach: `target` once its time has
    // come, or an earlier one when something outside wants a look first (the
    // board then looks at once, at that cycle).
    using Pacer = std::function<Cycles(Cycles now, Cycles target)>;
    void set_pacer(Pacer pacer) {
        pacer_ = std::move(pacer);
        core_.attend();
    }

    // Lets the peripherals finish what they have started (bytes on the wire,
    // input on the line, oscillator start-ups) without running the core.
    void settle();

    // Calls a routine of the image by symbol, as the debugger would: r0..r3
    // from args, LR pointing at a return trap.  Then run() until it returns;
    // the result is r0.
    void prepare_call(const std::string& symbol, std::vector<std::uint32_t> args = {});

    // ---- the terminal side ------------------------------------------------
    void type(const std::string& bytes) { input({InputChunk::When::Now, 0, false, bytes}); }
    // Bytes a live terminal sent just now: held, behind what is held already,
    // until the firmware is ready for input, then sent at the terminal's
    // pace, never before now.
    void type_live(const std::string& bytes);
    void input(InputChunk chunk);
    // Whether queued input remains that has not yet reached the receiver.
    bool input_pending() const;
    // Live input (an interactive terminal, a pipe): the caller delivers bytes
    // with type_live() when they come, and run() returns InputWanted when the
    // firmware waits for input, nothing is queued and nothing else can
    // happen, instead of ending.
    void set_live_input(bool live);
    void set_output(std::function<void(std::uint8_t, Cycles)> sink) { transcript_.set_output_sink(std::move(sink)); }
    // Records the pins and USART0's flags from now on as a Value Change Dump
    // (vcd.hpp) on `out`; finish_waveforms(), or the end of the board,
    // writes the rest.
    void write_waveforms(std::unique_ptr<std::ostream> out);
    void finish_waveforms();
    const std::string& output() const { return transcript_.output(); }
    const std::vector<Cycles>& output_times() const { return transcript_.output_times(); }

    // ---- inspection ---------------------------------------------------------
    Cycles now() const { return core_.now(); }
    // The part of now() that passed without an instruction running: polling
    // loops skipped to their next event, and settle().  The rest of now() is
    // the instructions' own cycles.
    Cycles skipped() const { return core_.idle(); }
    std::uint64_t instructions() const { return core_.instructions(); }
    std::uint32_t pc() const;
    // After WFI or WFE, until something wakes the core.
    bool asleep() const { return asleep_.has_value(); }
    // "0x00000326 (main+62)": an address as every message of the board names it.
    std::string where(std::uint32_t pc) const;
    std::uint32_t reg(int unicorn_reg) const;
    void set_reg(int unicorn_reg, std::uint32_t value);
    // The FPU's D registers (UC_ARM_REG_D0 to D15), for the debugger.
    std::uint64_t reg64(int unicorn_reg) const { return core_.reg64(unicorn_reg); }
    void set_reg64(int unicorn_reg, std::uint64_t value);
    // Memory as the debugger sees it: flash, RAM and peripheral registers (the
    // latter through the models, a word at a time where one is aligned, with
    // their side effects but none of the firmware's diagnostics).  False when
    // the address is not mapped.
    bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length);
    bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t length);
    std::uint32_t read_word(std::uint32_t address);

    const std::vector<Access>& trace() const { return transcript_.trace(); }
    void set_trace_sink(std::function<void(const Access&)> sink) { transcript_.set_trace_sink(std::move(sink)); }
    const std::vector<Warning>& warnings() const { return transcript_.warnings(); }
    void set_warning_sink(std::function<void(const Warning&)> sink) { transcript_.set_warning_sink(std::move(sink)); }
    // The last fault the core took since the reset, in words.
    const std::optional<CoreFault>& fault() const { return fault_; }
    // With BoardConfig::track_memory only (std::logic_error otherwise).
    MemoryReport memory_report() const;
    // The stack is the one the core starts on: down from the initial SP of
    // the vector table to the section that reserves it (STACK here), or to
    // the highest section below the SP (layout::initial_stack).  False when
    // the initial SP is not in RAM, and there is no stack to measure.
    bool stack_known() const { return ram_.stack_known(); }
    // Fills the stack with a pattern; stack_depth() is then how far down it was used.
    void paint_stack();
    std::uint32_t stack_depth() const;
    // The same depth from the lowest store the CPU made into STACK; with
    // BoardConfig::track_memory only.
    std::uint32_t stack_depth_from_writes() const;

    Usart& usart() { return *usart_; }
    // What is outside the chip: the pins, and the terminal at the far end of
    // USART0's (PA0, PA1).
    PinMap& pins() { return pins_; }
    Terminal& terminal() { return terminal_; }
    const Terminal& terminal() const { return terminal_; }
    static constexpr Pin kUsart0Tx{'A', 0}, kUsart0Rx{'A', 1};
    Exceptions& exceptions() { return exc_; }
    Cmu& cmu() { return *cmu_; }
    Gpio& gpio() { return *gpio_; }
    const elf::Image& image() const { return image_; }

    // ---- debugger support ---------------------------------------------------
    void add_breakpoint(std::uint32_t address) { core_.add_breakpoint(address); }
    void remove_breakpoint(std::uint32_t address) { core_.remove_breakpoint(address); }
    // Watchpoints ('w' write, 'r' read, 'a' access) on RAM, on the peripheral
    // registers (through the models) and, for reads, on flash: execution
    // stops right after the instruction that touched [address, address +
    // length).  Returns why one cannot work instead of setting it.
    std::optional<std::string> add_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
        return core_.add_watchpoint(address, length, kind);
    }
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
        core_.remove_watchpoint(address, length, kind);
    }
    // The watchpoint hit by the last run, if that is why it stopped.
    std::optional<WatchHit> watch_hit() const { return watch_report_; }

    static std::string describe(const Access& a);

    // ---- checkpoints and history (sim/replay/) ------------------------------
    // The whole board, for a checkpoint: the core, RAM, every model, the
    // board's own state (input held back, sleep, the watch on polling loops,
    // a pending reset, the watchpoint last hit) and how much the firmware has
    // sent.  RAM goes in pages; a page equal to the one in `previous` (the
    // pages of another checkpoint) is shared with it, not copied.  From BoardHistory::at_deadline only where
    // can_checkpoint() holds, or between runs.
    struct Saved;
    static constexpr std::uint32_t kRamPage = 2048;
    using RamPages = std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>;
    Saved save(const RamPages* previous = nullptr) const;
    // Between runs.  The output, its times, the trace and the warnings go
    // back to their length at the checkpoint, taken from `whole` (what they
    // were at a later point of the same run); without it they stay as they
    // are, for restore_transcript() to set.
    using Transcript = sim::Transcript::Whole;
    void restore(const Saved& saved, const Transcript* whole = nullptr);
    // At a block boundary of run(), not of step(): nothing under way that a
    // checkpoint would not hold (a stop asked for, an IT block, a breakpoint
    // being stepped over).
    bool can_checkpoint() const;
    void set_history(BoardHistory* history) { history_ = history; }
    // The board hands it to the core at the end of each look at a boundary,
    // and a run's first boundary always looks.
    void set_history_deadline(Cycles at) { history_due_ = at; }
    // While the history replays what has been seen already: nothing goes to
    // the output, trace and warning sinks or the waveform file, nothing is
    // paced to the wall clock, and the periodic look outside is not made.
    void set_replaying(bool replaying);
    Core& core() { return core_; }
    // What restore() shortens, whole, so that it can be put back.
    Transcript transcript() const { return transcript_.whole(); }
    void restore_transcript(Transcript t) { transcript_.restore_whole(std::move(t)); }

  private:
    bool tell(const Operation& op);
    void reset_board();
    void hold(InputChunk chunk);
    RunResult run_until(Until until, Cycles limit);
    RunResult step_once();
    // Diagnostics
    void warn(Cycles when, const std::string& block, const std::string& message) override;
    Diagnostics& diagnostics() { return *this; }

    // Memory: the RAM behind SRAM's bit-band alias.
    bool read_ram(std::uint32_t address, std::uint8_t* out, std::size_t length) override;
    bool write_ram(std::uint32_t address, const std::uint8_t* data, std::size_t length) override;

    // CoreListener
    void at_block_boundary(const CodeBlock& next, unsigned repeats) override;
    Cycles next_deadline();
    FpStep fp_instruction(std::uint32_t pc, bool in_it_block) override;
    void not_done_in_it_block(std::uint32_t pc, Insn::Special what) override;

    void map_memory();
    void reset_core();

    // ---- exceptions, interrupts and sleep (board_exceptions.cpp) ------------
    // How the core waits for something to happen: in a loop that only an
    // exception can leave, or asleep after WFI or WFE.
    enum class Idle { Loop, Wfi, Wfe };
    std::optional<RunResult> take_fault(const CoreFault& fault);
    std::optional<RunResult> exception_exit(const Core::Exit& x);
    std::optional<RunResult> outcome(const Outcome& o);
    std::optional<RunResult> take_pending();
    // The core's traps as the exception model's state has them now.
    void sync_traps();
    std::optional<RunResult> fp_context();
    void system_reset();
    bool exception_due();
    void update_due();
    void catch_up();
    std::optional<RunResult> sleep();
    std::optional<Ending> idle_step(const CoreState& s, Idle how, std::uint32_t at);
    bool input_could_wake(const CoreState& s, Idle how) const;
    bool awake(const CoreState& s) const;
    Ending loop_end(std::uint32_t address) const;
    std::string sleep_end(const CoreState& s, Idle how, std::uint32_t at) const;
    std::vector<end_words::Unraisable> unraisable_interrupts() const;
    bool fault_active() const;

    std::uint32_t mmio_read(std::uint32_t address, unsigned size, const Site& site);
    void mmio_write(std::uint32_t address, unsigned size, std::uint32_t value, const Site& site);
    void record(const Site& site, const Bus::Target& t, bool write, unsigned size, std::uint32_t address,
                std::uint32_t value);
    void on_ram_access(std::uint32_t address, unsigned size, bool write);
    bool read_registers(std::uint32_t address, std::uint8_t* out, std::size_t length);
    bool write_registers(std::uint32_t address, const std::uint8_t* data, std::size_t length);
    unsigned debugger_access_size(std::uint32_t address, std::size_t left);
    void after_debugger_access();
    void watch_for_polling(const CodeBlock& next, unsigned repeats);
    std::optional<RunResult> exit_result(const Core::Exit& x);
    std::optional<Cycles> next_event() const;
    void release_waiting_input();
    void release_held();
    // When the first held chunk is due, if it waits for a delay.
    std::optional<Cycles> held_due() const;
    bool waiting_input_held() const;
    void look_outside();
    void offer_input_to_interrupt();
    void skip_to(Cycles when);
    void stop_with(End end, std::string message);
    // `stepped`: found by visit_for_polling(), where the debugger's step
    // goes on whatever it finds; only a run ends here.
    void on_stationary(std::uint32_t address, const Reads& reads, bool stepped = false);
    void visit_for_polling();
    std::uint32_t image_word(std::uint32_t address);
    void deliver(InputChunk chunk, Cycles at);
    bool in_default_handler(std::uint32_t pc) const;
    RunResult finish(End end, std::string message);

    const elf::Image& image_;
    BoardConfig config_;
    // The pins and the parts outside the chip: a reset of the chip does not
    // touch them.
    PinMap pins_{kUsart0Tx, kUsart0Rx};
    Terminal terminal_;
    Core core_;
    std::unique_ptr<Emu> emu_;
    std::unique_ptr<Cmu> cmu_;
    std::unique_ptr<Gpio> gpio_;
    std::unique_ptr<Usart> usart_;
    Exceptions exc_;
    std::unique_ptr<SysTick> systick_;
    std::unique_ptr<Nvic> nvic_;
    std::unique_ptr<Scb> scb_;
    std::unique_ptr<Fpu> fpu_;
    std::unique_ptr<Dwt> dwt_;
    std::unique_ptr<Dcb> dcb_;
    UnicornCoreAccess access_;         // the exception model's way into the core
    std::vector<Peripheral*> blocks_;  // the models, for time and reset
    Bus bus_;
    // Each MMIO page's accesses, for the bus to hand to the block they land in.
    struct Mapping final : MmioHandler {
        Mapping(Board* b, std::uint32_t p) : board(b), page(p) {}
        Board* board;
        std::uint32_t page;
        std::uint32_t mmio_read(std::uint32_t offset, unsigned size, const Site& site) override {
            return board->mmio_read(page + offset, size, site);
        }
        void mmio_write(std::uint32_t offset, unsigned size, std::uint32_t value, const Site& site) override {
            board->mmio_write(page + offset, size, value, site);
        }
    };
    std::vector<std::unique_ptr<Mapping>> mappings_;

    Cycles limit_ = 0;
    Until until_ = Until::Halt;
    Cycles reset_at_ = 0;
    bool stop_requested_ = false;
    std::optional<RunResult> stop_;  // why the block boundary stopped emulation
    bool reset_requested_ = false;   // SYSRESETREQ, done at the next block boundary
    std::optional<Idle> asleep_;     // after WFI or WFE, until something wakes the core
    // The models' next event, when one could pend an interrupt: the block
    // boundary brings them up to it.  Worked out again after anything that
    // may move it.
    Cycles due_ = ~Cycles{0};
    bool due_stale_ = true;
    std::uint64_t trap_changes_seen_ = ~std::uint64_t{0};  // Exceptions::trap_changes() at the last sync_traps()
    bool warned_it_context_ = false;
    unsigned warned_in_it_ = 0;  // a bit for each Insn::Special told once (not_done_in_it_block)
    std::uint32_t fpca_seen_ = 0;  // CONTROL.FPCA at the last sync_traps()
    Pacer pacer_;

    PollWatch poll_;

    InputQueue input_;

    std::unique_ptr<std::ostream> vcd_out_;
    std::unique_ptr<VcdWriter> vcd_;

    sim::Transcript transcript_;
    std::optional<CoreFault> fault_;      // the last fault taken

    RamTracker ram_;

    std::optional<WatchHit> watch_report_;

    std::uint32_t call_return_ = 0;
    std::function<void()> periodic_;
    Cycles look_every_ = kLookEvery, next_look_ = 0;

    BoardHistory* history_ = nullptr;
    Cycles history_due_ = ~Cycles{0};
    bool stepping_ = false;  // inside step()
    // The pacer and the look outside while the history replays.
    struct Muted {
        Pacer pacer;
        std::function<void()> periodic;
    };
    std::optional<Muted> muted_;

  public:
    struct Saved {
        Core::Saved core;
        RamPages ram;  // kRamSize / kRamPage pages
        std::vector<std::any> blocks;  // each register block's checkpoint(), in the order of blocks_
        PinMap::Saved pins;
        Terminal::Saved terminal;
        Exceptions::Saved exceptions;
        Bus::Saved bus;
        bool stop_requested, reset_requested;
        Cycles reset_at;
        // Why a boundary stopped the core is not kept: each run and step
        // clears it first, and no checkpoint is taken while it is set.
        std::optional<Idle> asleep;
        Cycles due;
        bool due_stale;
        PollWatch::State poll;
        InputQueue::State input;
        bool warned_it_context;
        unsigned warned_in_it;
        sim::Transcript::State transcript;
        std::optional<CoreFault> fault;
        RamTracker::State ram_tracker;
        std::optional<WatchHit> watch_report;
        std::uint32_t call_return;
        Cycles next_look;
        // Memory held by this checkpoint, the pages shared with the one
        // before not counted; the part of it that is not RAM pages.
        std::size_t bytes = 0, fixed_bytes = 0;
    };
};


}  // namespace sim
