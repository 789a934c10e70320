// Virtual time paced to the wall clock (efr32sim --realtime): the board runs
// no faster than the chip, so a person at the terminal sees the prompt after
// the LFXO's second and the output at the line's pace.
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
    // How far behind the wall clock the board may fall and still catch up
    // (scheduling jitter); beyond it, the pacing starts again.
    static constexpr std::chrono::milliseconds kSlack{20};

    // `now` and `sleep_until` are the wall clock's; tests give their own.
    explicit RealTime(std::uint64_t hz = static_cast<std::uint64_t>(kHfrcoHz),
                      std::function<Clock::time_point()> now = Clock::now,
                      std::function<void(Clock::time_point)> sleep_until = default_sleep);

    // Returns when the wall clock has reached `target`'s time, the board
    // being at `now`.
    void pace(Cycles now, Cycles target);

  private:
    static void default_sleep(Clock::time_point t);
    Clock::time_point wall_of(Cycles c) const;

    std::uint64_t hz_;
    std::function<Clock::time_point()> clock_;
    std::function<void(Clock::time_point)> sleep_until_;
    std::optional<std::pair<Clock::time_point, Cycles>> anchor_;
};

}  // namespace sim
