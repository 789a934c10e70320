// efr32sim: boots a firmware image on the simulated EFR32MG12P board, with
// USART0 on the user's terminal, a pseudo-terminal, or scripted input.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "elf/files.hpp"
#include "sim/board.hpp"
#include "sim/cli/host_terminal.hpp"
#include "sim/cli/options.hpp"
#include "sim/cli/output_file.hpp"
#include "sim/cli/realtime.hpp"
#include "sim/cli/script.hpp"
#include "sim/cli/session.hpp"
#include "sim/debug/gdb_server.hpp"

namespace {

// Where the terminal's bytes come from and the firmware's go.
struct Line {
    int in_fd = -1, out_fd = STDOUT_FILENO;
    bool live = false;   // bytes come from in_fd as they are typed
    bool ended = false;  // a stop signal ended the command before the board ran
};

Line connect_terminal(const cli::Options& opt, sim::Board& board) {
    Line line;
    if (opt.pty) {
        std::string pty_path;
        line.in_fd = line.out_fd = cli::open_pty(pty_path);
        if (line.in_fd < 0) throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        line.live = true;
        cli::catch_stop_signals();
        const bool hold = opt.pty_wait && !opt.gdb_wait;  // with --gdb-wait the debugger holds the core
        std::printf("efr32sim: USART0 is on %s (115200 8N1; picocom -b 115200 %s)%s\n", pty_path.c_str(),
                    pty_path.c_str(), hold ? "; the core waits at reset until a terminal opens it" : "");
        std::fflush(stdout);
        if (hold && !cli::wait_for_peer(line.in_fd, pty_path)) {
            if (!opt.quiet) cli::say("ended at reset (a stop signal), before a terminal opened " + pty_path);
            line.ended = true;
            return line;
        }
    } else if (opt.script_file) {
        for (const sim::InputChunk& c : sim::parse_script_file(*opt.script_file)) board.input(c);
    } else if (opt.input_file && *opt.input_file != "-") {
        // As a person would type it: once the firmware asks.
        board.input({sim::InputChunk::When::WhenWaiting, 0, false, files::read(*opt.input_file, sim::kMaxTypedInput, "an input file")});
    } else {
        line.in_fd = STDIN_FILENO;
        line.live = true;
        if (isatty(STDIN_FILENO) && !opt.input_file) {
            cli::enter_raw_mode(STDIN_FILENO);
            if (!opt.quiet) cli::say("USART0 on this terminal at 115200 8N1; Ctrl-] quits");
        }
    }
    board.set_live_input(line.live);
    const int out = line.out_fd;
    board.set_output([out](std::uint8_t byte, sim::Cycles) {
        if (out == STDOUT_FILENO) {
            cli::show_firmware_byte(byte);
        } else {
            // A terminal program that closed the pseudo-terminal misses
            // these bytes, as it would miss the board's.
            cli::write_all(out, &byte, 1);
        }
    });
    return line;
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

// With a pseudo-terminal the person's terminal program stays connected
// until they end the simulator.
void linger(const cli::Options& opt, int fd) {
    if (!opt.quiet) cli::say("the pseudo-terminal stays open; Ctrl-C ends");
    while (!cli::stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN) != 0) {
            char buf[256];
            if (::read(fd, buf, sizeof buf) <= 0) ::poll(nullptr, 0, 50);  // the firmware reads no more
        }
    }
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

std::unique_ptr<sim::Board> make_board(const cli::Options& opt, const elf::Image& image) {
    sim::BoardConfig config;
    config.terminal_baud = opt.baud;
    if (opt.ram_seed) config.ram_seed = *opt.ram_seed;
    config.track_memory = opt.report;
    std::unique_ptr<sim::Board> board;
    try {
        board = std::make_unique<sim::Board>(image, config);
    } catch (const std::exception& e) {
        throw std::runtime_error(opt.image + ": " + e.what());
    }
    check_vector_table(image, opt.image);
    return board;
}

int run(const cli::Options& opt) {
    Outputs outputs;
    const elf::Image image = elf::Image::load(opt.image);
    const std::unique_ptr<sim::Board> board_holder = make_board(opt, image);
    sim::Board& board = *board_holder;

    const Line line = connect_terminal(opt, board);
    if (line.ended) return 0;
    connect_diagnostics(opt, board, outputs);
    if (opt.report) board.paint_stack();
    if (opt.vcd_file) connect_waveforms(*opt.vcd_file, board, outputs);
    sim::RealTime wall_clock;
    if (opt.realtime) board.set_pacer([&](sim::Cycles now, sim::Cycles to) { wall_clock.pace(now, to); });
    // The terminal's input, for the run loop and for the debugger's while it
    // runs the board.
    sim::HostInput host = cli::host_input(board, line.live ? line.in_fd : -1, opt.pty);

    std::optional<sim::GdbServer> gdb;
    if (opt.gdb_port) {
        gdb.emplace(board, *opt.gdb_port, opt.max_cycles);
        if (!opt.quiet) gdb->set_log(cli::say);
        // Announced even when quiet: with port 0 nothing else tells the port.
        const std::string where = "127.0.0.1:" + std::to_string(gdb->port());
        cli::say("gdb server on " + where +
                 (opt.gdb_wait ? "; the core waits for the debugger (target remote " + where + ")" : ""));
        if (opt.gdb_wait && !gdb->accept(5, host)) return 0;
    }

    const cli::SessionEnd end = cli::run_session(opt, board, gdb, host, line.live);
    if (end.how == cli::SessionEnd::How::Ended) cli::report_end(opt, board, end);
    board.finish_waveforms();
    // Output the person asked for and did not get outweighs how the run ended.
    const bool complete = outputs.close_complete();
    if (end.how != cli::SessionEnd::How::Ended) return complete ? 0 : cli::kExitOutputIncomplete;
    if (opt.pty && opt.linger && !cli::stop_requested()) linger(opt, line.in_fd);
    return complete ? cli::exit_status(end.result.end, opt.until) : cli::kExitOutputIncomplete;
}

}  // namespace

int main(int argc, char** argv) {
    const cli::Options opt = cli::parse_options(argc, argv);
    int status = 1;
    try {
        status = run(opt);
    } catch (const std::exception& e) {
        // Whatever stops the command (an unusable image, script or file) is
        // one line and exit status 1.
        cli::restore_terminal();
        std::fprintf(stderr, "efr32sim: %s\n", e.what());
        return 1;
    }
    cli::restore_terminal();
    return status;
}
