// Virtual time paced to the wall clock: the board runs no faster than the
// chip, so a person at the terminal sees the prompt after the LFXO's second
// and the output at the line's pace.  The default for a terminal or a
// pseudo-terminal; --realtime and --no-realtime choose.
//
// Its waits are the host loop's (HostLoop::wait_until), which watches the
// terminal, the debugger and signals meanwhile: a wait that something cuts
// short gives the cycle the wall clock has reached, where the board then
// looks at what came.
//
// Where the board has fallen behind the wall clock, because it waited for the
// terminal or a debugger held it, the pacing starts again from where the
// board is instead of racing to catch up: the output after a pause comes at
// the line's pace, as it would on the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/base/time.hpp"

namespace sim {

class RealTime {
  public:
    using Clock = std::chrono::steady_clock;
    // Waits until the time given; false when it returned earlier.
    using WaitUntil = std::function<bool(Clock::time_point)>;
    // How far behind the wall clock the board may fall and still catch up
    // (scheduling jitter); beyond it, the pacing starts again.
    static constexpr std::chrono::milliseconds kSlack{20};

    // `hz`: the chip's cycles per second.  `now` and `wait_until`: the wall
    // clock and the host loop's wait on it; tests give their own.
    RealTime(std::uint64_t hz, std::function<Clock::time_point()> now, WaitUntil wait_until);

    // The board being at `now`, returns when the wall clock has reached
    // `target`'s time, with `target`; or earlier, when the wait was cut
    // short, with the cycle the wall clock has reached by then.
    Cycles pace(Cycles now, Cycles target);

    // While pace() waits: the cycle the wall clock has reached, between the
    // two it was given (the board's time, over idle time that it skips at
    // once when the wait is over); empty otherwise.
    std::optional<Cycles> passing() const;

  private:
    Clock::time_point wall_of(Cycles c) const;
    Cycles cycle_of(Clock::time_point t) const;

    std::uint64_t hz_;
    std::function<Clock::time_point()> clock_;
    WaitUntil wait_until_;
    std::optional<std::pair<Clock::time_point, Cycles>> anchor_;
    std::optional<std::pair<Cycles, Cycles>> waiting_;  // pace()'s now and target, while it waits
};

}  // namespace sim
