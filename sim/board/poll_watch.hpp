// Poll-loop watching: a block without stores that jumps back to itself with
// the registers it writes unchanged and the same values read will repeat
// until a model's state changes, so the board may skip time to the next
// event or hand it input.  The watch only says that a loop stands still,
// and what it polls; the board decides what that means.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/cpu/core.hpp"

namespace sim {

// Register reads as (address, value), in the order the CPU made them.
using Reads = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// r0..r12, sp, lr and xPSR by Unicorn's numbers: cleared at reset, and
// read to compare two passes of a loop.
std::span<const int> snapshot_registers();

class PollWatch {
  public:
    // A register read of the CPU.
    void read(std::uint32_t address, std::uint32_t value) {
        st_.reads.push_back({address, value});
        if (!st_.step_poll.visits.empty()) step_read(address, value);
    }
    // Between two blocks: the reads made so far are those of the block that
    // just ran.
    void block_done() {
        if (!st_.reads.empty() || !st_.finished_reads.empty()) {
            st_.finished_reads.swap(st_.reads);
            st_.reads.clear();
        }
    }
    // `next` is about to run again after itself (`repeats` times in a row):
    // the reads of its pass when that pass repeated the one before unchanged.
    // The first pass again (repeats 1) is the first to compare with.
    // Asked at every block boundary: most blocks are no loop that may wait.
    const Reads* pass(const CodeBlock& next, unsigned repeats, const Core& core) {
        if (repeats == 0 || !next.may_wait()) return nullptr;
        return compare_pass(next, repeats, core);
    }

    // gdb steps through a polling loop a piece at a time (a step, a range
    // step, a step, ...), each piece too short for the watch above, which
    // wants a block to run again after itself.  So each step's start is a
    // visit of its PC: a loop that comes back to it with the same registers,
    // nothing stored and the same reads as in the pass before waits, as it
    // would in a run.  The PC and the pass's reads when it does.
    std::optional<std::pair<std::uint32_t, Reads>> visit(const Core& core);
    // What a loop polls may have been changed from outside (a debugger's
    // write, a reset): the steps' watch starts again.
    void forget_steps() { st_.step_poll = {}; }

    struct StepVisit {
        std::vector<std::uint32_t> regs;
        std::size_t reads_at = 0, prev_reads_at = 0;  // into StepPoll::reads
        std::uint64_t stores = 0, prev_stores = 0;    // Core::storing_blocks()
        unsigned seen = 0;
    };
    struct StepPoll {
        std::map<std::uint32_t, StepVisit> visits;
        Reads reads;                           // the core's, since the first visit
        std::uint64_t at = ~std::uint64_t{0};  // the instruction count of the last visit
    };
    // What a checkpoint copies whole.
    struct State {
        std::vector<std::uint32_t> regs, last_regs;
        Reads reads, finished_reads, last_reads;
        StepPoll step_poll;
    };
    const State& state() const { return st_; }
    void restore(const State& s) { st_ = s; }

  private:
    void step_read(std::uint32_t address, std::uint32_t value);
    const Reads* compare_pass(const CodeBlock& next, unsigned repeats, const Core& core);

    State st_;
};

}  // namespace sim
