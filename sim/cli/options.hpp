// The efr32sim command line: what the person asked for, checked before
// anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
    bool help = false;  // -h, --help: nothing else is read after it

    bool operator==(const Options&) const = default;
};

// A command line efr32sim refuses; what() is the one line that says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OptionReader;

// One option, once: its spellings, its value, what --help says of it, and
// what it does.  The parser and the help text are both made from the table.
struct OptionEntry {
    enum class Section { Terminal, Running, Debugging };
    struct Form {
        std::string usage;  // the help's left column: "--until cycles N"
        std::string text;   // the right column, its lines split by '\n'
    };
    std::vector<std::string> names;  // {"-q", "--quiet"}
    std::string value;               // its placeholder ("FILE"), empty for a flag
    Section section;
    std::string text;                 // the help's right column, lines split by '\n'
    void (*apply)(OptionReader&, Options&);
    // The option this one has no meaning without, and the line that says so.
    std::string needs = {}, needs_error = {};
    // In place of one row from names, value and text: a row per form.
    std::vector<Form> forms = {};
};

const std::vector<OptionEntry>& option_table();

// The arguments after the command's name, checked whole; throws UsageError.
Options parse_arguments(const std::vector<std::string>& args);

// What --help prints.
std::string help_text();

// Prints the help and exits with 0 for --help; on a usage error prints one
// line naming the option and exits with 2.
Options parse_options(int argc, char** argv);

}  // namespace cli
