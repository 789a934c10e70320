#include "sim/board/poll_watch.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <iterator>

namespace sim {

namespace {
constexpr int kSnapshotRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
}  // namespace

std::span<const int> snapshot_registers() { return kSnapshotRegs; }

void PollWatch::step_read(std::uint32_t address, std::uint32_t value) {
    // A loop that reads this much in a pass is no simple poll.
    constexpr std::size_t kMostReads = 4096;
    if (st_.step_poll.reads.size() < kMostReads) {
        st_.step_poll.reads.push_back({address, value});
    } else {
        st_.step_poll = {};
    }
}

const Reads* PollWatch::compare_pass(const CodeBlock& next, unsigned repeats, const Core& core) {
    auto& reads = st_.finished_reads;
    st_.regs.clear();
    // The PC is the block's own address every time round.
    for (unsigned r = 0; r < 15; ++r)
        if ((next.writes & (1u << r)) != 0) st_.regs.push_back(core.reg(kSnapshotRegs[r]));
    if ((next.writes & kFlags) != 0) st_.regs.push_back(core.reg(UC_ARM_REG_XPSR));
    const bool stationary = repeats >= 2 && st_.regs == st_.last_regs && reads == st_.last_reads;
    st_.last_regs.swap(st_.regs);
    st_.last_reads.swap(reads);
    return stationary ? &st_.last_reads : nullptr;
}

std::optional<std::pair<std::uint32_t, Reads>> PollWatch::visit(const Core& core) {
    StepPoll& sp = st_.step_poll;
    // Where a run compares two passes: the start of a block that a branch
    // went to, the loop's own start; once for each point.
    if (!core.at_branch_target() || sp.at == core.instructions()) return std::nullopt;
    sp.at = core.instructions();
    // Stepping through a whole program is no loop: the watch starts again.
    constexpr std::size_t kMostVisits = 64;
    if (sp.visits.size() >= kMostVisits) sp = {};
    const std::uint32_t at = core.pc();
    std::vector<std::uint32_t> regs;
    regs.reserve(std::size(kSnapshotRegs));
    for (int r : kSnapshotRegs) regs.push_back(core.reg(r));
    const std::uint64_t stores = core.storing_blocks();
    auto& reads = sp.reads;
    StepVisit& v = sp.visits[at];
    // The pass since the last visit against the pass before it, as pass()
    // compares two passes of a block.
    const std::size_t now_at = reads.size();
    const bool stationary = v.seen >= 2 && regs == v.regs && stores == v.stores && v.stores == v.prev_stores &&
                            now_at - v.reads_at == v.reads_at - v.prev_reads_at &&
                            std::equal(reads.begin() + static_cast<std::ptrdiff_t>(v.reads_at), reads.end(),
                                       reads.begin() + static_cast<std::ptrdiff_t>(v.prev_reads_at));
    v.prev_reads_at = v.reads_at;
    v.prev_stores = v.stores;
    v.reads_at = now_at;
    v.stores = stores;
    v.regs = std::move(regs);
    v.seen = std::min(v.seen + 1, 2u);
    if (!stationary) return std::nullopt;
    return std::pair{at, Reads(reads.begin() + static_cast<std::ptrdiff_t>(v.prev_reads_at), reads.end())};
}

}  // namespace sim
