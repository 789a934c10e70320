// The checkpoints of a recorded run, within a memory budget.
//
// A checkpoint is the whole board (Board::Saved): about 5 KB for the CPU
// context and the models, plus the RAM pages (2 KB each) that changed since
// the checkpoint before, which it shares otherwise.  Going back replays from
// the latest checkpoint before the point wanted, so what matters is the
// host's work between two of them.  When the budget is spent, checkpoints
// are thinned out with age: the one whose removal leaves the smallest gap
// for its age goes, so that the gaps grow with the distance from the
// present, and the first one, the start of the history, always stays.
//
// Replays leave a few checkpoints of their own close to where they went,
// for the next step back from there; the least recently used of those go.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "sim/board.hpp"
#include "sim/replay/log.hpp"

namespace sim::replay {

struct Checkpoint {
    Board::Saved board;
    // Where it was taken: the core's own time, count and PC.
    Position at() const { return {board.core.cycles, board.core.instructions, board.core.pc}; }
    // Taken inside the run of log entry `entry`, with `next` the first
    // entry not done yet (one from inside the run, or the one after it);
    // otherwise between runs, with `entry` and `next` the next one to do.
    std::size_t entry = 0, next = 0;
    bool inside = false;
    std::size_t deliveries = 0;  // bytes delivered to the line before it
    std::size_t paces = 0;       // skips the wall clock ended early before it
    double work = 0;             // the host's seconds of live running before it
};

class Checkpoints {
  public:
    static constexpr std::size_t kNearCount = 64;

    explicit Checkpoints(std::size_t budget) : budget_(budget) {}

    // Keeps `c`, a checkpoint of the recording (taken in order), thinning the
    // older ones when the budget is spent.
    void add(Checkpoint c);
    // Keeps a checkpoint a replay took.
    void add_near(Checkpoint c);
    // The latest checkpoint for which `before` holds; the first one when none does.
    const Checkpoint& latest(const std::function<bool(const Checkpoint&)>& before);
    const Checkpoint& first() const { return kept_.front(); }
    const Checkpoint& last() const { return kept_.back(); }

    std::size_t count() const { return kept_.size() + near_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t budget() const { return budget_; }

    // What the history holds besides the checkpoints (its log), out of the
    // same budget: the checkpoints are thinned to what is left.
    void set_reserved(std::size_t bytes);
    // The start of the history moves on to the first kept checkpoint after
    // the first for which `from` holds; those before it go, and the
    // replays' own ones from before it.  False when there is none.
    bool start_at(const std::function<bool(const Checkpoint&)>& from);
    // The log before the first checkpoint has gone: each checkpoint's
    // entries are where `moved` puts them, its deliveries and paces counted
    // back by as many as went.
    void rebase(const std::function<std::size_t(std::size_t)>& moved, std::size_t deliveries, std::size_t paces);

  private:
    void thin();
    bool over_budget() const { return bytes_ + reserved_ > budget_; }
    std::size_t freed_by(const Checkpoint& c) const;
    std::size_t held_bytes() const;

    std::size_t budget_;
    std::size_t bytes_ = 0, reserved_ = 0;
    std::vector<Checkpoint> kept_;
    std::deque<Checkpoint> near_;  // most recently used first
};

}  // namespace sim::replay
