#include "sim/cli/options.hpp"

#include "sim/cli/exit_status.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

namespace cli {

namespace {

const char* kUsage = R"(usage: efr32sim [options] IMAGE.elf

Boots IMAGE.elf on a simulated EFR32MG12P board.  USART0 (PA0 TX, PA1 RX)
goes to this terminal in raw mode: keys go in as typed, Enter sends CR, and
the firmware's bytes come out unchanged.  Ctrl-] quits, Ctrl-C ends.

Terminal:
  --pty                expose USART0 as a pseudo-terminal and print its path
                       (connect with: picocom -b 115200 PATH); Ctrl-] or
                       Ctrl-C in this terminal ends
  --no-linger          with --pty: exit when the firmware ends instead of
                       keeping the pseudo-terminal open
  --no-wait            with --pty: start the firmware at once instead of
                       holding the core at reset until a terminal program
                       opens the pseudo-terminal
  --input FILE         terminal input from FILE ('-': standard input, read to
                       its end first), sent at the terminal's pace once the
                       firmware is ready for input
  --script FILE        timed terminal input (see below)
  --baud N             the terminal's baud rate (115200)
  Without --pty, --input or --script, standard input is the terminal: read
  as it comes, each byte held until the firmware is ready for input (it
  polls the receiver, or takes its bytes by the receive interrupt).
Running:
  --until halt         run until the firmware halts, is stuck, sleeps with
                       nothing to wake it, or faults (default)
  --until input        stop when the firmware first is ready for input
  --until cycles N     stop after N cycles
  --max-cycles N       give up after N cycles (a safety net: by default 10^10
                       for a run from a pipe, file or script as fast as it
                       can, none on a terminal or paced), counted in each
                       run: after a warm reset from the reset
  --warm-resets N      after the run ends, reset with RAM kept and run again, N times
  --ram-seed N         the power-on garbage in RAM
  --realtime           pace the board to the wall clock, as fast as the chip
                       (the default on a terminal or --pty)
  --no-realtime        run as fast as the host can (the default for input from
                       a pipe, a file or a script)
Debugging:
  --gdb PORT           serve gdb's remote protocol on 127.0.0.1:PORT (loopback
                       only; 0 picks a free port, and the line that announces
                       the server names it); in gdb-multiarch:
                       target remote 127.0.0.1:PORT
  --gdb-wait           with --gdb: hold the core before its first instruction
                       until the debugger attaches; without it the firmware
                       starts at once, and attaching later stops it there
  --history MB         with --gdb: keep the run's history, for gdb's
                       reverse-step and reverse-continue and the page's step
                       back, in at most MB megabytes of checkpoints (64),
                       thinned out with age; 0 records nothing, and nothing
                       can go back
  --trace              log every peripheral access to standard error
  --trace-file FILE    ... or to FILE
  --vcd FILE           write PA0, PA1 and USART0's TXBL, RXDATAV and buffer
                       levels to FILE as a Value Change Dump (1 ns units), for
                       PulseView, sigrok-cli or GTKWave
  --progress-fd FD     while the board runs, tell its cycle on the open file
                       descriptor FD, at most every 200 ms of the wall
                       clock, and once whenever it stops, one line each:
                       progress cycles=N state=running|stopped
                       (the run itself is the same with it as without)
  --report             at the end, print stack depth and RAM use (every RAM
                       access is followed for it: a slower run)
  -q, --quiet          no warnings, no end-of-run line
  -h, --help           this text

Script lines (--script), one per line; '#' starts a comment, on a line of its
own or after a command, and a '#' inside quotes is text:
  send "TEXT"          queue TEXT (C escapes: \r \n \t \0 \\ \" \xHH)
  delay N              the next send comes N cycles after the previous one
  wait                 the next send comes when the firmware waits for input
  burst on|off         send bytes all at once instead of at the terminal's pace
                       (straight into the receiver, not as frames on PA1)

Ctrl-], Ctrl-C (SIGINT), SIGTERM and SIGHUP end the run in any state, with
one line that names what ended it, where the firmware was and after how
many cycles, and the terminal restored; a terminal that goes away ends it as
its SIGHUP does.
With --gdb, while a debugger is attached the firmware's end (halted, stuck,
faulted, input ended) is a stop that gdb reports, and the simulator stays
until gdb kills it (exit status 0).  With no debugger attached (none yet, or
after a detach) the simulator ends with the firmware, as below.

)";

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "efr32sim: %s\n(efr32sim --help for the options)\n", what.c_str());
    std::exit(kExitUsage);
}

// Decimal, or hexadecimal after 0x; no sign, no octal (010 is ten), nothing
// after the digits, and within [min, max].
std::uint64_t number(const std::string& s, const std::string& option, std::uint64_t min, std::uint64_t max,
                     const char* unit = "") {
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    const bool well_formed =
        !digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
    std::uint64_t v = 0;
    bool fits = well_formed;
    if (well_formed) {
        try {
            v = std::stoull(digits, nullptr, hex ? 16 : 10);
        } catch (const std::out_of_range&) {
            fits = false;
        }
    }
    if (!fits || v < min || v > max) {
        usage_error(option + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) + unit +
                    ", not \"" + s + "\"");
    }
    return v;
}

constexpr std::uint64_t kAny = ~std::uint64_t{0};

// Whether two names are one file: the same device and inode where it exists
// (a link, another spelling), the same path where it is still to be made.
// A character device (/dev/null, a terminal) takes any number of writers.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
    }
    std::error_code ea, eb;
    const auto pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

// An output that is one of the inputs, or the other output, would be
// overwritten (the image, before it is read) or written twice at once.
void check_outputs(const Options& o) {
    std::vector<std::pair<std::string, std::string>> inputs = {{"the image", o.image}};
    if (o.input_file && *o.input_file != "-") inputs.emplace_back("--input " + *o.input_file, *o.input_file);
    if (o.script_file) inputs.emplace_back("--script " + *o.script_file, *o.script_file);
    const std::pair<const char*, const std::optional<std::string>*> outputs[] = {{"--vcd", &o.vcd_file},
                                                                                 {"--trace-file", &o.trace_file}};
    for (const auto& [option, path] : outputs) {
        if (!*path) continue;
        for (const auto& [what, input] : inputs) {
            if (same_file(**path, input)) usage_error(std::string(option) + " " + **path + " would overwrite " + what);
        }
    }
    if (o.vcd_file && o.trace_file && same_file(*o.vcd_file, *o.trace_file)) {
        usage_error("--vcd " + *o.vcd_file + " and --trace-file " + *o.trace_file + " are one file");
    }
}

// The checks that need the whole command line.
void check_combinations(const Options& o) {
    if (o.image.empty()) usage_error("no image given");
    if (o.pty && (o.input_file || o.script_file)) usage_error("--pty takes its input from the pseudo-terminal");
    if (!o.pty && !o.linger) usage_error("--no-linger goes with --pty (only a pseudo-terminal lingers)");
    if (!o.pty && !o.pty_wait) usage_error("--no-wait goes with --pty (only a pseudo-terminal is waited for)");
    if (o.input_file && o.script_file) usage_error("--input and --script exclude each other");
    if (o.gdb_wait && !o.gdb_port) usage_error("--gdb-wait needs --gdb PORT");
    if (o.history_mb && !o.gdb_port) usage_error("--history goes with --gdb (only a debugger goes back in time)");
    if (o.gdb_port && o.until != sim::RunUntil::Halt) {
        usage_error("--until does not go with --gdb: the debugger decides where the core stops");
    }
    if (o.warm_resets > 0 && o.until != sim::RunUntil::Halt) {
        usage_error("--warm-resets goes with --until halt: a reset follows the end of the firmware's run");
    }
    if (o.until == sim::RunUntil::Cycles && o.max_cycles && o.until_cycles > *o.max_cycles) {
        usage_error("--until cycles " + std::to_string(o.until_cycles) + " lies beyond --max-cycles " +
                    std::to_string(*o.max_cycles));
    }
    check_outputs(o);
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    std::set<std::string> given;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option with a value, given twice, would leave one of the two
        // silently unused.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= args.size()) usage_error(std::string(name) + " needs a value");
            if (!given.insert(name).second) usage_error(std::string(name) + " given twice");
            return args[++i];
        };
        // An empty name would only be refused later as a file that cannot
        // be opened, named "".
        auto file = [&](const char* name) -> std::string {
            std::string path = value(name);
            if (path.empty()) usage_error(std::string(name) + " needs a file name, not \"\"");
            return path;
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(exit_status_text().c_str(), stdout);
            std::exit(kExitOk);
        } else if (a == "--pty") {
            o.pty = true;
        } else if (a == "--no-linger") {
            o.linger = false;
        } else if (a == "--no-wait") {
            o.pty_wait = false;
        } else if (a == "--input") {
            o.input_file = file("--input");
        } else if (a == "--script") {
            o.script_file = file("--script");
        } else if (a == "--baud") {
            // Above one bit per cycle of the 19 MHz clock a frame takes no time.
            o.baud = static_cast<double>(number(value("--baud"), "--baud", 1, 19'000'000, " bit/s"));
        } else if (a == "--until") {
            const std::string what = value("--until");
            if (what == "halt") {
                o.until = sim::RunUntil::Halt;
            } else if (what == "input") {
                o.until = sim::RunUntil::Input;
            } else if (what == "cycles") {
                o.until = sim::RunUntil::Cycles;
                if (i + 1 >= args.size()) usage_error("--until cycles needs a number of cycles");
                o.until_cycles = number(args[++i], "--until cycles", 1, kAny);
            } else {
                usage_error("--until takes halt, input or cycles N, not \"" + what + "\"");
            }
        } else if (a == "--max-cycles") {
            o.max_cycles = number(value("--max-cycles"), "--max-cycles", 1, kAny);
        } else if (a == "--warm-resets") {
            o.warm_resets = static_cast<unsigned>(number(value("--warm-resets"), "--warm-resets", 0, 0xFFFFFFFF));
        } else if (a == "--realtime" || a == "--no-realtime") {
            if (o.realtime) usage_error("--realtime and --no-realtime: one of them, once");
            o.realtime = a == "--realtime";
        } else if (a == "--ram-seed") {
            o.ram_seed = static_cast<std::uint32_t>(number(value("--ram-seed"), "--ram-seed", 0, 0xFFFFFFFF));
        } else if (a == "--gdb") {
            o.gdb_port = static_cast<std::uint16_t>(number(value("--gdb"), "--gdb", 0, 65535));
        } else if (a == "--gdb-wait") {
            o.gdb_wait = true;
        } else if (a == "--history") {
            o.history_mb = static_cast<std::size_t>(number(value("--history"), "--history", 0, 1u << 20, " MB"));
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--trace-file") {
            o.trace_file = file("--trace-file");
        } else if (a == "--vcd") {
            o.vcd_file = file("--vcd");
        } else if (a == "--progress-fd") {
            o.progress_fd = static_cast<int>(number(value("--progress-fd"), "--progress-fd", 0, INT_MAX));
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
    check_combinations(o);
    return o;
}

}  // namespace cli
