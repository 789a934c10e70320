// The core's side of going back in time (sim/replay/): its whole state saved
// and restored, stops at an instruction count, and the debugger's hits told
// instead of stopping the core while the board replays its history.
#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

#include "sim/cpu/core.hpp"
#include "sim/cpu/unicorn_check.hpp"

namespace sim {

Core::Saved Core::save() const {
    ::uc_context* raw = nullptr;
    check(uc_context_alloc(uc_, &raw), "context");
    std::shared_ptr<::uc_context> cpu(raw, [](::uc_context* c) { uc_context_free(c); });
    check(uc_context_save(uc_, cpu.get()), "context save");
    // Inside a block hook this Unicorn has not written the PC yet.
    const std::uint32_t at = running_ && boundary_ ? *boundary_ : pc();
    return {st_, std::move(cpu), at, tail_ != nullptr ? std::optional<Insn>(*tail_) : std::nullopt, flash_.save()};
}

void Core::restore(const Saved& saved) {
    check(uc_context_restore(uc_, saved.cpu.get()), "context restore");
    set_reg(UC_ARM_REG_PC, saved.pc);
    st_ = saved;
    if (saved.tail) {
        restored_tail_ = *saved.tail;
        tail_ = &restored_tail_;
    } else {
        tail_ = nullptr;
    }
    start_tail_ = nullptr;
    cur_ = nullptr;
    cold_.clear();
    bias_ = 0;
    first_adjust_ = 0;
    repeats_ = 0;
    cursor_.restart();
    last_code_ = ~0u;
    flash_.restore(saved.flash);
    // The kept steps count the flash as it was when they were taken.
    unlink_all();
    watch_pending_.reset();
    stop_requested_ = false;
    halt_here_.reset();
    restart_ = false;
    restarted_ = false;
    attend();  // the listener looks at the board as it now is
}

void Core::replay_hits(HitListener* listener, std::uint64_t floor) {
    hits_ = listener;
    hit_floor_ = floor;
}

// An instruction about to run while replaying: a stop asked for at this
// count, or a debugger breakpoint, which only stops past the floor.
bool Core::replay_code(std::uint32_t address, std::size_t index) {
    const std::uint64_t count = st_.instructions + index;
    const bool breakpoint = breakpoints_.count(address) != 0;
    const auto [from, to] = marks_.equal_range(address);
    for (auto it = from; it != to; ++it) {
        if (it->second.count != count) continue;
        // A debugger breakpoint where the recorded run stopped is hit there
        // all the same: the present itself may be that hit.
        if (breakpoint) hits_->breakpoint_hit(address, count);
        if (it->second.hit) watch_hit_ = it->second.hit;
        fired_ = std::pair{address, count};
        stop_at(index, it->second.why);
        return true;
    }
    if (!breakpoint) return false;
    hits_->breakpoint_hit(address, count);
    if (count <= hit_floor_) return false;
    stop_at(index, Halt::Breakpoint);
    return true;
}

bool Core::stop_before(std::uint32_t address, std::uint64_t count, Halt why, std::optional<WatchHit> hit) {
    address &= ~1u;
    const auto [from, to] = marks_.equal_range(address);
    for (auto it = from; it != to; ++it)
        if (it->second.count == count) return true;  // asked for already: the first one stands
    const bool hooked = code_hook_ != 0 || breakpoints_.count(address) != 0 ||
                        instruction_hooks_.count(address) != 0 || mark_hooks_.count(address) != 0;
    if (!hooked) {
        if (running_ && inside_it_block()) return false;
        mark_hooks_[address] = hook_instruction(address);
        stale_code_.push_back({address, 2});
        if (running_) {
            // A stop asked for already still comes after the restart.
            if (!restart_) stop_after_restart_ = stop_requested_;
            restart_ = true;
            stop_requested_ = true;
        }
    }
    marks_.emplace(address, Mark{count, why, hit});
    return true;
}

void Core::clear_stops() {
    marks_.clear();
    for (const auto& [address, hook] : mark_hooks_) {
        uc_hook_del(uc_, hook);
        stale_code_.push_back({address, 2});
    }
    mark_hooks_.clear();
}

void Core::halt_here(Halt why, std::optional<WatchHit> hit) {
    if (hit) watch_hit_ = hit;
    halt_here_ = why;
    stop_requested_ = true;
}

}  // namespace sim
