// --progress-fd: the board's cycle, told to another program as the board
// runs, on a descriptor of its own, without ever stopping the board.  One
// line at a time, in the words of gdb's `monitor timeline`:
//
//   progress cycles=19000143 state=running
//   progress cycles=19192606 state=stopped
//
// While the board runs, a line at most every kEvery of the wall clock (the
// host loop offers one at each of its polls); and one whenever the board
// stops, or a debugger moves it while it is stopped.  A reader that falls
// behind misses lines rather than holding the board up: a line that would
// not fit in the descriptor at once is dropped, the next one tells the
// cycle again.  A reader that has gone ends the lines, with one warning.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sim/base/time.hpp"

namespace sim {

class Progress {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kEvery{200};

    // `cycles`: the board's cycle as it stands (paced to the wall clock,
    // the cycle a wait over idle time has reached).  `warn`: where the one
    // line about a reader that has gone goes; may be empty.
    Progress(int fd, std::function<Cycles()> cycles, std::function<void(const std::string&)> warn = {});

    // The board runs: a line when kEvery has passed since the last one.
    void running(Clock::time_point now);
    // The board stands: a line, unless the last one said so already.
    void stopped();
    // When running() next writes; none once the reader has gone.
    std::optional<Clock::time_point> due() const;

  private:
    void write(bool running);

    int fd_;
    std::function<Cycles()> cycles_;
    std::function<void(const std::string&)> warn_;
    bool gone_ = false;
    std::optional<Clock::time_point> last_at_;
    // What the last line said, for stopped() not to say it again.
    std::optional<std::pair<Cycles, bool>> last_;
};

}  // namespace sim
