// The exit statuses of efr32sim, in one table: the code returns them, and
// `--help` and the README list them from it (a test compares the README's
// copy with the help text).
#pragma once

#include <string>

#include "sim/board/types.hpp"

namespace cli {

enum ExitStatus : int {
    kExitOk = 0,
    kExitError = 1,
    kExitUsage = 2,
    kExitInputEnded = 3,
    kExitStuck = 4,
    kExitFaulted = 5,
    kExitMaxCycles = 6,
    kExitAsleep = 7,
    // A file the run writes (--vcd, --trace-file, or standard output) could
    // not be written in full; it outweighs the status of the run's end.
    kExitOutputIncomplete = 8,
    kExitSignal = 128,  // + the signal's number, as a shell reports a signal
};

// The status of a run that ended with `end`.
int exit_status(sim::End end, sim::RunUntil until);

// "Exit status:" and the table, wrapped for a terminal of 80 columns.
std::string exit_status_text();

}  // namespace cli
