// The run of the board from the command line: the host loop (host_loop.hpp)
// run to the end, with the warm resets between; then the lines that say how
// the run ended, and the exit status.
#pragma once

#include <string>

#include "sim/board.hpp"
#include "sim/cli/options.hpp"
#include "sim/debug/host_loop.hpp"

namespace cli {

// How the session ended: the host loop's last end, and where the last run
// began (0, or the last warm reset).
struct SessionEnd {
    sim::HostLoop::End loop;
    sim::Cycles run_started = 0;
};

// The loop's runs, with --warm-resets between them.
SessionEnd run_session(const Options& opt, sim::Board& board, sim::HostLoop& loop);

// What ended the run and where, once, with the cycles since power-on:
// "halted in an endless loop at 0x00000326 (main+62) after 216524 cycles".
// `run_started`: the cycle of the last warm reset, if there was one.
std::string end_line(const Options& opt, const sim::Board& board, const sim::RunResult& result,
                     sim::Cycles run_started = 0);

// A run ended from outside (Ctrl-], a signal): what ended it, what the
// firmware was doing and where, with the cycles: "ended by SIGTERM while
// the core was asleep at 0x00000144 (main+40), after 19210 cycles".
// `pty`: the pseudo-terminal's path, for a core held until it is opened.
std::string outside_end_line(const sim::Board& board, const sim::HostLoop::End& end, const std::string& pty);

// The end line and, with --report, the memory report.
void report_end(const Options& opt, const sim::Board& board, const SessionEnd& end);

// The exit status of the whole session (exit_status.hpp), its outputs
// written in full or not.
int session_status(const Options& opt, const SessionEnd& end, bool outputs_complete);

}  // namespace cli
