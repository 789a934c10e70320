// The board as a checkpoint holds it, for the history that steps it back in
// time (sim/replay/): each model's own saved state, RAM in pages, and the
// board's state around them; and the board quiet while the history replays
// what has been seen already.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "sim/board.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/usart.hpp"
#include "sim/chip/vcd.hpp"

namespace sim {

namespace {

constexpr std::size_t kPages = kRamSize / Board::kRamPage;

// What a checkpoint costs besides its pages: the CPU context and the models,
// as far as their sizes are known without walking every container.
std::size_t fixed_bytes(const Board::Saved& s) {
    std::size_t n = sizeof s + kPages * sizeof s.ram[0];
    n += 4700;  // Unicorn's Cortex-M4 context (uc_context_size: 4644 bytes)
    // Each block's saved registers and state, held apart from the checkpoint
    // (USART0's, the largest, is a few hundred bytes).
    n += s.blocks.size() * 512;
    for (const auto& [pin, line] : s.pins.lines) n += line.edges.size() * sizeof(std::pair<Cycles, bool>);
    n += (s.terminal.state.sending.size() + s.terminal.state.history.size()) * sizeof(Terminal::Sent);
    n += s.terminal.state.queued.size() * sizeof(Terminal::Queued);  // their bytes are shared
    n += s.exceptions.vectors.size() * 8 + s.input.held.own_bytes();
    const PollWatch::State& p = s.poll;
    n += (p.reads.size() + p.finished_reads.size() + p.last_reads.size() + p.step_poll.reads.size()) * 8;
    n += p.step_poll.visits.size() * 128;  // a visit's registers and counts
    n += s.ram_tracker.written.size();
    return n;
}

}  // namespace

Board::Saved Board::save(const RamPages* previous) const {
    Saved s{};
    s.core = core_.save();
    // RAM, page by page, shared with the checkpoint before where it is the same.
    std::vector<std::uint8_t> ram(kRamSize);
    core_.read(kRamBase, ram.data(), ram.size());
    s.ram.resize(kPages);
    std::size_t own = 0;
    for (std::size_t i = 0; i < kPages; ++i) {
        const std::uint8_t* page = ram.data() + i * kRamPage;
        if (previous != nullptr && previous->size() == kPages &&
            std::memcmp((*previous)[i]->data(), page, kRamPage) == 0) {
            s.ram[i] = (*previous)[i];
            continue;
        }
        s.ram[i] = std::make_shared<const std::vector<std::uint8_t>>(page, page + kRamPage);
        own += kRamPage;
    }
    s.blocks.reserve(blocks_.size());
    for (const Peripheral* p : blocks_) s.blocks.push_back(p->checkpoint());
    s.pins = pins_.save();
    s.terminal = terminal_.save();
    s.exceptions = exc_.save();
    s.bus = bus_.save();
    s.stop_requested = stop_requested_;
    s.reset_requested = reset_requested_;
    s.reset_at = reset_at_;
    s.asleep = asleep_;
    s.due = due_;
    s.due_stale = due_stale_;
    s.poll = poll_.state();
    s.input = input_.state();
    s.warned_it_context = warned_it_context_;
    s.warned_in_it = warned_in_it_;
    s.transcript = transcript_.state();
    s.fault = fault_;
    s.ram_tracker = ram_.state();
    s.watch_report = watch_report_;
    s.call_return = call_return_;
    s.next_look = next_look_;
    s.fixed_bytes = fixed_bytes(s);
    s.bytes = own + s.fixed_bytes;
    return s;
}

void Board::restore(const Saved& s, const Transcript* whole) {
    core_.restore(s.core);
    // Only the pages that differ: a write of RAM drops the code translated from it.
    std::vector<std::uint8_t> ram(kRamSize);
    core_.read(kRamBase, ram.data(), ram.size());
    for (std::size_t i = 0; i < kPages && i < s.ram.size(); ++i) {
        const std::uint8_t* page = ram.data() + i * kRamPage;
        if (std::memcmp(s.ram[i]->data(), page, kRamPage) != 0) {
            core_.write(kRamBase + static_cast<std::uint32_t>(i * kRamPage), s.ram[i]->data(), kRamPage);
        }
    }
    // The outside first: the USART's restore looks at its far end.  The
    // blocks in their order (the clocks before what they drive), then the
    // exception model, over what the blocks' lines pushed to it as they
    // came back.
    pins_.restore(s.pins);
    terminal_.restore(s.terminal);
    for (std::size_t i = 0; i < blocks_.size() && i < s.blocks.size(); ++i) blocks_[i]->restore_checkpoint(s.blocks[i]);
    exc_.restore(s.exceptions);
    bus_.restore(s.bus);
    stop_requested_ = s.stop_requested;
    reset_requested_ = s.reset_requested;
    reset_at_ = s.reset_at;
    asleep_ = s.asleep;
    due_ = s.due;
    due_stale_ = s.due_stale;
    poll_.restore(s.poll);
    input_.restore(s.input);
    warned_it_context_ = s.warned_it_context;
    warned_in_it_ = s.warned_in_it;
    transcript_.restore(s.transcript, whole);
    fault_ = s.fault;
    ram_.restore(s.ram_tracker);
    watch_report_ = s.watch_report;
    call_return_ = s.call_return;
    next_look_ = s.next_look;
    // The core's traps follow the exception model's state, as after any change of it.
    sync_traps();
}

bool Board::can_checkpoint() const { return !stepping_ && !stop_ && !stop_requested_ && core_.can_checkpoint(); }

void Board::set_replaying(bool replaying) {
    if (replaying == muted_.has_value()) return;
    if (replaying) {
        muted_ = Muted{std::move(pacer_), std::move(periodic_)};
        pacer_ = nullptr;
        periodic_ = nullptr;
    } else {
        pacer_ = std::move(muted_->pacer);
        periodic_ = std::move(muted_->periodic);
        muted_.reset();
    }
    transcript_.mute(replaying);
    if (vcd_) vcd_->pause(replaying);
}

bool Board::tell(const Operation& op) { return history_ == nullptr || history_->before(op); }

}  // namespace sim
