// Brings the board to a point of its recorded history: restores a checkpoint
// from before it, then does again what the log says was done, in the same
// pieces.  The board's own run is deterministic, but where it is stopped
// and started again is not its own choice: a stop puts a block boundary
// where there was none, and an interrupt may be taken there.  So each run
// of the log ends again where it ended (at the same breakpoint, the same
// watchpoint, the same boundary for a stop from outside), each operation
// from outside comes again where it came, and the point wanted is reached by
// stopping the board there, never by resuming from a stop it did not make.
//
// While replaying, the debugger's breakpoints and watchpoints do not stop
// the board below a floor: their hits are collected (for reverse-continue),
// and past the floor they stop it (for a continue in the past).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.hpp"
#include "sim/replay/checkpoints.hpp"
#include "sim/replay/log.hpp"

namespace sim::replay {

// Where a replay goes.
struct Goal {
    enum class Kind {
        Before,  // before the instruction after the first `count` runs, all else done (at `address` if given)
        After,   // right after the `count`th instruction, nothing else done yet
        Cycle,   // the first place the board can stop at or after `cycles`
        Stop,    // where the run or step of log entry `entry` ended
        End,     // the end of the log: the present
    };
    Kind kind = Kind::End;
    std::uint64_t count = 0;
    Cycles cycles = 0;
    std::size_t entry = 0;
    std::optional<std::uint32_t> address;
    // How the board stops there, as a breakpoint, a watchpoint or a step would.
    Core::Halt how = Core::Halt::Step;
    std::optional<WatchHit> hit;
};

// A debugger breakpoint or watchpoint passed while replaying.
struct Hit {
    std::uint32_t address;           // the breakpoint's, or the watched range's
    std::uint64_t count;             // as HitListener counts
    std::optional<WatchHit> watch;   // a watchpoint's hit
};

struct Outcome {
    enum class Kind {
        Arrived,      // at the goal
        Hit,          // a breakpoint or watchpoint past the floor stopped the board first
        End,          // the log is done: the board stands where the recording is
        Interrupted,  // a stop from outside (the debugger's interrupt) came first
        Diverged,     // the board did not do what the log says it did (see why)
    };
    Kind kind;
    std::optional<Hit> hit;
    std::string why;
};

class Replayer final : private HitListener {
  public:
    Replayer(Board& board, const std::vector<Entry>& log, const std::vector<Delivery>& deliveries,
             const std::vector<Pace>& paces, Checkpoints& checkpoints)
        : board_(board), log_(log), deliveries_(deliveries), paces_(paces), checkpoints_(checkpoints) {}

    // From checkpoint `from` to `goal`.  With `floor`, the debugger's hits
    // past it stop the board.  For a goal After, last_hit() is then the last
    // hit before it.
    // `whole` is what the firmware sent, the trace and the warnings up to the present.
    Outcome run(const Checkpoint& from, const Goal& goal, std::optional<std::uint64_t> floor,
                const Board::Transcript& whole);
    const std::optional<Hit>& last_hit() const { return last_hit_; }

    // BoardHistory::at_deadline and ::delivered while replaying.
    bool at_boundary(const CodeBlock* next);
    void delivered(std::uint8_t byte, Cycles at);
    Cycles paced(Cycles wanted);
    // Every so often while replaying: true stops the replay where it is
    // (the debugger's interrupt).
    void set_interrupted(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

  private:
    // The run or step of the log being done again.
    struct Segment {
        std::size_t entry = 0;
        std::size_t next_inside = 0, end_inside = 0;  // its operations from inside
        bool stop_asked = false;                      // its stop from outside, asked for again
    };

    Outcome replay_entries(std::size_t entry, std::size_t next, bool inside);
    std::optional<Outcome> run_segment(std::size_t entry, std::size_t next, std::size_t& after);
    std::optional<Outcome> classify(const RunResult& r, const Entry& e);
    void perform(const Operation& op);
    bool goal_reached(const Position& at);
    void halt_here(const CodeBlock* next);
    void toward_goal(const Position& at, const CodeBlock& next);
    bool toward_end(const Position& at, const CodeBlock& next);
    void stop_from_outside(const Position& at);
    bool arm(std::uint32_t address, std::uint64_t count, Core::Halt how, std::optional<WatchHit> hit);
    void keep_near(const Position& at);

    // HitListener
    void breakpoint_hit(std::uint32_t address, std::uint64_t count) override;
    void watch_hit(const WatchHit& hit, std::uint64_t count) override;

    Board& board_;
    const std::vector<Entry>& log_;
    const std::vector<Delivery>& deliveries_;
    const std::vector<Pace>& paces_;
    Checkpoints& checkpoints_;
    std::function<bool()> interrupted_;

    Goal goal_;
    std::optional<std::uint64_t> floor_;
    Board::RamPages from_pages_;  // the RAM pages of the checkpoint, for near ones to share
    Segment segment_;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> goal_mark_;
    bool goal_halt_ = false;           // the board was stopped at the goal at a boundary
    std::optional<Hit> stopping_hit_;  // a hit past the floor that stops the board
    std::optional<Hit> last_hit_;
    std::size_t delivered_ = 0, paced_ = 0;
    std::uint64_t boundaries_ = 0;
    std::optional<std::string> diverged_;
    std::uint64_t last_near_ = 0;
};

}  // namespace sim::replay
