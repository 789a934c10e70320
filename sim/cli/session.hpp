// The run of the board from the command line: the loop that runs the board
// when no debugger holds it, hands it to the debugger when one attaches, waits
// for the terminal when the firmware waits for input, and does the warm
// resets; then the lines that say how the run ended, and the exit status.
#pragma once

#include <optional>

#include "sim/board.hpp"
#include "sim/cli/options.hpp"
#include "sim/debug/gdb_server.hpp"

namespace cli {

struct SessionEnd {
    enum class How {
        Ended,   // the firmware ended, or the run reached its condition: see result
        Killed,  // the debugger killed the simulator
        Quit,    // the person quit with Ctrl-]
    };
    How how = How::Ended;
    sim::RunResult result{};
    sim::Cycles run_started = 0;  // where the last run began: 0, or the last warm reset
};

// `live`: the terminal's bytes come from host.fd as they are typed.
SessionEnd run_session(const Options& opt, sim::Board& board, std::optional<sim::GdbServer>& gdb,
                       sim::HostInput& host, bool live);

// What ended the run and where, once, with the cycles since power-on:
// "halted in an endless loop at 0x00000326 (main+62) after 216524 cycles".
// `run_started`: the cycle of the last warm reset, if there was one.
std::string end_line(const Options& opt, const sim::Board& board, const sim::RunResult& result,
                     sim::Cycles run_started = 0);

// The end line and, with --report, the memory report.
void report_end(const Options& opt, const sim::Board& board, const SessionEnd& end);

int exit_status(sim::End end, sim::Board::Until until);

// A file the run writes (--vcd, --trace-file, or standard output) could not
// be written in full; it outweighs the status of the run's end.
inline constexpr int kExitOutputIncomplete = 8;

}  // namespace cli
