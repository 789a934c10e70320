// The efr32sim command line: what the person asked for, checked before
// anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/board/types.hpp"

namespace cli {

inline constexpr sim::Cycles kDefaultMaxCycles = 10'000'000'000ull;
inline constexpr std::size_t kDefaultHistoryMb = 64;

struct Options {
    std::string image;
    bool pty = false, linger = true, pty_wait = true;
    std::optional<std::string> input_file, script_file;
    double baud = 115200.0;
    sim::RunUntil until = sim::RunUntil::Halt;
    sim::Cycles until_cycles = 0;
    // A safety net for a run that goes as fast as it can (kDefaultMaxCycles
    // unless given); an interactive or paced run has none unless it is given.
    std::optional<sim::Cycles> max_cycles;
    unsigned warm_resets = 0;
    std::optional<std::uint32_t> ram_seed;
    // Paced to the wall clock: --realtime, --no-realtime, or by default
    // whether a person is at the terminal.
    std::optional<bool> realtime;
    bool trace = false;
    std::optional<std::string> trace_file, vcd_file;
    std::optional<int> progress_fd;  // --progress-fd: where the run's progress lines go
    bool report = false, quiet = false;
    std::optional<std::uint16_t> gdb_port;
    bool gdb_wait = false;
    // With --gdb: the megabytes of checkpoints the run's history may take
    // (--history, kDefaultHistoryMb unless given); 0 records nothing.
    std::optional<std::size_t> history_mb;
};

// Prints the help and exits with 0 for --help; on a usage error prints one
// line naming the option and exits with 2.
Options parse_options(int argc, char** argv);

}  // namespace cli
