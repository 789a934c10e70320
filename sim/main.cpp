// efr32sim: boots a firmware image on the simulated EFR32MG12P board, with
// USART0 on the user's terminal, a pseudo-terminal, or scripted input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board.hpp"
#include "gdb_server.hpp"
#include "script.hpp"

namespace {

constexpr unsigned char kQuitKey = 0x1D;  // Ctrl-]

const char* kUsage = R"(usage: efr32sim [options] IMAGE.elf

Boots IMAGE.elf on a simulated EFR32MG12P board.  USART0 (PA0 TX, PA1 RX)
goes to this terminal in raw mode: keys go in as typed, Enter sends CR, and
the firmware's bytes come out unchanged.  Ctrl-] quits.

Terminal:
  --pty                expose USART0 as a pseudo-terminal and print its path
                       (connect with: picocom -b 115200 PATH); Ctrl-C ends
  --no-linger          with --pty: exit when the firmware ends instead of
                       keeping the pseudo-terminal open
  --input FILE         terminal input from FILE ('-' for standard input), sent
                       at the terminal's pace once the firmware waits for input
  --script FILE        timed terminal input (see below)
  --baud N             the terminal's baud rate (115200)
Running:
  --until halt         run until the firmware halts, is stuck or faults (default)
  --until input        stop when the firmware first waits for input
  --until cycles N     stop after N cycles
  --max-cycles N       give up after N cycles (a safety net; default 10^10)
  --warm-resets N      after the run ends, reset with RAM kept and run again, N times
  --ram-seed N         the power-on garbage in RAM
  --lfxo-startup N     LFXO start-up time in cycles (19000)
Debugging:
  --gdb PORT           serve gdb's remote protocol on 127.0.0.1:PORT (loopback
                       only; 0 picks a free port, and the line that announces
                       the server names it); in gdb-multiarch:
                       target remote 127.0.0.1:PORT
  --gdb-wait           with --gdb: hold the core before its first instruction
                       until the debugger attaches; without it the firmware
                       starts at once, and attaching later stops it there
  --trace              log every peripheral access to standard error
  --trace-file FILE    ... or to FILE
  --vcd FILE           write PA0, PA1 and USART0's TXBL, RXDATAV and buffer
                       levels to FILE as a Value Change Dump (1 ns units), for
                       PulseView, sigrok-cli or GTKWave
  --report             at the end, print stack depth and RAM use
  -q, --quiet          no warnings, no end-of-run line
  -h, --help           this text

Script lines (--script), one per line, '#' starts a comment:
  send "TEXT"          queue TEXT (C escapes: \r \n \t \\ \" \xHH)
  delay N              the next send comes N cycles after the previous one
  wait                 the next send comes when the firmware waits for input
  burst on|off         send bytes all at once instead of at the terminal's pace
                       (straight into the receiver, not as frames on PA1)

Exit status: 0 the run reached its --until condition; 3 waiting for input
when the input had ended; 4 stuck polling a register that never changes;
5 faulted (in Default_Handler, or locked up); 6 --max-cycles reached;
1 an error (unreadable image, bad script); 2 a usage error.
With --gdb, while a debugger is attached the firmware's end (halted, stuck,
faulted, input ended) is a stop that gdb reports, and the simulator stays
until gdb kills it (exit status 0).  With no debugger attached (none yet, or
after a detach) the simulator ends with the firmware, as above.
)";

struct Options {
    std::string image;
    bool pty = false, linger = true;
    std::optional<std::string> input_file, script_file;
    double baud = 115200.0;
    sim::Board::Until until = sim::Board::Until::Halt;
    sim::Cycles until_cycles = 0;
    sim::Cycles max_cycles = 10'000'000'000ull;
    unsigned warm_resets = 0;
    std::optional<std::uint32_t> ram_seed;
    std::optional<sim::Cycles> lfxo_startup;
    bool trace = false;
    std::optional<std::string> trace_file, vcd_file;
    bool report = false, quiet = false;
    std::optional<std::uint16_t> gdb_port;
    bool gdb_wait = false;
};

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "efr32sim: %s\n(efr32sim --help for the options)\n", what.c_str());
    std::exit(2);
}

std::uint64_t number(const std::string& s, const char* option) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(s, &used, 0);
        if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
    usage_error(std::string(option) + " needs a number, not \"" + s + "\"");
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= args.size()) usage_error(std::string(name) + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--pty") {
            o.pty = true;
        } else if (a == "--no-linger") {
            o.linger = false;
        } else if (a == "--input") {
            o.input_file = value("--input");
        } else if (a == "--script") {
            o.script_file = value("--script");
        } else if (a == "--baud") {
            o.baud = static_cast<double>(number(value("--baud"), "--baud"));
            if (o.baud <= 0) usage_error("--baud must be positive");
        } else if (a == "--until") {
            const std::string what = value("--until");
            if (what == "halt") {
                o.until = sim::Board::Until::Halt;
            } else if (what == "input") {
                o.until = sim::Board::Until::Input;
            } else if (what == "cycles") {
                o.until = sim::Board::Until::Cycles;
                o.until_cycles = number(value("--until cycles"), "--until cycles");
            } else {
                usage_error("--until takes halt, input or cycles N");
            }
        } else if (a == "--max-cycles") {
            o.max_cycles = number(value("--max-cycles"), "--max-cycles");
        } else if (a == "--warm-resets") {
            o.warm_resets = static_cast<unsigned>(number(value("--warm-resets"), "--warm-resets"));
        } else if (a == "--ram-seed") {
            o.ram_seed = static_cast<std::uint32_t>(number(value("--ram-seed"), "--ram-seed"));
        } else if (a == "--lfxo-startup") {
            o.lfxo_startup = number(value("--lfxo-startup"), "--lfxo-startup");
        } else if (a == "--gdb") {
            const std::uint64_t port = number(value("--gdb"), "--gdb");
            if (port > 65535) usage_error("--gdb needs a TCP port (0-65535)");
            o.gdb_port = static_cast<std::uint16_t>(port);
        } else if (a == "--gdb-wait") {
            o.gdb_wait = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--trace-file") {
            o.trace_file = value("--trace-file");
        } else if (a == "--vcd") {
            o.vcd_file = value("--vcd");
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            usage_error("unknown option " + a);
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            usage_error("one image only (got " + o.image + " and " + a + ")");
        }
    }
    if (o.image.empty()) usage_error("no image given");
    if (o.pty && (o.input_file || o.script_file)) usage_error("--pty takes its input from the pseudo-terminal");
    if (o.input_file && o.script_file) usage_error("--input and --script exclude each other");
    if (o.gdb_wait && !o.gdb_port) usage_error("--gdb-wait needs --gdb PORT");
    if (o.gdb_port && o.until != sim::Board::Until::Halt) {
        usage_error("--until does not go with --gdb: the debugger decides where the core stops");
    }
    return o;
}

// ---- the user's terminal ----------------------------------------------------------

// Raw mode on the user's terminal, restored on every way out: normal return,
// exit(), and the signals that end the program.
struct RawTerminal {
    termios saved{};
    int fd = -1;
    bool active = false;
};
RawTerminal g_raw;

void restore_terminal() {
    if (g_raw.active) tcsetattr(g_raw.fd, TCSANOW, &g_raw.saved);
    g_raw.active = false;
}

void on_fatal_signal(int sig) {
    restore_terminal();  // tcsetattr is async-signal-safe
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void enter_raw_mode(int fd) {
    if (g_raw.active || tcgetattr(fd, &g_raw.saved) != 0) return;
    termios raw = g_raw.saved;
    cfmakeraw(&raw);
    raw.c_oflag |= OPOST;  // our own messages still get a carriage return; the firmware's bytes are written raw
    raw.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
    g_raw.fd = fd;
    g_raw.active = true;
    std::atexit(restore_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_fatal_signal);
}

// Messages of the simulator itself; in raw mode a line needs its own CR.
void say(const std::string& line) {
    std::string s = "efr32sim: " + line + (g_raw.active ? "\r\n" : "\n");
    [[maybe_unused]] auto r = ::write(STDERR_FILENO, s.data(), s.size());
}

void write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // the reader went away; the board keeps running
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

int open_pty(std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const char* name = ptsname(master);
    if (name == nullptr) return -1;
    path = name;
    // The line is raw: a serial port does no line editing or CR/LF mapping.
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    return master;
}

int exit_status(sim::End end, sim::Board::Until until) {
    switch (end) {
        case sim::End::Halted:
        case sim::End::InputWanted: return 0;
        case sim::End::CycleLimit: return until == sim::Board::Until::Cycles ? 0 : 6;
        case sim::End::WaitingForInput: return 3;
        case sim::End::Stuck: return 4;
        case sim::End::Faulted: return 5;
        case sim::End::Interrupted: return 0;  // a signal ended the simulator while a debugger held it
        default: return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);

    std::optional<elf::Image> image;
    try {
        image = elf::Image::load(opt.image);
    } catch (const elf::Error& e) {
        std::fprintf(stderr, "efr32sim: %s\n", e.what());
        return 1;
    }

    sim::BoardConfig config;
    config.terminal_baud = opt.baud;
    if (opt.ram_seed) config.ram_seed = *opt.ram_seed;
    if (opt.lfxo_startup) config.lfxo_startup = *opt.lfxo_startup;
    std::optional<sim::Board> board_holder;
    try {
        board_holder.emplace(*image, config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "efr32sim: %s\n", e.what());
        return 1;
    }
    sim::Board& board = *board_holder;

    // Where the terminal's bytes come from and the firmware's go.
    int in_fd = -1, out_fd = STDOUT_FILENO;
    bool live = false;
    if (opt.pty) {
        std::string pty_path;
        in_fd = out_fd = open_pty(pty_path);
        if (in_fd < 0) {
            std::fprintf(stderr, "efr32sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        live = true;
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
        std::printf("efr32sim: USART0 is on %s (115200 8N1; picocom -b 115200 %s)\n", pty_path.c_str(),
                    pty_path.c_str());
        std::fflush(stdout);
    } else if (opt.script_file) {
        try {
            for (const sim::InputChunk& c : sim::parse_script_file(*opt.script_file)) board.input(c);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "efr32sim: %s\n", e.what());
            return 1;
        }
    } else if (opt.input_file && *opt.input_file != "-") {
        std::ifstream f(*opt.input_file, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "efr32sim: cannot read %s\n", opt.input_file->c_str());
            return 1;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        // As a person would type it: once the firmware asks.
        board.input({sim::InputChunk::When::WhenWaiting, 0, false, ss.str()});
    } else {
        in_fd = STDIN_FILENO;
        live = true;
        if (isatty(STDIN_FILENO) && !opt.input_file) {
            enter_raw_mode(STDIN_FILENO);
            if (!opt.quiet) say("USART0 on this terminal at 115200 8N1; Ctrl-] quits");
        }
    }
    board.set_live_input(live);
    board.set_output([&](std::uint8_t byte, sim::Cycles) { write_all(out_fd, &byte, 1); });

    std::FILE* trace_out = nullptr;
    if (opt.trace_file) {
        trace_out = std::fopen(opt.trace_file->c_str(), "w");
        if (trace_out == nullptr) {
            std::fprintf(stderr, "efr32sim: cannot write %s\n", opt.trace_file->c_str());
            return 1;
        }
    }
    if (opt.trace || trace_out != nullptr) {
        board.set_trace_sink([&](const sim::Access& a) {
            if (trace_out != nullptr) {
                std::fprintf(trace_out, "%s\n", sim::Board::describe(a).c_str());
            } else {
                say("trace " + sim::Board::describe(a));
            }
        });
    }
    if (!opt.quiet) {
        board.set_warning_sink([&](const sim::Warning& w) {
            say("warning: [" + w.block + " @" + std::to_string(w.when) + "] " + w.message);
        });
    }
    if (opt.report) board.paint_stack();
    if (opt.vcd_file) {
        auto vcd_out = std::make_unique<std::ofstream>(*opt.vcd_file, std::ios::binary);
        if (!*vcd_out) {
            std::fprintf(stderr, "efr32sim: cannot write %s: %s\n", opt.vcd_file->c_str(), std::strerror(errno));
            return 1;
        }
        board.write_waveforms(std::move(vcd_out));
    }

    const sim::Cycles limit = opt.until == sim::Board::Until::Cycles ? opt.until_cycles : opt.max_cycles;
    unsigned resets_left = opt.warm_resets;

    // The terminal's input, for this loop and for the debugger's while it
    // runs the board.
    sim::HostInput host;
    host.fd = live ? in_fd : -1;
    host.stopping = [] { return g_stop != 0; };
    host.read = [&]() -> sim::HostInput::Event {
        char buf[256];
        const ssize_t got = ::read(in_fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) return sim::HostInput::Event::Nothing;
        if (got <= 0) {
            // The pipe or file ended; a pseudo-terminal whose peer closed just
            // waits for the next one.
            if (!opt.pty) return sim::HostInput::Event::Ended;
            ::poll(nullptr, 0, 50);
            return sim::HostInput::Event::Nothing;
        }
        std::string bytes(buf, static_cast<std::size_t>(got));
        if (g_raw.active) {
            const auto quit = bytes.find(static_cast<char>(kQuitKey));
            if (quit != std::string::npos) {
                board.type(bytes.substr(0, quit));
                return sim::HostInput::Event::Quit;
            }
        }
        board.type(bytes);
        return sim::HostInput::Event::Typed;
    };

    std::optional<sim::GdbServer> gdb;
    if (opt.gdb_port) {
        try {
            gdb.emplace(board, *opt.gdb_port, opt.max_cycles);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "efr32sim: %s\n", e.what());
            return 1;
        }
        if (!opt.quiet) gdb->set_log(say);
        // Announced even when quiet: with port 0 nothing else tells the port.
        const std::string where = "127.0.0.1:" + std::to_string(gdb->port());
        say("gdb server on " + where + (opt.gdb_wait ? "; the core waits for the debugger (target remote " + where + ")"
                                                     : ""));
        if (opt.gdb_wait && !gdb->accept(5, host)) {
            restore_terminal();
            return 0;
        }
    }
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
            if (outcome == sim::GdbServer::Outcome::Killed) {
                restore_terminal();
                return 0;
            }
            if (outcome == sim::GdbServer::Outcome::Quit) {
                say("quit (Ctrl-])");
                return 0;
            }
            if (outcome == sim::GdbServer::Outcome::Stopped) {
                result = {sim::End::Interrupted, "stopped while the debugger held the core", board.now(), board.pc()};
                break;
            }
            watch_for_debugger();  // detached: the firmware runs on
        }
        result = board.run(opt.until, limit);
        if (result.end == sim::End::Interrupted && gdb) {
            // Stopped for a debugger that wants in (if it has not given up).
            if (gdb->connection_pending()) gdb->accept(2, host);
            continue;
        }
        if (result.end == sim::End::InputWanted && live && opt.until != sim::Board::Until::Input) {
            if (host.ended) {
                result = {sim::End::WaitingForInput, "waiting for input, and the input has ended", board.now(),
                          board.pc()};
            } else {
                // Nothing can happen until the terminal sends something or a
                // debugger attaches: block.
                pollfd fds[2] = {{in_fd, POLLIN, 0}, {gdb ? gdb->listen_fd() : -1, POLLIN, 0}};
                const int r = ::poll(fds, 2, -1);
                if (g_stop) break;
                if (r < 0) continue;
                if ((fds[1].revents & POLLIN) != 0) {
                    gdb->accept(2, host);
                    continue;
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    switch (host.read()) {
                        case sim::HostInput::Event::Ended: host.ended = true; break;
                        case sim::HostInput::Event::Quit: say("quit (Ctrl-])"); return 0;
                        default: break;
                    }
                }
                continue;
            }
        }
        if ((result.end == sim::End::Halted || result.end == sim::End::Faulted) && resets_left > 0) {
            --resets_left;
            if (!opt.quiet) say(result.message + "; warm reset (RAM kept)");
            board.warm_reset();
            continue;
        }
        break;
    }

    if (!opt.quiet) say(result.message + " after " + std::to_string(result.cycles) + " cycles");
    if (opt.report) {
        const sim::MemoryReport m = board.memory_report();
        say("stack: " + std::to_string(board.stack_depth()) + " bytes used (painted)");
        std::string ranges;
        for (const auto& [from, to] : m.written) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " 0x%08X-0x%08X", from, to);
            ranges += buf;
        }
        say("RAM written:" + (ranges.empty() ? std::string(" none") : ranges));
        say(m.read_before_write.empty() ? "n was not read before it was written"
                                        : "n WAS READ BEFORE IT WAS WRITTEN");
    }
    if (trace_out != nullptr) std::fclose(trace_out);
    board.finish_waveforms();

    // With a pseudo-terminal the person's terminal program stays connected
    // until they end the simulator.
    if (opt.pty && opt.linger && !g_stop) {
        if (!opt.quiet) say("the pseudo-terminal stays open; Ctrl-C ends");
        while (!g_stop) {
            pollfd fd{in_fd, POLLIN, 0};
            if (::poll(&fd, 1, 200) > 0 && (fd.revents & POLLIN) != 0) {
                char buf[256];
                if (::read(in_fd, buf, sizeof buf) <= 0) ::poll(nullptr, 0, 50);  // the firmware reads no more
            }
        }
    }
    restore_terminal();
    return exit_status(result.end, opt.until);
}
