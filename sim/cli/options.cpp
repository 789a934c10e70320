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

// Before the options and after them in --help.
const char* kIntro = R"(usage: efr32sim [options] IMAGE.elf

Boots IMAGE.elf on a simulated EFR32MG12P board.  USART0 (PA0 TX, PA1 RX)
goes to this terminal in raw mode: keys go in as typed, Enter sends CR, and
the firmware's bytes come out unchanged.  Ctrl-] quits, Ctrl-C ends.

)";
const char* kTrailer = R"(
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

[[noreturn]] void usage_error(const std::string& what) { throw UsageError(what); }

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

// Whether any spelling of `name`'s option is among those given.
bool was_given(const std::set<const OptionEntry*>& given, const std::string& name) {
    for (const OptionEntry* entry : given) {
        for (const std::string& n : entry->names) {
            if (n == name) return true;
        }
    }
    return false;
}

// The checks that need the whole command line.
void check_combinations(const Options& o, const std::set<const OptionEntry*>& given) {
    if (o.image.empty()) usage_error("no image given");
    if (o.pty && (o.input_file || o.script_file)) usage_error("--pty takes its input from the pseudo-terminal");
    for (const OptionEntry& entry : option_table()) {
        if (!entry.needs.empty() && given.contains(&entry) && !was_given(given, entry.needs)) {
            usage_error(entry.needs_error);
        }
    }
    if (o.input_file && o.script_file) usage_error("--input and --script exclude each other");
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

// The arguments of the option being read.
class OptionReader {
  public:
    explicit OptionReader(const std::vector<std::string>& args) : args_(args) {}

    bool done() const { return i_ >= args_.size(); }
    const std::string& next() { return args_[i_++]; }
    void start(const std::string& name) { name_ = name; }

    // An option with a value, given twice, would leave one of the two
    // silently unused.
    std::string value() {
        if (done()) usage_error(name_ + " needs a value");
        if (!given_.insert(name_).second) usage_error(name_ + " given twice");
        return next();
    }
    // An empty name would only be refused later as a file that cannot be
    // opened, named "".
    std::string file() {
        std::string path = value();
        if (path.empty()) usage_error(name_ + " needs a file name, not \"\"");
        return path;
    }
    std::uint64_t number(std::uint64_t min, std::uint64_t max, const char* unit = "") {
        const std::string v = value();
        return cli::number(v, name_, min, max, unit);
    }
    // A value after the option's own (--until cycles N).
    std::string more(const std::string& missing) {
        if (done()) usage_error(missing);
        return next();
    }

  private:
    const std::vector<std::string>& args_;
    std::size_t i_ = 0;
    std::string name_;
    std::set<std::string> given_;
};

namespace {

using Section = OptionEntry::Section;

void until(OptionReader& r, Options& o) {
    const std::string what = r.value();
    if (what == "halt") {
        o.until = sim::RunUntil::Halt;
    } else if (what == "input") {
        o.until = sim::RunUntil::Input;
    } else if (what == "cycles") {
        o.until = sim::RunUntil::Cycles;
        o.until_cycles = number(r.more("--until cycles needs a number of cycles"), "--until cycles", 1, kAny);
    } else {
        usage_error("--until takes halt, input or cycles N, not \"" + what + "\"");
    }
}

void realtime(Options& o, bool on) {
    if (o.realtime) usage_error("--realtime and --no-realtime: one of them, once");
    o.realtime = on;
}

}  // namespace

const std::vector<OptionEntry>& option_table() {
    static const std::vector<OptionEntry> table = {
        {{"--pty"}, "", Section::Terminal,
         "expose USART0 as a pseudo-terminal and print its path\n"
         "(connect with: picocom -b 115200 PATH); Ctrl-] or\n"
         "Ctrl-C in this terminal ends",
         [](OptionReader&, Options& o) { o.pty = true; }},
        {{"--no-linger"}, "", Section::Terminal,
         "with --pty: exit when the firmware ends instead of\n"
         "keeping the pseudo-terminal open",
         [](OptionReader&, Options& o) { o.linger = false; }, "--pty",
         "--no-linger goes with --pty (only a pseudo-terminal lingers)"},
        {{"--no-wait"}, "", Section::Terminal,
         "with --pty: start the firmware at once instead of\n"
         "holding the core at reset until a terminal program\n"
         "opens the pseudo-terminal",
         [](OptionReader&, Options& o) { o.pty_wait = false; }, "--pty",
         "--no-wait goes with --pty (only a pseudo-terminal is waited for)"},
        {{"--input"}, "FILE", Section::Terminal,
         "terminal input from FILE ('-': standard input, read to\n"
         "its end first), sent at the terminal's pace once the\n"
         "firmware is ready for input",
         [](OptionReader& r, Options& o) { o.input_file = r.file(); }},
        {{"--script"}, "FILE", Section::Terminal, "timed terminal input (see below)",
         [](OptionReader& r, Options& o) { o.script_file = r.file(); }},
        // Above one bit per cycle of the 19 MHz clock a frame takes no time.
        {{"--baud"}, "N", Section::Terminal, "the terminal's baud rate (115200)",
         [](OptionReader& r, Options& o) { o.baud = static_cast<double>(r.number(1, 19'000'000, " bit/s")); }},
        {{"--until"}, "halt|input|cycles N", Section::Running, "", until, "", "",
         {{"--until halt",
           "run until the firmware halts, is stuck, sleeps with\n"
           "nothing to wake it, or faults (default)"},
          {"--until input", "stop when the firmware first is ready for input"},
          {"--until cycles N", "stop after N cycles"}}},
        {{"--max-cycles"}, "N", Section::Running,
         "give up after N cycles (a safety net: by default 10^10\n"
         "for a run from a pipe, file or script as fast as it\n"
         "can, none on a terminal or paced), counted in each\n"
         "run: after a warm reset from the reset",
         [](OptionReader& r, Options& o) { o.max_cycles = r.number(1, kAny); }},
        {{"--warm-resets"}, "N", Section::Running, "after the run ends, reset with RAM kept and run again, N times",
         [](OptionReader& r, Options& o) { o.warm_resets = static_cast<unsigned>(r.number(0, 0xFFFFFFFF)); }},
        {{"--ram-seed"}, "N", Section::Running, "the power-on garbage in RAM",
         [](OptionReader& r, Options& o) { o.ram_seed = static_cast<std::uint32_t>(r.number(0, 0xFFFFFFFF)); }},
        {{"--realtime"}, "", Section::Running,
         "pace the board to the wall clock, as fast as the chip\n"
         "(the default on a terminal or --pty)",
         [](OptionReader&, Options& o) { realtime(o, true); }},
        {{"--no-realtime"}, "", Section::Running,
         "run as fast as the host can (the default for input from\n"
         "a pipe, a file or a script)",
         [](OptionReader&, Options& o) { realtime(o, false); }},
        {{"--gdb"}, "PORT", Section::Debugging,
         "serve gdb's remote protocol on 127.0.0.1:PORT (loopback\n"
         "only; 0 picks a free port, and the line that announces\n"
         "the server names it); in gdb-multiarch:\n"
         "target remote 127.0.0.1:PORT",
         [](OptionReader& r, Options& o) { o.gdb_port = static_cast<std::uint16_t>(r.number(0, 65535)); }},
        {{"--gdb-wait"}, "", Section::Debugging,
         "with --gdb: hold the core before its first instruction\n"
         "until the debugger attaches; without it the firmware\n"
         "starts at once, and attaching later stops it there",
         [](OptionReader&, Options& o) { o.gdb_wait = true; }, "--gdb", "--gdb-wait needs --gdb PORT"},
        {{"--history"}, "MB", Section::Debugging,
         "with --gdb: keep the run's history, for gdb's\n"
         "reverse-step and reverse-continue and the page's step\n"
         "back, in at most MB megabytes of checkpoints (64),\n"
         "thinned out with age; 0 records nothing, and nothing\n"
         "can go back",
         [](OptionReader& r, Options& o) { o.history_mb = static_cast<std::size_t>(r.number(0, 1u << 20, " MB")); },
         "--gdb", "--history goes with --gdb (only a debugger goes back in time)"},
        {{"--trace"}, "", Section::Debugging, "log every peripheral access to standard error",
         [](OptionReader&, Options& o) { o.trace = true; }},
        {{"--trace-file"}, "FILE", Section::Debugging, "... or to FILE",
         [](OptionReader& r, Options& o) { o.trace_file = r.file(); }},
        {{"--vcd"}, "FILE", Section::Debugging,
         "write PA0, PA1 and USART0's TXBL, RXDATAV and buffer\n"
         "levels to FILE as a Value Change Dump (1 ns units), for\n"
         "PulseView, sigrok-cli or GTKWave",
         [](OptionReader& r, Options& o) { o.vcd_file = r.file(); }},
        {{"--progress-fd"}, "FD", Section::Debugging,
         "while the board runs, tell its cycle on the open file\n"
         "descriptor FD, at most every 200 ms of the wall\n"
         "clock, and once whenever it stops, one line each:\n"
         "progress cycles=N state=running|stopped\n"
         "(the run itself is the same with it as without)",
         [](OptionReader& r, Options& o) { o.progress_fd = static_cast<int>(r.number(0, INT_MAX)); }},
        {{"--report"}, "", Section::Debugging,
         "at the end, print stack depth and RAM use (every RAM\n"
         "access is followed for it: a slower run)",
         [](OptionReader&, Options& o) { o.report = true; }},
        {{"-q", "--quiet"}, "", Section::Debugging, "no warnings, no end-of-run line",
         [](OptionReader&, Options& o) { o.quiet = true; }},
        {{"-h", "--help"}, "", Section::Debugging, "this text", [](OptionReader&, Options& o) { o.help = true; }},
    };
    return table;
}

namespace {

const OptionEntry* find_option(const std::string& name) {
    for (const OptionEntry& entry : option_table()) {
        for (const std::string& n : entry.names) {
            if (n == name) return &entry;
        }
    }
    return nullptr;
}

// "  --input FILE         terminal input from FILE ('-': ..." and its
// further lines under the first.
void help_row(std::string& out, const std::string& usage, const std::string& text) {
    constexpr std::size_t kColumn = 23;
    std::string row = "  " + usage;
    row += row.size() < kColumn ? std::string(kColumn - row.size(), ' ') : "\n" + std::string(kColumn, ' ');
    for (std::size_t from = 0;;) {
        const std::size_t end = text.find('\n', from);
        row += text.substr(from, end - from) + "\n";
        if (end == std::string::npos) break;
        row += std::string(kColumn, ' ');
        from = end + 1;
    }
    out += row;
}

}  // namespace

std::string help_text() {
    struct Heading {
        Section section;
        const char* title;
        const char* after;  // a paragraph below the section's options
    };
    static const Heading headings[] = {
        {Section::Terminal, "Terminal:",
         "  Without --pty, --input or --script, standard input is the terminal: read\n"
         "  as it comes, each byte held until the firmware is ready for input (it\n"
         "  polls the receiver, or takes its bytes by the receive interrupt).\n"},
        {Section::Running, "Running:", ""},
        {Section::Debugging, "Debugging:", ""},
    };
    std::string out = kIntro;
    for (const Heading& h : headings) {
        out += std::string(h.title) + "\n";
        for (const OptionEntry& entry : option_table()) {
            if (entry.section != h.section) continue;
            if (!entry.forms.empty()) {
                for (const OptionEntry::Form& f : entry.forms) help_row(out, f.usage, f.text);
                continue;
            }
            std::string usage;
            for (const std::string& n : entry.names) usage += (usage.empty() ? "" : ", ") + n;
            if (!entry.value.empty()) usage += " " + entry.value;
            help_row(out, usage, entry.text);
        }
        out += h.after;
    }
    return out + kTrailer + exit_status_text();
}

Options parse_arguments(const std::vector<std::string>& args) {
    Options o;
    std::set<const OptionEntry*> given;
    OptionReader reader(args);
    while (!reader.done()) {
        const std::string& a = reader.next();
        if (const OptionEntry* entry = find_option(a)) {
            given.insert(entry);
            reader.start(a);
            entry->apply(reader, o);
            if (o.help) return o;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            usage_error("unknown option " + a);
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            usage_error("one image only (got " + o.image + " and " + a + ")");
        }
    }
    check_combinations(o, given);
    return o;
}

Options parse_options(int argc, char** argv) {
    try {
        Options o = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            std::fputs(help_text().c_str(), stdout);
            std::exit(kExitOk);
        }
        return o;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "efr32sim: %s\n(efr32sim --help for the options)\n", e.what());
        std::exit(kExitUsage);
    }
}

}  // namespace cli
