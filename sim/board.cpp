#include "sim/board.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/usart.hpp"
#include "sim/chip/vcd.hpp"

#include "elf/layout.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "sim/chip/interrupts.hpp"
#include "sim/chip/usart_irq.hpp"

namespace sim {

namespace {

// Where a routine started by prepare_call() returns to: unmapped, so that the
// fetch from it is caught, and never a real address of the image.
constexpr std::uint32_t kCallReturn = 0x1FFFFFF0;

}  // namespace


namespace {

Core::Config core_config() {
    Core::Config c;
    c.flash_base = kFlashBase;
    c.flash_size = kFlashSize;
    c.ram_base = kRamBase;
    c.ram_size = kRamSize;
    c.flash_wait_states = kFlashWaitStates;
    return c;
}

}  // namespace

Board::Board(const elf::Image& image, BoardConfig config)
    : image_(image),
      config_(std::move(config)),
      terminal_(pins_.drive(kUsart0Rx, "the terminal"), pins_.listen(kUsart0Tx, "the terminal")),
      core_(*this, core_config()),
      emu_(std::make_unique<Emu>(diagnostics())),
      cmu_(std::make_unique<Cmu>(diagnostics())),
      gpio_(std::make_unique<Gpio>(diagnostics(), *cmu_)),
      usart_(std::make_unique<Usart>(diagnostics(), *cmu_, *gpio_, pins_.drive(kUsart0Tx, "USART0"),
                                     pins_.listen(kUsart0Rx, "USART0"), terminal_)),
      exc_(diagnostics()),  // NOLINT(bugprone-throw-keyword-missing): the exception model, not a C++ exception
      systick_(std::make_unique<SysTick>(diagnostics(), exc_)),
      nvic_(std::make_unique<Nvic>(diagnostics(), exc_)),
      scb_(std::make_unique<Scb>(diagnostics(), exc_)),
      fpu_(std::make_unique<Fpu>(diagnostics(), exc_)),
      dwt_(std::make_unique<Dwt>(diagnostics())),
      dcb_(std::make_unique<Dcb>(diagnostics(), *dwt_)),
      access_(core_.engine(), {{kFlashBase, kFlashSize, false}, {kRamBase, kRamSize, true}},
              [this] { core_.clear_exclusive_monitor(); }),
      bus_(diagnostics(), chip_map()),
      transcript_(config_.trace),
      ram_(image, kRamBase, kRamSize, config_.checked_variables, config_.track_memory) {
    terminal_.set_baud(config_.terminal_baud);
    // What the terminal shows is what its own receiver makes of PA0.
    terminal_.on_receive([this](std::uint8_t byte, Cycles when, bool framing_error) {
        // The first one says it; the rest only show as garbled bytes.
        if (framing_error && transcript_.first_terminal_ferr()) {
            warn(when, "terminal", "the terminal read " + hex(byte, 2) + " with a framing error (its stop bit "
                                   "was low): it and USART0 disagree on rate or format");
        }
        transcript_.output(byte, when);
    });
    exc_.set_namer([this](std::uint32_t a) { return where(a); });
    exc_.set_device_interrupts(device_interrupts());
    // The blocks' interrupt request lines, each to its NVIC input.
    usart_->rx_irq().connect(exc_, kIrqUsart0Rx);
    usart_->tx_irq().connect(exc_, kIrqUsart0Tx);
    // The chip resets at the next block boundary, as the core finishes what it was doing.
    scb_->on_reset_request([this](Cycles) { reset_requested_ = true; });
    // The SCB resets the exception state, so it comes after the blocks that
    // are views onto it, and before the FPU, which sets the FP part of it.
    blocks_ = {emu_.get(), cmu_.get(), gpio_.get(), usart_.get(), systick_.get(),
               nvic_.get(), scb_.get(), fpu_.get(), dwt_.get(), dcb_.get()};
    for (Peripheral* p : blocks_) bus_.attach(*p);
    bus_.set_memory(*this);
    for (std::uint32_t page : bus_.pages()) mappings_.push_back(std::make_unique<Mapping>(this, page));

    // If this throws, the core, a member constructed already, closes its
    // Unicorn engine on the way out.
    map_memory();

    if (config_.track_memory) {
        core_.observe_ram([this](std::uint32_t address, unsigned size, bool write) {
            on_ram_access(address, size, write);
        });
    }
    power_on();
}

Board::~Board() { finish_waveforms(); }

void Board::write_waveforms(std::unique_ptr<std::ostream> out) {
    finish_waveforms();
    vcd_out_ = std::move(out);
    vcd_ = std::make_unique<VcdWriter>(*vcd_out_, pins_, *usart_);
}

void Board::finish_waveforms() {
    if (!vcd_) return;
    vcd_->finish(now());
    vcd_.reset();
    vcd_out_.reset();
}

void Board::map_memory() {
    for (const auto& [addr, bytes] : image_.load_image()) {
        if (addr < kFlashBase || std::uint64_t{addr} + bytes.size() > std::uint64_t{kFlashBase} + kFlashSize) {
            throw std::runtime_error("the image loads " + std::to_string(bytes.size()) + " bytes at " + hex(addr, 8) +
                                     ", outside flash: a flash programmer could not write it");
        }
        if (!core_.write(addr, bytes.data(), bytes.size())) throw std::runtime_error("cannot load flash at " + hex(addr, 8));
    }
    // Unicorn maps MMIO in whole pages; the bus finds the block in the page.
    for (const auto& m : mappings_) core_.map_mmio(m->page, kMmioPage, *m);
    // The bit-band aliases: the bus finds the bit and the register or RAM
    // it stands for.
    for (const auto& [base, size] : bus_.bit_band_aliases(kRamSize)) {
        mappings_.push_back(std::make_unique<Mapping>(this, base));
        core_.map_mmio(base, size, *mappings_.back());
    }
}

void Board::power_on() {
    if (!tell(Operation{Operation::Kind::PowerOn})) return;
    // Power-on RAM is not zero: fill it with reproducible garbage.
    std::vector<std::uint8_t> garbage(kRamSize);
    std::uint32_t x = config_.ram_seed | 1;
    for (std::size_t i = 0; i < garbage.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const std::uint32_t word = x | 0x01010101;  // no zero byte
        for (unsigned b = 0; b < 4; ++b) garbage[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    core_.write(kRamBase, garbage.data(), garbage.size());
    reset_board();
    reset_at_ = now();
}

void Board::warm_reset() {
    if (!tell(Operation{Operation::Kind::WarmReset})) return;
    reset_board();
    reset_at_ = now();
}

void Board::reset_board() {
    for (Peripheral* p : blocks_) p->reset();
    bus_.reset();
    terminal_.set_baud(config_.terminal_baud);
    ram_.reset();
    fault_.reset();
    reset_requested_ = false;
    asleep_.reset();
    poll_.forget_steps();
    core_.reset();
    reset_core();
    due_stale_ = true;
    sync_traps();
}

void Board::reset_core() {
    for (int r : snapshot_registers()) core_.set_reg(r, 0);
    // Thread mode, privileged, on MSP from word 0, no mask set, the T bit
    // from the reset vector (Armv7-M B1.5.5, TakeReset).
    const std::uint32_t sp = image_word(0), entry = image_word(4);
    CoreState s;
    s.msp = sp & ~3u;
    s.lr = 0xFFFFFFFF;
    s.xpsr = (entry & 1u) != 0 ? kXpsrThumb : 0u;
    s.pc = entry & ~1u;
    access_.store(s);
    core_.redirected();
    if ((entry & 1u) == 0) {
        // With the T bit clear the first instruction raises an INVSTATE usage fault.
        const CoreFault f{"usage fault", "reset vector (word 1) is " + hex(entry, 8) + ": the Thumb bit is clear (INVSTATE)",
                          entry & ~1u, std::nullopt};
        fault_ = f;
        outcome(exc_.fault(access_, Fault{FaultCause::InvalidState, entry & ~1u, std::nullopt}, now()));
    }
}

std::uint32_t Board::image_word(std::uint32_t address) {
    std::uint32_t v = 0;
    core_.read(address, &v, 4);
    return v;
}

// ---- memory and peripheral accesses ------------------------------------------

void Board::record(const Site& site, const Bus::Target& t, bool write, unsigned size, std::uint32_t address,
                   std::uint32_t value) {
    Access a{site.when, site.pc, t.block != nullptr ? t.block->name : "-", bus_.register_name(t), bus_.known(t),
             write, size, address, value, write ? bus_.describe_fields(t, size, value) : ""};
    transcript_.access(std::move(a));
}

std::uint32_t Board::mmio_read(std::uint32_t address, unsigned size, const Site& site) {
    // Every model catches up first: a frame completing now must see the pins
    // and clocks as they were before this access changes them.
    for (Peripheral* q : blocks_) q->advance(site.when);
    const std::uint32_t value = bus_.read(address, size, site.when);
    poll_.read(address, value);
    if (transcript_.wants_trace()) record(site, bus_.resolve(address), false, size, address, value);
    due_stale_ = true;
    return value;
}

void Board::mmio_write(std::uint32_t address, unsigned size, std::uint32_t v, const Site& site) {
    for (Peripheral* q : blocks_) q->advance(site.when);
    if (transcript_.wants_trace()) record(site, bus_.resolve(address), true, size, address, v);
    bus_.write(address, size, v, site.when);
    due_stale_ = true;
    // CCR, CPACR, FPCCR and FPDSCR decide what the core must trap.
    if (exc_.trap_changes() != trap_changes_seen_) sync_traps();
}

void Board::on_ram_access(std::uint32_t address, unsigned size, bool write) {
    if (const std::string* unwritten = ram_.access(address, size, write)) {
        const Site site = core_.access_site(address, size, false);
        warn(site.when, "core", *unwritten + " read at " + where(site.pc) + " before anything was stored into it");
    }
}

// SRAM through its bit-band alias, with the memory report's bookkeeping.
bool Board::read_ram(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    if (!core_.in_ram(address, length) || !core_.read(address, out, length)) return false;
    if (config_.track_memory) on_ram_access(address, static_cast<unsigned>(length), false);
    return true;
}

bool Board::write_ram(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    if (!core_.in_ram(address, length) || !core_.write(address, data, length)) return false;
    if (config_.track_memory) on_ram_access(address, static_cast<unsigned>(length), true);
    return true;
}

bool Board::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    if (bus_.resolve(address).block == nullptr) return core_.read(address, out, length);
    Operation op{Operation::Kind::Read};
    op.address = address;
    op.length = length;
    if (!tell(op)) return false;
    const bool ok = read_registers(address, out, length);
    after_debugger_access();
    return ok;
}

bool Board::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    Operation op{Operation::Kind::Write};
    op.address = address;
    op.bytes.assign(data, data + length);
    if (!tell(op)) return false;
    // What a loop polls may be what was written.
    poll_.forget_steps();
    // The debugger may write flash (as a flash loader would); the CPU may not.
    if (bus_.resolve(address).block == nullptr) return core_.write(address, data, length);
    const bool ok = write_registers(address, data, length);
    after_debugger_access();
    return ok;
}

// A debugger's access to the registers has the side effects of the
// firmware's, on the interrupt request lines too (the models push them).
void Board::after_debugger_access() {
    due_stale_ = true;
    if (exc_.trap_changes() != trap_changes_seen_) sync_traps();
}

// The size of the debugger's next access at `address`, with `left` bytes to
// go: a whole word where one is aligned inside the block, as the firmware
// reads the registers (once per register, so a read with a side effect has
// it once), else a byte; 0 where no block is.
unsigned Board::debugger_access_size(std::uint32_t address, std::size_t left) {
    const Bus::Target t = bus_.resolve(address);
    if (t.block == nullptr) return 0;
    return left >= 4 && (t.offset & 3u) == 0 && t.offset + 4 <= t.block->size ? 4 : 1;
}

bool Board::read_registers(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    const DebuggerAccess quiet(diagnostics());
    for (std::size_t i = 0; i < length;) {
        const auto a = static_cast<std::uint32_t>(address + i);
        const unsigned size = debugger_access_size(a, length - i);
        if (size == 0) return false;
        const std::uint32_t v = bus_.read(a, size, now());
        for (unsigned b = 0; b < size; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
        i += size;
    }
    return true;
}

bool Board::write_registers(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    const DebuggerAccess quiet(diagnostics());
    for (std::size_t i = 0; i < length;) {
        const auto a = static_cast<std::uint32_t>(address + i);
        const unsigned size = debugger_access_size(a, length - i);
        if (size == 0) return false;
        std::uint32_t v = 0;
        for (unsigned b = 0; b < size; ++b) v |= static_cast<std::uint32_t>(data[i + b]) << (8 * b);
        bus_.write(a, size, v, now());
        i += size;
    }
    return true;
}

std::uint32_t Board::read_word(std::uint32_t address) {
    std::uint8_t b[4] = {};
    read_memory(address, b, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t Board::pc() const { return core_.pc(); }

std::uint32_t Board::reg(int unicorn_reg) const { return core_.reg(unicorn_reg); }

void Board::set_reg(int unicorn_reg, std::uint32_t value) {
    Operation op{Operation::Kind::Register};
    op.reg = unicorn_reg;
    op.value = value;
    if (!tell(op)) return;
    poll_.forget_steps();
    core_.set_reg(unicorn_reg, value);
    // A debugger that moves the PC of a sleeping core has woken it.
    if (unicorn_reg == UC_ARM_REG_PC) asleep_.reset();
    // CONTROL.FPCA and FPSCR decide whether FP instructions are trapped.
    if (unicorn_reg == UC_ARM_REG_CONTROL || unicorn_reg == UC_ARM_REG_FPSCR) sync_traps();
}

MemoryReport Board::memory_report() const {
    if (!config_.track_memory) throw std::logic_error("memory_report() needs BoardConfig::track_memory");
    return ram_.report();
}

std::uint32_t Board::stack_depth_from_writes() const {
    if (!config_.track_memory) throw std::logic_error("stack_depth_from_writes() needs BoardConfig::track_memory");
    return ram_.depth_from_writes();
}

void Board::paint_stack() {
    if (!ram_.stack_known() || !tell(Operation{Operation::Kind::Paint})) return;
    ram_.paint(core_);
}

std::uint32_t Board::stack_depth() const { return ram_.depth(core_); }

// ---- input ------------------------------------------------------------------------

void Board::input(InputChunk chunk) {
    Operation op{Operation::Kind::Input};
    op.input = chunk;
    if (tell(op)) hold(std::move(chunk));
}

void Board::hold(InputChunk chunk) {
    input_.hold(std::move(chunk));
    release_held();
    // Typed from a hook or the host's look: its time is a new deadline.
    core_.attend();
}

void Board::type_live(const std::string& bytes) {
    Operation op{Operation::Kind::TypeLive};
    op.input.bytes = bytes;
    if (!tell(op)) return;
    // Added to bytes that wait already, it changes no time; a chunk of its
    // own is held as any other.
    if (input_.type_live(bytes)) return;
    release_held();
    // Typed from a hook or the host's look: its time is a new deadline.
    core_.attend();
}

bool Board::waiting_input_held() const { return input_.waiting_held(); }

void Board::deliver(InputChunk chunk, Cycles at) {
    terminal_.set_burst(chunk.burst);
    if (history_) {
        for (char c : chunk.bytes) history_->delivered(static_cast<std::uint8_t>(c), at);
    }
    terminal_.send(std::move(chunk.bytes), at, now());
    due_stale_ = true;
}

// Queues held chunks whose time has come.  WhenWaiting chunks wait for
// release_waiting_input().
// At every block boundary: nothing held is the usual case, and costs no call.
void Board::release_held() {
    if (input_.empty()) return;
    input_.release(now(), [this](InputChunk c, Cycles at) { deliver(std::move(c), at); });
}

void Board::release_waiting_input() {
    if (!input_.waiting_held()) return;
    input_.release_waiting(now(), [this](InputChunk c, Cycles at) { deliver(std::move(c), at); });
}

std::optional<Cycles> Board::held_due() const { return input_.due(); }

bool Board::input_pending() const { return !input_.empty() || terminal_.pending(); }

std::optional<Cycles> Board::next_event() const {
    std::optional<Cycles> next;
    for (const Peripheral* p : blocks_) {
        if (const auto t = p->next_event(); t && (!next || *t < *next)) next = t;
    }
    if (const auto t = held_due(); t && (!next || *t < *next)) next = t;
    return next;
}

// ---- running ------------------------------------------------------------------------

std::string Board::where(std::uint32_t pc) const {
    std::string s = hex(pc, 8);
    if (const elf::Symbol* f = image_.symbol_at(pc)) {
        s += " (" + f->display_name();
        const std::uint32_t off = pc - (f->value & ~1u);
        if (off != 0) s += "+" + std::to_string(off);
        s += ")";
    }
    return s;
}

bool Board::in_default_handler(std::uint32_t pc) const {
    const elf::Symbol* s = image_.symbol("Default_Handler");
    if (s == nullptr) return false;
    const std::uint32_t start = s->value & ~1u;
    return pc >= start && pc < start + std::max<std::uint32_t>(s->size, 2);
}

void Board::stop_with(End end, std::string message) {
    if (!stop_) stop_ = RunResult{end, std::move(message), now(), 0};
    core_.stop();
}

// Between two blocks: the board's look at its own state, before `next` runs.
// The core calls only when there is something to look at (core.hpp): every
// peripheral access is followed by a call, so the reads kept here are those
// of the block that just ran.  Everything else waits for a deadline, which
// is handed to the core at the end.
void Board::at_block_boundary(const CodeBlock& next, unsigned repeats) {
    if (now() >= history_due_ && history_->at_deadline(&next)) return;
    // The vectors are swapped, not reallocated, since this runs for each pass
    // of a polling loop.
    poll_.block_done();

    if (stop_) return;
    if (now() >= next_look_) {
        look_outside();
        if (stop_) return;
    }
    // A step is one instruction: it never stops before it.
    if (stop_requested_ && !stepping_) {
        stop_requested_ = false;
        stop_with(End::Interrupted, "stop requested");
        return;
    }
    if (now() >= limit_) {
        stop_with(End::CycleLimit, std::to_string(now()) + " cycles run");
        return;
    }
    release_held();
    // What could pend an interrupt, and whether one is to be taken: the run
    // stops here for it, before `next`.
    if (reset_requested_) {
        core_.stop();
        return;
    }
    if (due_stale_) update_due();
    if (now() >= due_) catch_up();
    // An MSR may have set or cleared CONTROL.FPCA, which decides whether the
    // next FP instruction makes a new context.
    if (const std::uint32_t control = core_.reg(UC_ARM_REG_CONTROL); (control & kControlFpca) != fpca_seen_) {
        // Set by hand, it leaves this Unicorn's own bit 3 clear, with which
        // the next FP instruction would make a new context all the same.
        if ((control & kControlFpca) != 0) core_.set_reg(UC_ARM_REG_CONTROL, control);
        sync_traps();
    }
    if (exception_due()) {
        core_.stop();
        return;
    }
    watch_for_polling(next, repeats);
    core_.set_deadline(next_deadline());
}

// When the board next has to look, if nothing changes before: the cycle
// limit, the look outside (the host, the pacer, input for a receive
// interrupt), held input's time and the models' next event that could pend
// an interrupt.  One place for every reason: a new one adds its time here.
Cycles Board::next_deadline() {
    Cycles when = std::min({limit_, next_look_, history_due_});
    if (const auto t = held_due()) when = std::min(when, *t);
    if (due_stale_) update_due();
    return std::min(when, due_);
}

// A block that loops to itself without storing, its registers and what it
// read unchanged from one pass to the next, repeats until a model changes.
// The first pass again (repeats 1) is the first to compare with.
void Board::watch_for_polling(const CodeBlock& next, unsigned repeats) {
    if (const Reads* reads = poll_.pass(next, repeats, core_)) on_stationary(next.address, *reads);
}

// At each multiple of look_every_ cycles while instructions run: the wall
// clock, the host, and input for a firmware that takes it by interrupt.
void Board::look_outside() {
    next_look_ = now() - now() % look_every_ + look_every_;
    if (pacer_) pacer_(now(), now());
    if (periodic_) periodic_();
    offer_input_to_interrupt();
}

// A firmware that receives by interrupt is ready for input while it runs as
// much as asleep: the receiver hears the line, RXDATAV (or another receive
// flag) is enabled in IEN, and USART0_RX is enabled in the NVIC with a
// priority that can preempt what runs.  Looked at on the look's grid of
// cycles, so that a file or a script is sent at the same cycle on every run;
// asleep or polling, idle_step() and on_stationary() decide at once.
void Board::offer_input_to_interrupt() {
    if (!(waiting_input_held() || until_ == Until::Input) || terminal_.pending() || asleep_) return;
    if (!input_could_wake(access_.load(), Idle::Loop)) return;
    if (until_ == Until::Input) {
        stop_with(End::InputWanted, end_words::waiting_for_input(where(pc())));
        return;
    }
    release_waiting_input();
}

// The loop at `address` repeats unchanged until some model's state changes.
void Board::skip_to(Cycles when) {
    when = std::min(when, limit_);
    // Paced, the skip ends early when something outside came first; the
    // caller then looks at the board again from there.
    bool early = false;
    if (when > now() && (pacer_ || history_ != nullptr)) {
        Cycles reached = pacer_ ? std::clamp(pacer_(now(), when), now(), when) : when;
        // Where the wall clock ended a skip is what the history replays.
        if (history_ != nullptr) reached = std::clamp(history_->paced(when, reached), now(), when);
        early = reached < when;
        when = reached;
    }
    core_.idle_until(when);
    for (Peripheral* p : blocks_) p->advance(now());
    due_stale_ = true;
    if (periodic_ && (early || now() >= next_look_)) {
        next_look_ = now() - now() % look_every_ + look_every_;
        periodic_();
    }
    release_held();
}

void Board::settle() {
    if (!tell(Operation{Operation::Kind::Settle})) return;
    while (const auto next = next_event()) {
        core_.idle_until(std::max(now(), *next));
        for (Peripheral* p : blocks_) p->advance(now());
        due_stale_ = true;
        release_held();
    }
}

void Board::on_stationary(std::uint32_t address, const Reads& reads, bool stepped) {
    if (reads.empty()) {
        // Only an exception can leave the loop; meanwhile the peripherals
        // still finish what they have started (the last bytes on the wire).
        auto e = idle_step(access_.load(), Idle::Loop, address);
        if (e && !stepped) stop_with(e->end, std::move(e->message));
        return;
    }
    // What the polled registers wait for.  The models put it in words, so it
    // is worked out only when it decides something, not on every time skip.
    std::optional<std::vector<Outlook>> outlooks;
    auto waits_for_input = [&] {
        if (!outlooks) {
            outlooks.emplace();
            for (const auto& [addr, value] : reads) {
                // Through the model's own offset, also for a bit-band alias.
                const Bus::Target t = bus_.resolve(addr);
                if (t.model != nullptr) outlooks->push_back(t.model->outlook(t.offset));
            }
        }
        return std::any_of(outlooks->begin(), outlooks->end(), [](const Outlook& o) { return o.wake == Wake::Input; });
    };
    const bool line_idle = !terminal_.pending();
    if (line_idle && (until_ == Until::Input || waiting_input_held()) && waits_for_input()) {
        if (until_ == Until::Input && !stepped) {
            stop_with(End::InputWanted, end_words::waiting_for_input(where(address)));
            return;
        }
        release_waiting_input();
    }
    if (const auto next = next_event()) {
        // Nothing can change before the next event: skip the time to it.
        skip_to(*next);
        return;
    }
    if (stepped) return;
    if (waits_for_input()) {
        if (input_.live()) {
            stop_with(End::InputWanted, end_words::waiting_for_input(where(address)));
        } else {
            stop_with(End::WaitingForInput, end_words::input_ended(where(address)));
        }
        return;
    }
    stop_with(End::Stuck, end_words::stuck(where(address), *outlooks));
}

RunResult Board::finish(End end, std::string message) {
    RunResult r{end, std::move(message), now(), pc()};
    return r;
}

// What a core exit means for the run, or nothing when the run goes on.
std::optional<RunResult> Board::exit_result(const Core::Exit& x) {
    switch (x.why) {
        case Core::Halt::Stopped: {
            // Stopped for the chip's own sake: a reset, or an exception to take.
            if (!stop_ && reset_requested_) {
                system_reset();
                return std::nullopt;
            }
            if (!stop_) return take_pending();
            RunResult r = stop_.value_or(RunResult{End::Interrupted, "stopped", 0, 0});
            r.pc = pc();
            r.cycles = now();
            return r;
        }
        case Core::Halt::Breakpoint: return finish(End::Breakpoint, "breakpoint at " + where(pc()));
        case Core::Halt::Watchpoint: {
            watch_report_ = core_.watch_hit();
            return finish(End::Breakpoint, "watchpoint at " + hex(watch_report_ ? watch_report_->address : 0, 8));
        }
        case Core::Halt::Step: return finish(End::Breakpoint, "step");
        case Core::Halt::Until: return finish(End::Stuck, "emulation ended at " + where(pc()));
        case Core::Halt::Wait:
            asleep_ = x.event ? Idle::Wfe : Idle::Wfi;
            // A WFE with the event register set goes on at once, clearing it.
            if (x.event && exc_.wfe(access_.load())) asleep_.reset();
            return std::nullopt;
        case Core::Halt::Fault:
            if (call_return_ != 0 && x.fault.address == kCallReturn) {
                call_return_ = 0;
                core_.set_reg(UC_ARM_REG_PC, kCallReturn);
                return finish(End::Returned, "returned");
            }
            return take_fault(x.fault);
        case Core::Halt::Exception: return exception_exit(x);
        case Core::Halt::FpContext: return fp_context();
    }
    return std::nullopt;
}

RunResult Board::run(Until until, Cycles limit) {
    Operation op{Operation::Kind::Run};
    op.until = until;
    op.limit = limit;
    tell(op);
    RunResult r = run_until(until, limit);
    if (history_) history_->after(r);
    return r;
}

RunResult Board::run_until(Until until, Cycles limit) {
    if (vcd_) vcd_->flush(now());
    until_ = until;
    limit_ = limit;
    watch_report_.reset();
    for (;;) {
        if (exc_.locked_up()) return finish(End::Faulted, "locked up: " + *exc_.lockup());
        stop_.reset();
        if (pc() == kCallReturn && call_return_ != 0) {
            call_return_ = 0;
            return finish(End::Returned, "returned");
        }
        if (asleep_) {
            if (auto r = sleep()) return *r;
            continue;
        }
        if (auto r = exit_result(core_.run())) return *r;
    }
}

RunResult Board::step() {
    tell(Operation{Operation::Kind::Step});
    stepping_ = true;
    RunResult r = step_once();
    // The step's end is a visit too: the point after it stands where a run
    // would have it, idle time that the loop waits out already skipped.
    if (r.end == End::Breakpoint && !watch_report_) visit_for_polling();
    stepping_ = false;
    // Whoever asked for it while the step went is told of the step's end.
    stop_requested_ = false;
    if (history_) history_->after(r);
    return r;
}

void Board::visit_for_polling() {
    if (auto pass = poll_.visit(core_)) on_stationary(pass->first, pass->second, true);
}

RunResult Board::step_once() {
    stop_.reset();
    watch_report_.reset();
    if (exc_.locked_up()) return finish(End::Faulted, "locked up: " + *exc_.lockup());
    limit_ = ~Cycles{0};
    // A debugger's step wakes a sleeping core: it goes on after the WFI.
    asleep_.reset();
    visit_for_polling();
    Core::Exit x = core_.step();
    if (x.why == Core::Halt::FpContext) {
        // Stopped before the FP instruction to give it its context: now step it.
        fp_context();
        x = core_.step();
    }
    const bool chip_stop = x.why == Core::Halt::Stopped && !stop_;
    if (x.why == Core::Halt::Fault || x.why == Core::Halt::Exception || x.why == Core::Halt::Wait || chip_stop) {
        if (auto r = exit_result(x)) return *r;
    }
    watch_report_ = core_.watch_hit();
    return finish(End::Breakpoint, "step");
}

void Board::prepare_call(const std::string& symbol, std::vector<std::uint32_t> args) {
    const std::uint32_t entry = image_.address_of(symbol);
    Operation op{Operation::Kind::Call};
    op.symbol = symbol;
    op.args = args;
    if (!tell(op)) return;
    const int arg_regs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (std::size_t i = 0; i < args.size() && i < 4; ++i) core_.set_reg(arg_regs[i], args[i]);
    core_.set_reg(UC_ARM_REG_LR, kCallReturn | 1u);
    core_.set_reg(UC_ARM_REG_PC, entry & ~1u);
    call_return_ = kCallReturn;
    asleep_.reset();
    poll_.forget_steps();
}

void Board::set_reg64(int unicorn_reg, std::uint64_t value) {
    Operation op{Operation::Kind::Register64};
    op.reg = unicorn_reg;
    op.value64 = value;
    if (!tell(op)) return;
    poll_.forget_steps();
    core_.set_reg64(unicorn_reg, value);
}

void Board::set_live_input(bool live) {
    Operation op{Operation::Kind::LiveInput};
    op.live = live;
    if (tell(op)) input_.set_live(live);
}

void Board::warn(Cycles when, const std::string& block, const std::string& message) {
    // The diagnostics are the firmware's; the debugger's accesses get none.
    if (debugger_access()) return;
    transcript_.warn({when, block, message});
}

std::string Board::describe(const Access& a) {
    // Wide enough for the longest block name, SysTick, and the longest
    // register name of the models, DCDCMISCCTRL, with the byte offset of a
    // narrow access ("+3"), so that the columns after them line up.
    constexpr int kBlockColumn = 7, kRegisterColumn = 14;
    char head[128];
    std::snprintf(head, sizeof head, "%12llu  pc=0x%08X  %-*s %-*s %s%-2u %s 0x%08X",
                  static_cast<unsigned long long>(a.when), a.pc, kBlockColumn, a.block.c_str(), kRegisterColumn,
                  a.reg.c_str(),
                  a.write ? "W" : "R", 8 * a.size, a.write ? "<-" : "->", a.value);
    std::string s = head;
    if (!a.known) s += "  (unknown register " + hex(a.address, 8) + ")";
    if (!a.fields.empty()) s += "  " + a.fields;
    return s;
}

}  // namespace sim
