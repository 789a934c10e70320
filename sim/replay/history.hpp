// The recorded history of a run of the board, and the way back into it: for
// the debugger's reverse-step and reverse-continue, and for the page's step
// back and timeline.
//
// While the board runs, History records it: every operation that comes to
// the board from outside goes into the log with the point it came at, each
// byte handed to the terminal's line with its cycle, and every so much of
// the host's work a checkpoint of the whole board (checkpoints.hpp).  That
// costs a look at the clock every Config::look_every cycles, checked where
// the board already compares time with its next deadline, and a checkpoint
// every Config::work_between seconds of running.
//
// Going back restores a checkpoint and replays the log to the point wanted
// (replayer.hpp).  While the board stands in its past, the present is kept
// whole; going forward replays the history as it was, up to the present,
// and from there the board runs on as if it had never gone back.  In the
// past nothing changes the history: what is typed waits for the present,
// a debugger's write lasts until the board moves, and whatever must run
// the board for real (a continue past the present, a reset) goes back to
// the present first.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/replay/checkpoints.hpp"
#include "sim/replay/log.hpp"
#include "sim/replay/replayer.hpp"

namespace sim::replay {

class History final : public BoardHistory {
  public:
    struct Config {
        std::size_t budget = std::size_t{64} << 20;  // bytes of checkpoints
        Cycles look_every = Cycles{1} << 20;          // how often a run looks at the work done
        double work_between = 0.005;                  // host seconds of running between checkpoints
    };

    // Starts recording at once: the board as it is now is where the history begins.
    History(Board& board, Config config);
    explicit History(Board& board) : History(board, Config{}) {}
    ~History() override;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Where a move through the history ended.
    struct Moved {
        enum class Kind {
            Stepped,      // at the point asked for
            Breakpoint,   // at a debugger breakpoint's address, before the instruction there
            Watchpoint,   // right after an instruction that touched a watched range (Board::watch_hit)
            Begin,        // at the start of the history: nothing further back
            Present,      // back at the present: going on runs the board for real
            Interrupted,  // the debugger's interrupt came first
            Failed,       // the replay went another way than the recording (see note); at the present
        };
        Kind kind;
        std::string note;
    };
    // One instruction back: before the last instruction run.
    Moved step_back();
    // Back to the last hit of a debugger breakpoint or watchpoint, or the start.
    Moved continue_back();
    // In the past: one instruction on, or on to the next hit.  Reaching the
    // present they stop there (Moved::Present).
    Moved step_forward();
    Moved continue_forward();
    // To the first point at or after `cycle` (the timeline's click).
    Moved go_to(Cycles cycle);
    // To where the `index`th run or step of stops() ended, exactly as it stood.
    Moved go_to_stop(std::size_t index);
    // To where the instruction after the first `count` is about to run: where
    // a step back from the instruction after it lands.
    Moved go_to_count(std::uint64_t count);
    // Back to the present, exactly as the board was.
    void to_present();
    bool in_past() const { return present_.has_value(); }

    // ---- what the timeline shows ----------------------------------------------
    Cycles start() const { return checkpoints_.first().at().cycles; }
    Cycles present() const;
    const std::vector<Delivery>& deliveries() const { return deliveries_; }
    // The firmware's bytes, with the cycles the terminal read them, up to the present.
    const std::string& output() const;
    const std::vector<Cycles>& output_times() const;
    // Where each run and step ended, and why.
    struct Stop {
        Cycles at;
        End end;
    };
    std::vector<Stop> stops() const;
    std::size_t checkpoints() const { return checkpoints_.count(); }
    // The checkpoints' memory, and the log's: together within budget().
    std::size_t bytes() const { return checkpoints_.bytes(); }
    std::size_t log_bytes() const { return log_bytes_; }
    std::size_t budget() const { return checkpoints_.budget(); }

    // Where History says what a person should know (input held back, a
    // change in the past, a replay that went astray).  Some of it comes in
    // the middle of a debugger's access or of typing: whoever listens
    // decides where it may go (the gdb server, only while gdb waits for it).
    using Say = std::function<void(const std::string& line)>;
    void set_say(Say say) { say_ = std::move(say); }
    // Asked every so often while a replay runs: true stops it there.
    void set_interrupted(std::function<bool()> interrupted) { replayer_.set_interrupted(std::move(interrupted)); }

  private:
    // BoardHistory
    bool before(const Operation& op) override;
    void after(const RunResult& result) override;
    void delivered(std::uint8_t byte, Cycles at) override;
    Cycles paced(Cycles wanted, Cycles reached) override;
    bool at_deadline(const CodeBlock* next) override;

    // What becomes of an operation while the board is in its past: held
    // back for the present, done there without a record, or done at the
    // present (to which the board has gone back) and recorded.
    enum class Past { Undone, Unrecorded, AtPresent };
    Past in_the_past(const Operation& op);
    void account();
    void logged(std::size_t bytes);
    void bound_log(bool inside);
    bool checkpoint_due() const;
    void take_checkpoint(bool inside);
    void leave_present();
    Moved go_to_start();
    Moved move(const Goal& goal, std::optional<std::uint64_t> floor,
               const std::function<bool(const Checkpoint&)>& before);
    Outcome replay(const Checkpoint& from, const Goal& goal, std::optional<std::uint64_t> floor);
    Moved failed(const std::string& why);
    void say(const std::string& line);

    Board& board_;
    Config config_;
    std::vector<Entry> log_;
    std::vector<Delivery> deliveries_;
    std::vector<Pace> paces_;
    Checkpoints checkpoints_;
    Replayer replayer_;
    bool replaying_ = false;
    std::optional<std::size_t> open_run_;  // the log entry of the run under way
    std::size_t log_bytes_ = 0;            // what log_, deliveries_ and paces_ hold
    std::string start_moved_;              // to say at the next chance in a run

    // The host's seconds of live running, and when the count last went on.
    double work_ = 0, mark_ = 0;

    // The present, while the board stands in its past.
    struct Present {
        Board::Saved board;
        Board::Transcript transcript;
    };
    std::optional<Present> present_;
    std::vector<Operation> typed_in_past_;
    bool said_typing_ = false, said_change_ = false;
    Say say_;
};

}  // namespace sim::replay
