#include "sim/cli/session.hpp"

#include <poll.h>

#include <cstdio>
#include <string>

#include "sim/cli/host_terminal.hpp"

namespace cli {

namespace {

std::string cycles_text(sim::Cycles c) { return std::to_string(c) + " cycles"; }

// Ctrl-] is only read while the firmware waits for input.
void say_quit(const sim::Board& board) {
    say("quit (Ctrl-]) while the firmware waited for input at " + board.where(board.pc()) + ", after " +
        cycles_text(board.now()));
}

}  // namespace

SessionEnd run_session(const Options& opt, sim::Board& board, std::optional<sim::GdbServer>& gdb,
                       sim::HostInput& host, bool live) {
    // --until cycles counts from power-on; --max-cycles is each run's own, the
    // first and each one after a warm reset.
    sim::Cycles run_started = 0;
    const auto limit = [&]() -> sim::Cycles {
        if (opt.until == sim::Board::Until::Cycles) return opt.until_cycles;
        const sim::Cycles last = ~sim::Cycles{0};
        return opt.max_cycles > last - run_started ? last : run_started + opt.max_cycles;
    };
    unsigned resets_left = opt.warm_resets;

    // Without a debugger, a busy firmware still has to notice one attaching.
    const auto watch_for_debugger = [&] {
        if (gdb) board.set_periodic([&] {
            if (gdb->connection_pending()) board.request_stop();
        });
    };
    watch_for_debugger();

    // While a debugger is attached it runs the board (GdbServer::serve); this
    // loop runs it the rest of the time, and hands over when one attaches.
    sim::RunResult result{};
    for (;;) {
        if (gdb && gdb->attached()) {
            const sim::GdbServer::Outcome outcome = gdb->serve(host);
            if (outcome == sim::GdbServer::Outcome::Killed) return {SessionEnd::How::Killed, result};
            if (outcome == sim::GdbServer::Outcome::Quit) {
                say_quit(board);
                return {SessionEnd::How::Quit, result};
            }
            if (outcome == sim::GdbServer::Outcome::Stopped) {
                result = {sim::End::Interrupted, "stopped while the debugger held the core", board.now(), board.pc()};
                break;
            }
            watch_for_debugger();  // detached: the firmware runs on
        }
        result = board.run(opt.until, limit());
        if (result.end == sim::End::Interrupted && gdb) {
            // Stopped for a debugger that wants in (if it has not given up).
            if (gdb->connection_pending()) gdb->accept(2, host);
            continue;
        }
        if (result.end == sim::End::InputWanted && live && opt.until != sim::Board::Until::Input) {
            if (host.ended) {
                result = {sim::End::WaitingForInput,
                          "waiting for input at " + board.where(board.pc()) + ", and the input has ended",
                          board.now(), board.pc()};
            } else {
                // Nothing can happen until the terminal sends something or a
                // debugger attaches: block.
                pollfd fds[2] = {{host.fd, POLLIN, 0}, {gdb ? gdb->listen_fd() : -1, POLLIN, 0}};
                const int r = ::poll(fds, 2, -1);
                if (stop_requested()) break;
                if (r < 0) continue;
                if ((fds[1].revents & POLLIN) != 0) {
                    gdb->accept(2, host);
                    continue;
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    switch (host.read()) {
                        case sim::HostInput::Event::Ended: host.ended = true; break;
                        case sim::HostInput::Event::Quit: say_quit(board); return {SessionEnd::How::Quit, result};
                        default: break;
                    }
                }
                continue;
            }
        }
        const bool ended = result.end == sim::End::Halted || result.end == sim::End::Faulted || result.end == sim::End::Asleep;
        if (ended && resets_left > 0) {
            --resets_left;
            if (!opt.quiet) say(end_line(opt, board, result) + "; warm reset (RAM kept)");
            board.warm_reset();
            run_started = board.now();
            continue;
        }
        break;
    }
    return {SessionEnd::How::Ended, result, run_started};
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
        return "gave up: --max-cycles " + std::to_string(opt.max_cycles) + " reached" + at + since +
               ", and the firmware had not ended";
    }
    // The board's message already says where; one of several clauses takes
    // the cycles as a clause of their own.
    const bool has_reason =
        result.message.find(": ") != std::string::npos || result.message.find(", ") != std::string::npos;
    return result.message + (has_reason ? ", after " : " after ") + cycles_text(result.cycles);
}

void report_end(const Options& opt, const sim::Board& board, const SessionEnd& end) {
    const sim::RunResult& result = end.result;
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
    if (m.n_checked) {
        say(m.read_before_write.empty() ? "n was not read before it was written" : "n WAS READ BEFORE IT WAS WRITTEN");
    }
}

int exit_status(sim::End end, sim::Board::Until until) {
    switch (end) {
        case sim::End::Halted:
        case sim::End::InputWanted: return 0;
        case sim::End::CycleLimit: return until == sim::Board::Until::Cycles ? 0 : 6;
        case sim::End::WaitingForInput: return 3;
        case sim::End::Stuck: return 4;
        case sim::End::Faulted: return 5;
        case sim::End::Asleep: return 7;
        case sim::End::Interrupted: return 0;  // a signal ended the simulator while a debugger held it
        default: return 1;
    }
}

}  // namespace cli
