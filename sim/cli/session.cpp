#include "sim/cli/session.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "sim/cli/exit_status.hpp"
#include "sim/cli/host_terminal.hpp"

namespace cli {

namespace {

std::string cycles_text(sim::Cycles c) { return std::to_string(c) + " cycles"; }

bool firmware_ended(sim::End end) {
    return end == sim::End::Halted || end == sim::End::Faulted || end == sim::End::Asleep;
}

}  // namespace

SessionEnd run_session(const Options& opt, sim::Board& board, sim::HostLoop& loop) {
    unsigned resets_left = opt.warm_resets;
    sim::Cycles run_started = 0;
    for (;;) {
        sim::HostLoop::End end = loop.run();
        if (end.how == sim::HostLoop::End::How::Ended && firmware_ended(end.result.end) && resets_left > 0) {
            --resets_left;
            if (!opt.quiet) say(end_line(opt, board, end.result, run_started) + "; warm reset (RAM kept)");
            // The loop counts the next run's --max-cycles from the reset.
            board.warm_reset();
            run_started = board.reset_at();
            continue;
        }
        return {std::move(end), run_started};
    }
}

std::string outside_end_line(const sim::Board& board, const sim::HostLoop::End& end, const std::string& pty) {
    using Doing = sim::HostLoop::Doing;
    const std::string at = board.where(end.result.pc);
    std::string doing;
    switch (end.doing) {
        case Doing::Running: doing = "the firmware was running at " + at; break;
        case Doing::Asleep: doing = "the core was asleep at " + at; break;
        case Doing::WaitingForInput: doing = "the firmware waited for input at " + at; break;
        case Doing::HeldForTerminal: doing = "the core waited at " + at + " for a terminal to open " + pty; break;
        case Doing::WaitingForDebugger: doing = "the core waited at " + at + " for the debugger"; break;
        case Doing::HeldByDebugger: doing = "the debugger held the core at " + at; break;
    }
    const std::string what =
        end.how == sim::HostLoop::End::How::Quit ? "quit (Ctrl-])" : std::string("ended by ") + signal_name(end.signal);
    return what + " while " + doing + ", after " + cycles_text(end.result.cycles);
}

std::string end_line(const Options& opt, const sim::Board& board, const sim::RunResult& result,
                     sim::Cycles run_started) {
    const std::string at = " at " + board.where(result.pc) + " after " + cycles_text(result.cycles);
    if (result.end == sim::End::CycleLimit) {
        // The limit is looked at between blocks, so the run goes a few cycles past it.
        if (opt.until == sim::Board::Until::Cycles) {
            return "--until cycles " + std::to_string(opt.until_cycles) + " reached" + at;
        }
        const std::string since =
            run_started == 0 ? "" : " (" + std::to_string(result.cycles - run_started) + " since the last warm reset)";
        return "gave up: --max-cycles " + std::to_string(opt.max_cycles.value_or(kDefaultMaxCycles)) + " reached" + at + since +
               ", and the firmware had not ended";
    }
    // The board's message already says where; one of several clauses takes
    // the cycles as a clause of their own.
    const bool has_reason =
        result.message.find(": ") != std::string::npos || result.message.find(", ") != std::string::npos;
    return result.message + (has_reason ? ", after " : " after ") + cycles_text(result.cycles);
}

void report_end(const Options& opt, const sim::Board& board, const SessionEnd& end) {
    const sim::RunResult& result = end.loop.result;
    if (!opt.quiet) say(end_line(opt, board, result, end.run_started));
    if (!opt.report) return;
    const sim::MemoryReport m = board.memory_report();
    say(board.stack_known() ? "stack: " + std::to_string(board.stack_depth()) + " bytes used (painted)"
                            : "stack: not measured: the initial SP (word 0 of the vector table) is not in RAM");
    std::string ranges;
    for (const auto& [from, to] : m.written) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " 0x%08X-0x%08X", from, to);
        ranges += buf;
    }
    say("RAM written:" + (ranges.empty() ? std::string(" none") : ranges));
    for (const sim::MemoryReport::Checked& c : m.checked) {
        say(c.name + (c.read_before_write ? " WAS READ BEFORE IT WAS WRITTEN" : " was not read before it was written"));
    }
}

int session_status(const Options& opt, const SessionEnd& end, bool outputs_complete) {
    // Output the person asked for and did not get outweighs how the run ended.
    if (!outputs_complete) return kExitOutputIncomplete;
    switch (end.loop.how) {
        case sim::HostLoop::End::How::Ended: return exit_status(end.loop.result.end, opt.until);
        case sim::HostLoop::End::How::Quit:
        case sim::HostLoop::End::How::Killed: return kExitOk;
        case sim::HostLoop::End::How::Signal: return kExitSignal + end.loop.signal;
    }
    return kExitError;
}

}  // namespace cli
