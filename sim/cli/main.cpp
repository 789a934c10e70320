// efr32sim: boots a firmware image on the simulated EFR32MG12P board, with
// USART0 on the user's terminal, a pseudo-terminal, or scripted input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "elf/files.hpp"
#include "sim/board.hpp"
#include "sim/cli/exit_status.hpp"
#include "sim/cli/host_terminal.hpp"
#include "sim/cli/options.hpp"
#include "sim/cli/output_file.hpp"
#include "sim/cli/realtime.hpp"
#include "sim/cli/script.hpp"
#include "sim/cli/session.hpp"
#include "sim/debug/gdb_server.hpp"
#include "sim/debug/host_loop.hpp"
#include "sim/debug/progress.hpp"
#include "sim/replay/history.hpp"

namespace {

// Where the terminal's bytes come from and the firmware's go.
struct Line {
    int in_fd = -1;  // live input, its bytes typed as they come; -1 for none
    int out_fd = STDOUT_FILENO;
    bool interactive = false;  // a person at a terminal or a pseudo-terminal
    std::string pty_path;
};

// Standard input to its end, for --input -: the same bytes at the same
// cycles on every run, as from a file, and no more than a file may hold.
// A stop signal ends the wait for more.
std::string read_standard_input() {
    files::File in(STDIN_FILENO, "standard input", [] { return cli::stop_signal() != 0; });
    return files::read(in, sim::kMaxTypedInput, "an input file");
}

Line connect_terminal(const cli::Options& opt, sim::Board& board) {
    Line line;
    if (opt.pty) {
        line.in_fd = line.out_fd = cli::open_pty(line.pty_path);
        if (line.in_fd < 0) throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        line.interactive = true;
    } else if (opt.script_file) {
        for (const sim::InputChunk& c : sim::parse_script_file(*opt.script_file)) board.input(c);
    } else if (opt.input_file) {
        // As a person would type it: once the firmware is ready for it.
        const std::string bytes = *opt.input_file == "-"
                                      ? read_standard_input()
                                      : files::read(*opt.input_file, sim::kMaxTypedInput, "an input file");
        board.input({sim::InputChunk::When::WhenWaiting, 0, false, bytes});
    } else {
        line.in_fd = STDIN_FILENO;
        if (isatty(STDIN_FILENO)) {
            cli::enter_raw_mode(STDIN_FILENO);
            line.interactive = true;
        }
    }
    board.set_live_input(line.in_fd >= 0);
    const int out = line.out_fd;
    board.set_output([out](std::uint8_t byte, sim::Cycles) {
        if (out == STDOUT_FILENO) {
            cli::show_firmware_byte(byte);
        } else {
            // The pseudo-terminal: a terminal program that closed it misses
            // these bytes, as it would miss the board's.
            cli::write_all(out, &byte, 1, true);
        }
    });
    return line;
}

// Who the core waits for before it runs: with --gdb-wait the debugger, not
// the terminal program.
sim::HostLoop::Hold hold_of(const cli::Options& opt) {
    using Hold = sim::HostLoop::Hold;
    return opt.gdb_wait ? Hold::ForDebugger : opt.pty && opt.pty_wait ? Hold::ForTerminal : Hold::None;
}

// The first line says where USART0 is and which pacing is in force.
void announce(const cli::Options& opt, const Line& line, bool paced, sim::HostLoop::Hold hold) {
    const char* pacing = paced ? "paced to the wall clock" : "as fast as it can (--no-realtime)";
    if (opt.pty) {
        // Printed even when quiet: nothing else tells the path.
        std::printf("efr32sim: USART0 is on %s (115200 8N1; picocom -b 115200 %s), %s%s\n", line.pty_path.c_str(),
                    line.pty_path.c_str(), pacing,
                    hold == sim::HostLoop::Hold::ForTerminal ? "; the core waits at reset until a terminal opens it" : "");
        std::fflush(stdout);
    } else if (opt.quiet) {
        return;
    } else if (line.interactive) {
        cli::say(std::string("USART0 on this terminal at 115200 8N1, ") + pacing + "; Ctrl-] quits");
    } else if (paced) {
        cli::say("paced to the wall clock (--realtime)");
    }
}

// The files the run writes.  They outlive the board, which writes to them
// up to its end.
struct Outputs {
    std::optional<cli::OutputFile> trace, vcd;

    // Closes them; one line for each output that could not be written in
    // full, the firmware's own on standard output included.  False when
    // there was one.
    bool close_complete() {
        bool complete = true;
        const auto check = [&complete](const std::optional<std::string>& error, const char* what) {
            if (!error) return;
            cli::say(*error + " (" + what + " incomplete)");
            complete = false;
        };
        check(cli::firmware_output_error(), "the firmware's output is");
        for (const auto& [file, what] : {std::pair{&trace, "the trace is"}, std::pair{&vcd, "the waveforms are"}}) {
            if (!*file) continue;
            (*file)->close();
            check((*file)->error(), what);
        }
        return complete;
    }
};

// The trace and the warnings.
void connect_diagnostics(const cli::Options& opt, sim::Board& board, Outputs& outputs) {
    if (opt.trace_file) outputs.trace.emplace(*opt.trace_file);
    if (opt.trace || outputs.trace) {
        std::ostream* trace_out = outputs.trace ? &outputs.trace->stream() : nullptr;
        board.set_trace_sink([trace_out](const sim::Access& a) {
            if (trace_out != nullptr) {
                *trace_out << sim::Board::describe(a) << '\n';
            } else {
                cli::say("trace " + sim::Board::describe(a));
            }
        });
    }
    if (!opt.quiet) {
        board.set_warning_sink([](const sim::Warning& w) {
            cli::say("warning: [" + w.block + " @" + std::to_string(w.when) + "] " + w.message);
        });
    }
}

// The pins and USART0's flags as a Value Change Dump.
void connect_waveforms(const std::string& path, sim::Board& board, Outputs& outputs) {
    outputs.vcd.emplace(path);
    board.write_waveforms(std::make_unique<std::ostream>(outputs.vcd->stream().rdbuf()));
}

// The core takes its stack pointer and reset vector from the first two words
// of flash; an image that loads nothing there was never linked for this chip.
void check_vector_table(const elf::Image& image, const std::string& path) {
    for (const auto& [addr, bytes] : image.load_image()) {
        if (addr <= sim::kFlashBase && std::uint64_t{addr} + bytes.size() >= sim::kFlashBase + 8) return;
    }
    throw std::runtime_error(path + ": no vector table: the image loads nothing at address 0, where the core reads "
                                    "its initial SP and reset vector");
}

// --progress-fd names a descriptor the simulator was given open for writing.
void check_progress_fd(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    const std::string what = "--progress-fd " + std::to_string(fd) + ": ";
    if (flags < 0) throw std::runtime_error(what + "no such open file descriptor");
    if ((flags & O_ACCMODE) == O_RDONLY) throw std::runtime_error(what + "open for reading only");
}

std::unique_ptr<sim::Board> make_board(const cli::Options& opt, const elf::Image& image) {
    sim::BoardConfig config;
    config.terminal_baud = opt.baud;
    if (opt.ram_seed) config.ram_seed = *opt.ram_seed;
    config.track_memory = opt.report;
    // The demonstration's variable, which it must not read before it asks for it.
    config.checked_variables = {"n"};
    std::unique_ptr<sim::Board> board;
    try {
        board = std::make_unique<sim::Board>(image, config);
    } catch (const std::exception& e) {
        throw std::runtime_error(opt.image + ": " + e.what());
    }
    check_vector_table(image, opt.image);
    return board;
}

// --max-cycles for each run; no safety net by default where a person is at
// it, or the pace is the chip's: only they end the run.
std::optional<sim::Cycles> run_budget(const cli::Options& opt, bool interactive, bool paced) {
    if (opt.max_cycles || !(interactive || paced)) return opt.max_cycles.value_or(cli::kDefaultMaxCycles);
    return std::nullopt;
}

int run(const cli::Options& opt) {
    cli::catch_stop_signals();
    files::set_stop_check([] { return cli::stop_signal() != 0; });
    Outputs outputs;
    const elf::Image image = elf::Image::load(opt.image);
    const std::unique_ptr<sim::Board> board_holder = make_board(opt, image);
    sim::Board& board = *board_holder;

    const Line line = connect_terminal(opt, board);
    const bool paced = opt.realtime.value_or(line.interactive);
    const sim::HostLoop::Hold hold = hold_of(opt);
    announce(opt, line, paced, hold);
    connect_diagnostics(opt, board, outputs);
    if (opt.report) board.paint_stack();
    if (opt.vcd_file) connect_waveforms(*opt.vcd_file, board, outputs);
    const std::optional<sim::Cycles> budget = run_budget(opt, line.interactive, paced);
    // The terminal's input, for the host loop.
    sim::HostInput host = cli::host_input(board, line.in_fd, opt.pty, line.pty_path);

    std::optional<sim::GdbServer> gdb;
    if (opt.gdb_port) {
        gdb.emplace(board, *opt.gdb_port);
        if (!opt.quiet) gdb->set_log(cli::say);
        // Announced even when quiet: with port 0 nothing else tells the port.
        const std::string where = "127.0.0.1:" + std::to_string(gdb->port());
        cli::say("gdb server on " + where +
                 (opt.gdb_wait ? "; the core waits for the debugger (target remote " + where + ")" : ""));
    }
    sim::HostLoop loop(board, host, {cli::signal_fd(), cli::stop_signal}, gdb ? &*gdb : nullptr,
                       {.until = opt.until, .until_cycles = opt.until_cycles, .budget = budget, .hold = hold});
    sim::RealTime wall_clock(static_cast<std::uint64_t>(sim::kHfrcoHz), sim::RealTime::Clock::now,
                             [&loop](sim::RealTime::Clock::time_point t) { return loop.wait_until(t); });
    if (paced) board.set_pacer([&](sim::Cycles now, sim::Cycles to) { return wall_clock.pace(now, to); });
    std::optional<sim::Progress> progress;
    if (opt.progress_fd) {
        check_progress_fd(*opt.progress_fd);
        // Paced, a wait over idle time has reached a later cycle than the board's.
        progress.emplace(*opt.progress_fd, [&] { return wall_clock.passing().value_or(board.now()); },
                         opt.quiet ? std::function<void(const std::string&)>{} : cli::say);
        loop.set_progress(&*progress);
    }
    // Under a debugger the run keeps its history from here, the board as it
    // is before its first run.
    std::optional<sim::replay::History> history;
    const std::size_t history_mb = opt.history_mb.value_or(cli::kDefaultHistoryMb);
    if (gdb && history_mb > 0) {
        sim::replay::History::Config config;
        config.budget = history_mb << 20;
        history.emplace(board, config);
    }
    if (gdb) gdb->set_history(history ? &*history : nullptr);

    const cli::SessionEnd end = cli::run_session(opt, board, loop);
    board.set_pacer({});
    switch (end.loop.how) {
        case sim::HostLoop::End::How::Killed: break;
        case sim::HostLoop::End::How::Quit:
        case sim::HostLoop::End::How::Signal:
            if (!opt.quiet) cli::say(cli::outside_end_line(board, end.loop, line.pty_path));
            break;
        case sim::HostLoop::End::How::Ended: cli::report_end(opt, board, end); break;
    }
    board.finish_waveforms();
    const bool complete = outputs.close_complete();
    if (end.loop.how == sim::HostLoop::End::How::Ended && opt.pty && opt.linger) {
        // The person's terminal program stays connected until they end the simulator.
        if (!opt.quiet) cli::say(std::string("the pseudo-terminal stays open; ") + (host.keys_fd >= 0 ? "Ctrl-] or " : "") + "Ctrl-C ends");
        loop.linger();
    }
    return cli::session_status(opt, end, complete);
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Options opt = cli::parse_options(argc, argv);
    int status = 1;
    try {
        status = run(opt);
    } catch (const files::Interrupted& e) {
        // A file that waited for its other end (a FIFO) when the signal came.
        cli::restore_terminal();
        if (!opt.quiet) {
            cli::say(std::string("ended by ") + cli::signal_name(cli::stop_signal()) + " while " + e.doing() + " " +
                     e.path() + ", before the firmware's first instruction");
        }
        return cli::kExitSignal + cli::stop_signal();
    } catch (const std::exception& e) {
        // Whatever stops the command (an unusable image, script or file) is
        // one line and exit status 1.
        cli::restore_terminal();
        std::fprintf(stderr, "efr32sim: %s\n", e.what());
        return cli::kExitError;
    }
    cli::restore_terminal();
    return status;
}
