// The log of a recorded run: every operation that came to the board from
// outside (a debugger, the terminal, the command line), where the board stood
// when it came, and how each run and step ended.  With a checkpoint to start
// from, the log is all it takes to bring the board to any point of its
// history again: the board is deterministic, and the log holds whatever it
// was not.
//
// A point of the history is named by the cycle, the instructions run so far
// and the PC.  Stops inside a block are told apart by the count; the PC tells
// apart two block boundaries at the same cycle and count (an exception
// entered there).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board.hpp"

namespace sim::replay {

struct Position {
    Cycles cycles = 0;
    std::uint64_t count = 0;  // instructions run
    std::uint32_t pc = 0;     // 0: not known (an operation from inside a run)
    bool operator==(const Position&) const = default;
};

// The order of the history: by the count, then the cycle (time goes on
// without instructions while asleep).
inline bool earlier(const Position& a, const Position& b) {
    return a.count < b.count || (a.count == b.count && a.cycles < b.cycles);
}

inline Position position_of(const Board& board) { return {board.now(), board.instructions(), board.pc()}; }

struct Entry {
    Operation op;
    Position at;
    // Asked for from inside a run (a host callback at a block boundary),
    // rather than between runs.
    bool inside = false;
    // For a run or a step: how it ended, where, and the watchpoint it
    // stopped for.
    std::optional<RunResult> end;
    Position end_at{};
    std::optional<WatchHit> end_watch;
};

// A byte from the terminal handed to USART0's line, and its cycle.
struct Delivery {
    std::uint8_t byte;
    Cycles at;
};

// A skip of idle time that the wall clock ended early, at `reached`: the
// pacer returned when something outside came first.
struct Pace {
    Position at;  // where the skip began (no PC)
    Cycles wanted, reached;
};

}  // namespace sim::replay
