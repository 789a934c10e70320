#include "sim/cpu/core.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "sim/base/diagnostics.hpp"
#include "sim/cpu/unicorn_check.hpp"
#include "sim/cpu/unicorn_core_access.hpp"

namespace sim {

namespace {

// What an access that must be aligned is, in the words of the instruction
// that makes it: an LDRD is a doubleword, not a 32-bit access.
std::string access_kind(const Insn& in) {
    switch (in.op) {
        case Op::LoadPair: return in.fp ? "doubleword access (VLDR of a D register)" : "doubleword access (LDRD)";
        case Op::StorePair: return in.fp ? "doubleword access (VSTR of a D register)" : "doubleword access (STRD)";
        case Op::LoadMany: return in.fp ? "multiple-word access (VLDM)" : "multiple-word access (LDM)";
        case Op::StoreMany: return in.fp ? "multiple-word access (VSTM)" : "multiple-word access (STM)";
        default: return std::to_string(std::min<unsigned>(in.mem.size, 4) * 8) + "-bit access";
    }
}

constexpr int kCoreRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// An until address the core never reaches.
constexpr std::uint64_t kNowhere = 0xFFFFFFFFu;

std::uint64_t block_key(std::uint32_t address, std::uint32_t size) {
    return (std::uint64_t{address} << 32) | size;
}

// The refill a block's last instruction adds when the core goes on at
// `next_pc` (whose first instruction is `next_first`, if known).
Cycles refill_after(const CodeBlock& b, std::uint32_t next_pc, const Insn* next_first) {
    const Insn& last = b.insns.back();
    if (!last.writes_pc() || (!last.always_taken && next_pc == b.end())) return 0;
    return refill_cycles(last, next_first);
}

// The instruction before `next` in the pipeline, if it is the previous
// block's last and falls through to it, and what `next`'s first costs more
// or less for it.
int pairing(const Insn* tail, const CodeBlock& next) {
    if (tail == nullptr || tail->address + tail->size != next.address) return 0;
    return pair_adjust(*tail, next.insns.front());
}

// What Unicorn's own error codes mean on the core, for faults no hook saw.
// A branch that cleared the Thumb bit (BX, BLX, POP or LDR into the PC with
// bit 0 clear) ends the run as an invalid instruction at its target: on an
// M-profile core that is INVSTATE (Armv7-M A2.3.1, B1.5.7).
CoreFault unhooked_fault(uc_err err, std::uint32_t pc, std::uint32_t xpsr) {
    switch (err) {
        case UC_ERR_INSN_INVALID:
            if ((xpsr & kXpsrThumb) == 0) {
                return {"usage fault", "execution at " + hex(pc, 8) + " with the Thumb bit clear (a branch to an even address)",
                        pc, std::nullopt, CoreFault::Cause::InvalidState};
            }
            return {"usage fault", "undefined instruction", pc, std::nullopt, CoreFault::Cause::Undefined};
        case UC_ERR_EXCEPTION: return {"usage fault", "unhandled CPU exception", pc, std::nullopt};
        default: return {"fault", uc_strerror(err), pc, std::nullopt};
    }
}

// FPSCR's RMode (00 round to nearest) and its cumulative Inexact flag.
constexpr std::uint32_t kFpscrRmode = 0x00C00000, kFpscrIxc = 1u << 4;

struct FixedToFloat {
    std::uint32_t bits;
    bool inexact;
};

// FixedToFP with round to nearest (Armv7-M A2.5.7 and the pseudocode of
// VCVT between floating point and fixed point): the operand in the low
// `size` bits, scaled by 2^-fraction_bits, rounded once to single
// precision.  A double holds every such value exactly, so its conversion
// to float, which the host does to nearest, ties to even, is that one
// rounding.  No result is small enough for FZ to matter (2^-32 at least).
FixedToFloat fixed_to_float(std::uint32_t operand, unsigned size, bool is_unsigned, unsigned fraction_bits) {
    std::int64_t value = 0;
    if (size == 16) {
        value = is_unsigned ? static_cast<std::int64_t>(operand & 0xFFFFu) : static_cast<std::int16_t>(operand);
    } else {
        value = is_unsigned ? static_cast<std::int64_t>(operand) : static_cast<std::int32_t>(operand);
    }
    const double exact = std::ldexp(static_cast<double>(value), -static_cast<int>(fraction_bits));
    const auto rounded = static_cast<float>(exact);
    return {std::bit_cast<std::uint32_t>(rounded), static_cast<double>(rounded) != exact};
}

std::string invalid_access(int type, std::uint32_t addr) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED: return "read of unmapped address " + hex(addr, 8);
        case UC_MEM_WRITE_UNMAPPED: return "write to unmapped address " + hex(addr, 8);
        case UC_MEM_FETCH_UNMAPPED: return "instruction fetch from unmapped address " + hex(addr, 8);
        case UC_MEM_WRITE_PROT: return "write to flash at " + hex(addr, 8) + " (flash is read-only)";
        case UC_MEM_READ_PROT: return "read of protected address " + hex(addr, 8);
        case UC_MEM_FETCH_PROT: return "instruction fetch from non-executable address " + hex(addr, 8);
        default: return "invalid access at " + hex(addr, 8);
    }
}

}  // namespace

// Unicorn's C callbacks, forwarding to the core.
struct Core::Callbacks {
    static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
        static_cast<Core*>(user)->on_block(static_cast<std::uint32_t>(address), size);
    }
    static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Core*>(user)->on_code(static_cast<std::uint32_t>(address));
    }
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
        auto* r = static_cast<Region*>(user);
        return r->core->on_mmio_read(*r, static_cast<std::uint32_t>(offset), size);
    }
    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
        auto* r = static_cast<Region*>(user);
        r->core->on_mmio_write(*r, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
    }
    static void ram(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        static_cast<Core*>(user)->on_memory(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                            static_cast<unsigned>(size), false);
    }
    static void watched(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        static_cast<Core*>(user)->on_memory(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                            static_cast<unsigned>(size), true);
    }
    static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        return static_cast<Core*>(user)->on_invalid(type, static_cast<std::uint32_t>(address),
                                                    static_cast<unsigned>(size));
    }
    static void interrupt(uc_engine*, std::uint32_t number, void* user) { static_cast<Core*>(user)->on_exception(number); }
};

Core::Core(CoreListener& listener, const Config& config)
    : listener_(listener),
      config_(config),
      decoder_(config.flash_wait_states, config.flash_base + config.flash_size),
      flash_(config.flash_wait_states, config.flash_base + config.flash_size) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    // The M-class default of this Unicorn version is another core.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_mem_map(uc_, config.flash_base, config.flash_size, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc_, config.ram_base, config.ram_size, UC_PROT_ALL), "map RAM");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Callbacks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Callbacks::invalid), this, 1, 0),
          "invalid hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Callbacks::interrupt), this, 1, 0),
          "intr hook");
}

Core::~Core() {
    if (uc_ != nullptr) uc_close(uc_);
}

// ---- the memory map --------------------------------------------------------------

void Core::map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler& handler) {
    regions_.push_back(std::make_unique<Region>(Region{this, base, size, &handler}));
    Region* r = regions_.back().get();
    check(uc_mmio_map(uc_, base, size, &Callbacks::mmio_read, r, &Callbacks::mmio_write, r), "map peripheral");
}

bool Core::in_flash(std::uint32_t address, std::size_t length) const {
    return address >= config_.flash_base &&
           std::uint64_t{address} + length <= std::uint64_t{config_.flash_base} + config_.flash_size;
}

bool Core::in_ram(std::uint32_t address, std::size_t length) const {
    return address >= config_.ram_base &&
           std::uint64_t{address} + length <= std::uint64_t{config_.ram_base} + config_.ram_size;
}

bool Core::in_mmio(std::uint32_t address, std::size_t length) const {
    return std::any_of(regions_.begin(), regions_.end(), [&](const auto& r) {
        return address >= r->base && std::uint64_t{address} + length <= std::uint64_t{r->base} + r->size;
    });
}

bool Core::read(std::uint32_t address, void* out, std::size_t length) const {
    return uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
}

bool Core::write(std::uint32_t address, const void* data, std::size_t length) {
    if (uc_mem_write(uc_, address, data, length) != UC_ERR_OK) return false;
    if (in_flash(address, length)) {
        drop_code(address, length);
        // The flash controller invalidates its cache when the flash changes.
        flash_.invalidate();
        unlink_all();
    }
    return true;
}

// Forgets the translations and decodings of code in the range, now or, from
// inside a run, before the next start.
void Core::drop_code(std::uint32_t address, std::size_t length) {
    const std::uint64_t end = std::uint64_t{address} + length;
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        const CodeBlock& b = *it->second;
        if (b.address < end && b.end() > address && &b != cur_) {
            for (CodeBlock*& r : recent_)
                if (r == &b) r = nullptr;
            tail_ = start_tail_ = nullptr;
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
    unlink_all();
    uc_ctl_remove_cache(uc_, address, end);
}

// ---- registers ------------------------------------------------------------------------

std::uint32_t Core::reg(int unicorn_reg) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, unicorn_reg, &v);
    return unicorn_reg == UC_ARM_REG_CONTROL ? control_from_unicorn(v) : v;
}

void Core::set_reg(int unicorn_reg, std::uint32_t value) {
    if (unicorn_reg == UC_ARM_REG_CONTROL) value = control_for_unicorn(value);
    // This Unicorn takes bit 0 of a PC write as the Thumb state, which an
    // M-profile core only leaves through a fault: keep it as it is.
    if (unicorn_reg == UC_ARM_REG_PC) value = (value & ~1u) | ((reg(UC_ARM_REG_XPSR) >> 24) & 1u);
    uc_reg_write(uc_, unicorn_reg, &value);
}

std::uint64_t Core::reg64(int unicorn_reg) const {
    std::uint64_t v = 0;
    uc_reg_read(uc_, unicorn_reg, &v);
    return v;
}

void Core::set_reg64(int unicorn_reg, std::uint64_t value) { uc_reg_write(uc_, unicorn_reg, &value); }

std::uint32_t Core::pc() const { return reg(UC_ARM_REG_PC); }

std::uint32_t Core::core_register(unsigned r) const {
    return r == kXpsr ? reg(UC_ARM_REG_XPSR) : reg(kCoreRegs[r & 15]);
}

bool Core::inside_it_block() const {
    // ITSTATE sits in xPSR bits 26:25 and 15:10.
    return (reg(UC_ARM_REG_XPSR) & 0x0600FC00u) != 0;
}

// ---- time --------------------------------------------------------------------------------

void Core::idle_until(Cycles when) {
    if (when <= st_.cycles) return;
    st_.idle += when - st_.cycles;
    st_.cycles = when;
}

void Core::reset() {
    flash_.invalidate();
    // A cold flash costs the first fetches again: every step is worked out anew.
    unlink_all();
    cur_ = nullptr;
    cold_.clear();
    tail_ = nullptr;
    stop_requested_ = false;
    watch_pending_.reset();
    st_.control_fixup.reset();
    st_.skip_trap_at = ~0u;
    st_.monitor_cleared = true;
}

// Before instruction `index`: the cycles of those ahead of it, with the wait
// states of the cold words they were fetched from, and nothing of its own.
Cycles Core::time_at(std::size_t index) const {
    // The first instruction starts before its pairing with the one before it counts.
    std::int64_t t = static_cast<std::int64_t>(st_.cycles + cur_->before[index]) + bias_ - (index == 0 ? first_adjust_ : 0);
    for (const FlashFetch::ColdWord& c : cold_) {
        if (c.index >= index) t -= flash_.wait_states();
    }
    return static_cast<Cycles>(t);
}

void Core::finish_block(std::uint32_t next_pc, const Insn* next_first) {
    st_.cycles = time_at(cur_->insns.size()) + refill_after(*cur_, next_pc, next_first);
    cold_.clear();
    tail_ = cur_->tail();
    st_.instructions += cur_->insns.size();
    cur_ = nullptr;
}

void Core::start_block(CodeBlock& b) {
    start_tail_ = tail_;
    first_adjust_ = pairing(tail_, b);
    bias_ = first_adjust_;
    cold_.clear();
    if (b.cache_epoch != flash_.epoch()) bias_ += static_cast<std::int64_t>(flash_.first_fetch(b, &cold_));
    tail_ = nullptr;
    cur_ = &b;
    st_.storing_blocks += b.stores ? 1 : 0;
    cursor_.restart();
    last_code_ = ~0u;
}

// The running block stops before its instruction `index`: what ran before it counts.
void Core::stop_at(std::size_t index, Halt why) {
    if (cur_ != nullptr) {
        const Cycles at = time_at(index);
        // The kept steps count with every block's words warm.
        if (flash_.left_early(*cur_, cold_, index)) unlink_all();
        st_.instructions += index;
        tail_ = index > 0 ? &cur_->insns[index - 1] : start_tail_;
        st_.cycles = at;
        cur_ = nullptr;
    }
    halt(why);
}

void Core::halt(Halt why) {
    if (!halt_) halt_ = why;
    uc_emu_stop(uc_);
    // Any boundary this Unicorn still reports goes the long way, which ignores it.
    attend();
}

// ---- decoded blocks -------------------------------------------------------------------------

CodeBlock& Core::lookup(std::uint32_t address, std::uint32_t size) {
    // Only flash blocks go in recent_: their code cannot change under them.
    CodeBlock*& recent = recent_[(address >> 1) % kRecent];
    if (recent != nullptr && recent->address == address && recent->size == size) return *recent;
    const bool flash = in_flash(address, size);
    const auto it = blocks_.find(block_key(address, size));
    if (flash && it != blocks_.end()) return *(recent = it->second.get());
    std::vector<std::uint8_t> code(size);
    read(address, code.data(), size);
    // Code outside flash can change under the same address.
    if (it != blocks_.end() && it->second->bytes == code) return *it->second;
    return decode(address, size, code);
}

CodeBlock& Core::decode(std::uint32_t address, std::uint32_t size, const std::vector<std::uint8_t>& code) {
    auto b = std::make_unique<CodeBlock>(decoder_.decode(address, code));
    CodeBlock& made = *b;
    auto& slot = blocks_[block_key(address, size)];
    if (slot) {
        // Code in RAM that changed.  The block that just ran may be the one
        // replaced: it stays until the run is over.
        tail_ = start_tail_ = nullptr;
        unlink_all();
        if (slot.get() == cur_) retired_.push_back(std::move(slot));
    }
    slot = std::move(b);
    for (CodeBlock*& r : recent_)
        if (r != nullptr && r->address == address && r->size == size) r = nullptr;
    if (in_flash(address, size)) recent_[(address >> 1) % kRecent] = &made;
    return made;
}

bool Core::wants_hook(const Insn& in) const {
    return in.hooked() || control_successors_.count(in.address) != 0 || (in.fp && traps_.fp) ||
           (in.align == Align::WithTrap && traps_.unaligned);
}

bool Core::refresh_hooks(CodeBlock& b) {
    b.hook_epoch = hook_epoch_;
    bool changed = false;
    auto want = [&](std::uint32_t address, bool wanted) {
        const auto it = instruction_hooks_.find(address);
        if (wanted == (it != instruction_hooks_.end())) return;
        if (wanted) {
            instruction_hooks_.emplace(address, hook_instruction(address));
        } else {
            uc_hook_del(uc_, it->second);
            instruction_hooks_.erase(it);
        }
        stale_code_.push_back({address, 4});
        changed = true;
    };
    for (const Insn& in : b.insns) {
        want(in.address, wants_hook(in));
        if (in.reads_control && control_successors_.insert(in.address + in.size).second) {
            want(in.address + in.size, true);
        }
    }
    if (changed) stale_code_.push_back({b.address, b.size});
    return changed;
}

void Core::set_traps(const Traps& traps) {
    if (traps == traps_) return;
    // Each block's hooks are put right when it next starts.  An FP
    // instruction let through once goes by without a hook then, or meets
    // the new traps.
    if (traps.fp != traps_.fp || traps.unaligned != traps_.unaligned) {
        ++hook_epoch_;
        st_.skip_trap_at = ~0u;
        // No kept step may take a block past that check.
        unlink_all();
    }
    traps_ = traps;
}

inline std::size_t Core::step_slot(const CodeBlock* from, std::uint64_t key) {
    const std::uint64_t h = (reinterpret_cast<std::uintptr_t>(from) >> 4) ^ ((key >> 33) * 0x9E3779B1u);
    return static_cast<std::size_t>(h ^ (h >> 13)) & (kSteps - 1);
}

inline const Successor* Core::successor(const CodeBlock& from, std::uint64_t key) const {
    if (from.next[0].key == key) return &from.next[0];
    if (from.next[1].key == key) return &from.next[1];
    const Step& s = steps_[step_slot(&from, key)];
    return s.from == &from && s.to.key == key ? &s.to : nullptr;
}

// Keeps the step from `from` to `to`, which has just been taken, for the next
// time.  Not where the listener must look each time: after a block that may
// have changed the execution priority, or a block running again after itself
// that may be waiting (core.hpp).  Nor into code outside flash, which can
// change under the same address.
void Core::link(CodeBlock& from, CodeBlock& to) {
    if (from.sets_priority || (&from == &to && to.may_wait()) || !in_flash(to.address, to.size)) return;
    const std::uint64_t key = block_key(to.address, to.size);
    Successor* s = &from.next[to.address == from.end() ? 0 : 1];
    if (s->key != key && s->block != nullptr) {
        Step& other = steps_[step_slot(&from, key)];
        other.from = &from;
        s = &other.to;
    }
    s->key = key;
    s->block = &to;
    s->cost = static_cast<std::uint32_t>(from.cycles() + refill_after(from, to.address, &to.insns.front()));
    s->tail = from.tail();
    s->adjust = static_cast<std::int16_t>(pairing(s->tail, to));
    s->count = static_cast<std::uint16_t>(from.insns.size());
}

void Core::unlink_all() {
    std::fill(steps_.begin(), steps_.end(), Step{});
    for (auto& [key, b] : blocks_) b->next = {};
    for (auto& b : retired_) b->next = {};
}

// ---- the hooks -------------------------------------------------------------------------------

// The usual boundary: a step taken before, with nothing for the listener.
inline void Core::on_block(std::uint32_t address, std::uint32_t size) {
    if (cur_ != nullptr) {
        if (const Successor* s = successor(*cur_, block_key(address, size))) {
            const Cycles begins = st_.cycles + s->cost + static_cast<Cycles>(bias_);
            if (begins < deadline_) {
                st_.instructions += s->count;
                st_.cycles = begins;
                bias_ = first_adjust_ = s->adjust;
                start_tail_ = s->tail;
                repeats_ = 0;
                cur_ = s->block;
                st_.storing_blocks += cur_->stores ? 1 : 0;
                if (!cold_.empty()) cold_.clear();
                cursor_.restart();  // a fence may have moved its floor
                last_code_ = ~0u;
                return;
            }
        }
    }
    boundary(address, size);
}

// Every other boundary: the first of a run, a step not seen before, a
// deadline, or something the core or the listener has to attend to.
void Core::boundary(std::uint32_t address, std::uint32_t size) {
    if (halt_ || internal_ != InternalHalt::None) return;
    CodeBlock& next = lookup(address, size);
    CodeBlock* const prev = cur_;
    if (cur_ != nullptr) finish_block(address, &next.insns.front());
    // A stop here comes before the block runs, but this Unicorn version
    // leaves the PC where it was last written: the core puts it right.
    boundary_ = address;
    // The core's own reasons to stop come first.
    if (watch_pending_) {
        watch_hit_ = watch_pending_;
        watch_pending_.reset();
        halt(Halt::Watchpoint);
        return;
    }
    if (stepping_ && step_begun_) {
        halt(Halt::Step);
        return;
    }
    if (next.hook_epoch != hook_epoch_ && refresh_hooks(next)) {
        // Translated without the hooks it needs now, or with ones it no
        // longer needs: translate it again.
        internal_ = InternalHalt::Restart;
        uc_emu_stop(uc_);
        return;
    }
    // A block translated again for a stop armed at its boundary comes back
    // as the same pass (boundary_stop()).
    repeats_ = prev == &next ? repeats_ + 1 : prev == nullptr && restarted_ ? repeats_ : 0;
    restarted_ = false;
    const bool look = st_.cycles >= deadline_ || prev == nullptr || prev->sets_priority ||
                      (repeats_ > 0 && next.may_wait());
    deadline_ = listener_deadline_;
    if (look) listener_.at_block_boundary(next, repeats_);
    if (stop_requested_ && boundary_stop()) return;
    // Traps the listener changed just now (an MSR before may have changed
    // CONTROL.FPCA) are the block's before it runs, as the same pass.
    if (next.hook_epoch != hook_epoch_ && !inside_it_block() && refresh_hooks(next)) {
        restarted_ = true;
        internal_ = InternalHalt::Restart;
        uc_emu_stop(uc_);
        return;
    }
    boundary_.reset();
    start_block(next);
    if (prev != nullptr) link(*prev, next);
}

// The listener asked for a stop before the block: to translate it again
// (the listener is asked once more), a halt of a given kind, or a plain stop,
// which waits for the first boundary outside an IT block.
bool Core::boundary_stop() {
    if (restart_) {
        restart_ = false;
        restarted_ = true;
        stop_requested_ = stop_after_restart_;
        internal_ = InternalHalt::Restart;
        uc_emu_stop(uc_);
        return true;
    }
    if (halt_here_) {
        const Halt why = *halt_here_;
        halt_here_.reset();
        stop_requested_ = false;
        halt(why);
        return true;
    }
    if (inside_it_block()) {
        attend();  // again at the next boundary, until one is outside the IT block
        return false;
    }
    stop_requested_ = false;
    halt(Halt::Stopped);
    return true;
}

void Core::on_code(std::uint32_t address) {
    // Every hook of an instruction comes here; do its work once.
    if (halt_ || address == last_code_) return;
    last_code_ = address;
    const int k = cur_ != nullptr ? cur_->index_of(address) : -1;
    const std::size_t index = k < 0 ? 0 : static_cast<std::size_t>(k);
    if (hits_ != nullptr) {
        if (replay_code(address, index)) return;
    } else if (breakpoints_.count(address) != 0 && address != skip_breakpoint_at_) {
        stop_at(index, Halt::Breakpoint);
        return;
    }
    if (watch_pending_) {
        // The instruction that touched the watched range has completed.
        watch_hit_ = watch_pending_;
        watch_pending_.reset();
        stop_at(index, Halt::Watchpoint);
        return;
    }
    if (stepping_) {
        if (step_begun_) {
            stop_at(index, Halt::Step);
            return;
        }
        step_begun_ = true;
        attend();  // a boundary after this instruction ends the step there
    }
    if (range_ && hits_ == nullptr) {
        if (range_begun_ && (address < range_->first || address >= range_->second)) {
            stop_at(index, Halt::Step);
            return;
        }
        range_begun_ = true;
    }
    skip_breakpoint_at_ = ~0u;
    if (st_.control_fixup && st_.control_fixup->at == address) fix_control();
    if (k < 0) return;
    const Insn& in = cur_->insns[index];
    if (in.fence) cursor_.floor = std::max(cursor_.floor, index);
    check_before(index, in);
}

// A hooked instruction about to run: its divide's time, and the traps.
// (This Unicorn runs no hook of an instruction whose condition fails inside
// an IT block, so every one that comes here executes.)
void Core::check_before(std::size_t index, const Insn& in) {
    if (in.op == Op::Divide) {
        const std::uint32_t divisor = core_register(in.div_m);
        if (divisor == 0 && traps_.divide_by_zero) {
            trap(index, in, {"usage fault", "division by zero with CCR.DIV_0_TRP set", in.address, std::nullopt,
                             CoreFault::Cause::DivideByZero});
            return;
        }
        const unsigned cost = divide_cycles(core_register(in.div_n), divisor, in.div_signed);
        bias_ += static_cast<std::int64_t>(cost) - in.cycles;
    }
    if (in.fp && traps_.fp && !check_fp(index, in)) return;
    if (in.align == Align::Always || (in.align == Align::WithTrap && traps_.unaligned)) {
        const std::uint32_t a = access_address(in, [this](unsigned r) { return core_register(r); });
        if (a % std::min<std::uint32_t>(in.mem.size, 4) != 0) {
            CoreFault f{"usage fault",
                        "unaligned " + access_kind(in) + " at " +
                            hex(a, 8) + (in.align == Align::WithTrap ? " with CCR.UNALIGN_TRP set" : ", which this form never allows"),
                        in.address, a, CoreFault::Cause::Unaligned};
            f.fp = in.fp;
            trap(index, in, std::move(f));
            return;
        }
    }
    if (in.reads_control) st_.control_fixup = ControlFixup{in.address + in.size, in.dest};
    if (in.special != Insn::Special::None) check_special(index, in);
}

// The instructions this Unicorn gets wrong for the architecture: done here
// instead, the core stopped before them (never inside an IT block, where
// this Unicorn cannot stop: that case is told to the listener).
void Core::check_special(std::size_t index, const Insn& in) {
    bool wrong = false;
    switch (in.special) {
        case Insn::Special::None: return;
        case Insn::Special::LoadExclusive: st_.monitor_cleared = false; return;
        case Insn::Special::StoreExclusive:
            // This Unicorn's monitor still holds the LDREX's address.
            wrong = st_.monitor_cleared;
            break;
        case Insn::Special::FixedToFloat: {
            // With no active context this Unicorn makes a new one with FPSCR
            // 0 first, which rounds to nearest already.
            std::uint32_t control = 0;
            uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
            wrong = control == control_for_unicorn(kControlFpca | control) && (reg(UC_ARM_REG_FPSCR) & kFpscrRmode) != 0;
            break;
        }
    }
    if (!wrong) return;
    if (in.in_it) {
        listener_.not_done_in_it_block(in.address, in.special);
        return;
    }
    // What the block gives the instruction: its cycles, and for a block's
    // first its pairing with the one before.
    const Cycles at = time_at(index);
    replacing_ = Replacing{&in, time_at(index + 1) - at};
    st_.instructions += index;
    st_.cycles = at;
    cur_ = nullptr;
    internal_ = InternalHalt::Replace;
    uc_emu_stop(uc_);
    attend();
}

// What the architecture does for the instruction check_special() stopped
// before; the core goes on after it.
void Core::replace(const Insn& in, Cycles cost) {
    switch (in.special) {
        case Insn::Special::StoreExclusive:
            // ExclusiveMonitorsPass() fails: nothing is stored, Rd is 1.
            if (in.status < kPc) set_reg(kCoreRegs[in.status], 1);
            break;
        case Insn::Special::FixedToFloat: {
            const int sd = UC_ARM_REG_S0 + in.status;
            const FixedToFloat r = fixed_to_float(reg(sd), in.fixed.size, in.fixed.is_unsigned, in.fixed.fraction_bits);
            set_reg(sd, r.bits);
            if (r.inexact) set_reg(UC_ARM_REG_FPSCR, reg(UC_ARM_REG_FPSCR) | kFpscrIxc);
            break;
        }
        default: break;
    }
    st_.cycles += cost;
    st_.instructions += 1;
    tail_ = &in;
    set_reg(UC_ARM_REG_PC, in.address + in.size);
}

bool Core::check_fp(std::size_t index, const Insn& in) {
    const bool let_through = in.address == st_.skip_trap_at;
    st_.skip_trap_at = ~0u;
    if (let_through) return true;
    const FpStep what = listener_.fp_instruction(in.address, in.in_it);
    bias_ += static_cast<std::int64_t>(what.cycles);
    switch (what.kind) {
        case FpStep::Kind::Run: return true;
        case FpStep::Kind::Stop: stop_at(index, Halt::FpContext); return false;
        case FpStep::Kind::NoCoprocessor:
            trap(index, in, {"usage fault", "FP instruction while CPACR denies CP10 and CP11", in.address,
                             std::nullopt, CoreFault::Cause::NoCoprocessor});
            return false;
    }
    return true;
}

// Stops the core before `in`, or, inside an IT block, at its end.
void Core::trap(std::size_t index, const Insn& in, CoreFault fault) {
    if (in.in_it) {
        fault.detail += " (inside an IT block: taken after the block, which ran to its end)";
        index = std::min(index + in.it_after + 1, cur_->insns.size());
        fault.resume_at = index < cur_->insns.size() ? cur_->insns[index].address : cur_->end();
    }
    fault_ = std::move(fault);
    stop_at(index, Halt::Fault);
}

// The instruction after an MRS of CONTROL: what it read loses the bit 3 that
// this Unicorn keeps and the Cortex-M4 does not have.
void Core::fix_control() {
    const std::uint8_t r = st_.control_fixup->reg;
    st_.control_fixup.reset();
    if (r < kPc) set_reg(kCoreRegs[r], control_from_unicorn(reg(kCoreRegs[r])));
}

Site Core::site_of(std::uint32_t address, unsigned size, bool write) {
    if (cur_ == nullptr) return {pc(), st_.cycles};
    const auto k = locate_access(*cur_, cursor_, address, size, write,
                                 [this](unsigned r) { return core_register(r); });
    // Nothing found is a decoding the core did not expect; the cursor's
    // instruction is the best guess there is.
    const std::size_t index = k.value_or(std::max(cursor_.index, cursor_.floor));
    if (index >= cur_->insns.size()) return {cur_->address, st_.cycles};
    return {cur_->insns[index].address, time_at(index)};
}

void Core::check_watch(std::uint32_t address, unsigned size, bool write) {
    for (const Watch& w : watches_) {
        if (address >= w.address + w.length || address + size <= w.address) continue;
        std::optional<WatchHit> hit;
        if (write && w.kind != 'r') hit = WatchHit{w.kind == 'a' ? 'a' : 'w', w.address};
        if (!write && w.kind != 'w') hit = WatchHit{w.kind, w.address};
        if (!hit) continue;
        if (hits_ != nullptr) {
            // With a watchpoint set every instruction is hooked, so the
            // last one hooked is the one making the access.
            const int k = cur_ != nullptr ? cur_->index_of(last_code_) : -1;
            const std::uint64_t count = st_.instructions + static_cast<std::uint64_t>(k < 0 ? 0 : k) + 1;
            hits_->watch_hit(*hit, count);
            if (count <= hit_floor_) continue;
        }
        watch_pending_ = hit;
    }
    // A hit by a block's last instruction stops at the boundary after it.
    if (watch_pending_) attend();
}

// A peripheral access may change what the listener decides (an interrupt
// line, a flag a loop polls): it looks at the next boundary.
std::uint32_t Core::on_mmio_read(Region& r, std::uint32_t offset, unsigned size) {
    attend();
    const Site site = site_of(r.base + offset, size, false);
    const std::uint32_t v = r.handler->mmio_read(offset, size, site);
    if (!watches_.empty()) check_watch(r.base + offset, size, false);
    return v;
}

void Core::on_mmio_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value) {
    attend();
    const Site site = site_of(r.base + offset, size, true);
    r.handler->mmio_write(offset, size, value, site);
    if (!watches_.empty()) check_watch(r.base + offset, size, true);
}

void Core::on_memory(bool write, std::uint32_t address, unsigned size, bool watch_only) {
    if (watch_only) {
        check_watch(address, size, write);
        return;
    }
    if (ram_observer_) ram_observer_(address, size, write);
}

bool Core::on_invalid(int type, std::uint32_t address, unsigned size) {
    std::string what = invalid_access(type, address) + " (" + std::to_string(size) + " bytes)";
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        // The block before branched there and ran to its end.
        if (cur_ != nullptr) finish_block(address, nullptr);
        fault_ = CoreFault{"bus fault", what, address, address, CoreFault::Cause::Fetch};
        return false;
    }
    const bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const Site site = site_of(address, size, store);
    fault_ = CoreFault{"bus fault", what, site.pc, address, store ? CoreFault::Cause::Write : CoreFault::Cause::Read};
    return false;
}

void Core::on_exception(unsigned number) {
    exception_ = number;
    if (cur_ != nullptr) {
        const int k = cur_->index_of(pc());
        stop_at(k < 0 ? cur_->insns.size() : static_cast<std::size_t>(k), Halt::Exception);
    } else {
        halt(Halt::Exception);
    }
    // Exception entry is no fall-through.
    tail_ = nullptr;
}

// ---- running ----------------------------------------------------------------------------------

Core::Exit Core::run(std::optional<std::uint32_t> until) {
    if (stepping_) {
        stepping_ = false;
        update_code_hook();
    }
    // Only a breakpoint still there is stepped over: a skip left pending
    // would also keep every checkpoint out of the run (can_checkpoint()),
    // as no hook on that address clears it.
    skip_breakpoint_at_ = pc() == st_.resume_at && breakpoints_.count(st_.resume_at) != 0 ? st_.resume_at : ~0u;
    return start(until.value_or(kNowhere));
}

Core::Exit Core::step() {
    if (!stepping_) {
        stepping_ = true;
        update_code_hook();
    }
    step_begun_ = false;
    skip_breakpoint_at_ = pc();
    const Exit x = start(kNowhere);
    return x.why == Halt::Until ? Exit{Halt::Step} : x;
}

// Runs from pc() to the first halt, through the core's own restarts.
Core::Exit Core::start(std::uint64_t until) {
    retired_.clear();
    st_.resume_at = ~0u;
    watch_hit_.reset();
    fired_.reset();
    stop_requested_ = false;
    for (;;) {
        halt_.reset();
        fault_.reset();
        exception_.reset();
        internal_ = InternalHalt::None;
        for (const auto& [address, size] : stale_code_) uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
        stale_code_.clear();
        boundary_.reset();
        running_ = true;
        const uc_err err = uc_emu_start(uc_, pc() | 1u, until, 0, 0);
        running_ = false;
        if (boundary_ && (internal_ == InternalHalt::Restart || halt_)) set_reg(UC_ARM_REG_PC, *boundary_);
        if (internal_ == InternalHalt::Restart) continue;
        if (internal_ == InternalHalt::Replace) {
            replace(*replacing_->insn, replacing_->cost);
            replacing_.reset();
            continue;
        }
        if (fault_) {
            const CoreFault f = *fault_;
            // A trap inside an IT block stopped the core once the block had
            // run, wherever this Unicorn leaves the PC then.
            if (f.resume_at) set_reg(UC_ARM_REG_PC, *f.resume_at);
            if (cur_ != nullptr) {
                const int k = cur_->index_of(f.pc);
                stop_at(k < 0 ? 0 : static_cast<std::size_t>(k), Halt::Fault);
            }
            tail_ = nullptr;
            return {Halt::Fault, f};
        }
        if (exception_) return {Halt::Exception, CoreFault{}, *exception_};
        if (halt_) {
            if (*halt_ == Halt::Breakpoint || *halt_ == Halt::Watchpoint || *halt_ == Halt::Step) st_.resume_at = pc();
            return {*halt_};
        }
        // This Unicorn ends the run after a WFI as if done, and after a WFE
        // as after an undefined instruction, the PC after it either way.
        if (cur_ != nullptr && cur_->insns.back().op == Op::Wait && pc() == cur_->end() &&
            (err == UC_ERR_OK || err == UC_ERR_INSN_INVALID)) {
            finish_block(pc(), nullptr);
            return {Halt::Wait, CoreFault{}, 0, err == UC_ERR_INSN_INVALID};
        }
        if (err != UC_ERR_OK) {
            const CoreFault f = unhooked_fault(err, pc(), reg(UC_ARM_REG_XPSR));
            if (cur_ != nullptr) {
                const int k = cur_->index_of(f.pc);
                stop_at(k < 0 ? 0 : static_cast<std::size_t>(k), Halt::Fault);
            }
            tail_ = nullptr;
            return {Halt::Fault, f};
        }
        // Ran to the until address.  A branch there refills with what it finds.
        if (cur_ != nullptr) {
            std::uint8_t code[4] = {};
            read(pc(), code, sizeof code);
            const CodeBlock target = decoder_.decode(pc(), code);
            finish_block(pc(), target.insns.empty() ? nullptr : &target.insns.front());
        }
        return {Halt::Until};
    }
}

// A code hook on every instruction while the debugger watches or steps; the
// code translated without it (or with it) is dropped.
void Core::update_code_hook() {
    const bool wanted = stepping_ || range_ || !watches_.empty();
    if (wanted == (code_hook_ != 0)) return;
    if (wanted) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Callbacks::code), this, 1, 0), "code hook");
        code_hook_ = h;
    } else {
        uc_hook_del(uc_, code_hook_);
        code_hook_ = 0;
    }
    drop_all_code();
}

void Core::set_step_range(std::optional<Range> range) {
    range_ = range;
    range_begun_ = false;
    update_code_hook();
}

// What was translated before a hook came or went.
void Core::drop_all_code() {
    stale_code_.push_back({config_.flash_base, config_.flash_size});
    stale_code_.push_back({config_.ram_base, config_.ram_size});
}

// ---- the debugger ---------------------------------------------------------------------------

void Core::add_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (breakpoints_.count(address) != 0) return;
    breakpoints_[address] = hook_instruction(address);
    stale_code_.push_back({address, 2});
}

std::size_t Core::hook_instruction(std::uint32_t address) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Callbacks::code), this, address, address),
          "instruction hook");
    return h;
}

void Core::remove_breakpoint(std::uint32_t address) {
    address &= ~1u;
    const auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return;
    uc_hook_del(uc_, it->second);
    breakpoints_.erase(it);
    stale_code_.push_back({address, 2});
}

std::optional<std::string> Core::add_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
    if (length == 0) return "an empty range";
    Watch w{address, length, kind, 0};
    if (in_flash(address, length)) {
        if (kind == 'w') return "flash is read-only to the core: a store there faults before anything is written";
    } else if (!in_ram(address, length) && !in_mmio(address, length)) {
        if (std::uint64_t{address} + length > 0x100000000ull) {
            return std::to_string(length) + " bytes from " + hex(address, 8) + " run past the end of the address space";
        }
        return "nothing is mapped at " + hex(address, 8) + ".." + hex(address + length - 1, 8) + " for the core to access";
    }
    if (!in_mmio(address, length)) {
        const int types = kind == 'w' ? UC_HOOK_MEM_WRITE : kind == 'r' ? UC_HOOK_MEM_READ
                                                                           : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        uc_hook h;
        check(uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(&Callbacks::watched), this, address,
                          address + length - 1),
              "watchpoint hook");
        w.hook = h;
        drop_all_code();
    }
    watches_.push_back(w);
    update_code_hook();
    return std::nullopt;
}

void Core::remove_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == watches_.end()) return;
    if (it->hook != 0) uc_hook_del(uc_, it->hook);
    watches_.erase(it);
    update_code_hook();
}

void Core::observe_ram(RamObserver observer) {
    ram_observer_ = std::move(observer);
    if (ram_observer_ && ram_hook_ == 0) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Callbacks::ram),
                          this, config_.ram_base, config_.ram_base + config_.ram_size - 1),
              "RAM hook");
        ram_hook_ = h;
        drop_all_code();
    } else if (!ram_observer_ && ram_hook_ != 0) {
        uc_hook_del(uc_, ram_hook_);
        ram_hook_ = 0;
        drop_all_code();
    }
}

}  // namespace sim

