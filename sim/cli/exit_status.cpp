#include "sim/cli/exit_status.hpp"

#include <csignal>

namespace cli {

namespace {

struct Row {
    int status;
    const char* meaning;
};

// Each status once, with what a person needs to know to act on it.
constexpr Row kRows[] = {
    {kExitOk, "the run reached its --until condition (by default: the firmware halted in an endless loop), "
              "Ctrl-] quit, or the debugger killed the simulator"},
    {kExitError, "an error: an unusable image, script or file (one line names the file and the reason)"},
    {kExitUsage, "a usage error (one line names the option, and a second points to efr32sim --help)"},
    {kExitInputEnded, "the firmware waited for input, and the input had ended"},
    {kExitStuck, "stuck polling a register that will never change"},
    {kExitFaulted, "faulted: in Default_Handler or one of the image's own fault handlers (HardFault_Handler, "
                   "BusFault_Handler, ...) after a fault, or locked up"},
    {kExitMaxCycles, "--max-cycles reached"},
    {kExitAsleep, "asleep in WFI or WFE with nothing that can wake the core"},
    {kExitOutputIncomplete, "a file the run writes (--vcd, --trace-file, or standard output) could not be "
                            "written in full (after the end line, one line names the file and the reason); "
                            "this outweighs how the run ended"},
    {kExitSignal + SIGHUP, "ended by SIGHUP (the terminal went away)"},
    {kExitSignal + SIGINT, "ended by SIGINT (Ctrl-C)"},
    {kExitSignal + SIGTERM, "ended by SIGTERM"},
};

// Words to lines of at most `width` columns after an indent of `indent`.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t width) {
    std::string out, line;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t space = text.find(' ', i);
        const std::string word = text.substr(i, space == std::string::npos ? std::string::npos : space - i);
        i = space == std::string::npos ? text.size() : space + 1;
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

}  // namespace

int exit_status(sim::End end, sim::RunUntil until) {
    switch (end) {
        case sim::End::Halted:
        case sim::End::InputWanted: return kExitOk;
        case sim::End::CycleLimit: return until == sim::RunUntil::Cycles ? kExitOk : kExitMaxCycles;
        case sim::End::WaitingForInput: return kExitInputEnded;
        case sim::End::Stuck: return kExitStuck;
        case sim::End::Faulted: return kExitFaulted;
        case sim::End::Asleep: return kExitAsleep;
        default: return kExitError;
    }
}

std::string exit_status_text() {
    constexpr std::size_t kIndent = 7, kWidth = 79;
    std::string s = "Exit status:\n";
    for (const Row& r : kRows) {
        std::string code = "  " + std::to_string(r.status);
        code.resize(kIndent, ' ');
        s += code + wrapped(r.meaning, kIndent, kWidth);
    }
    return s;
}

}  // namespace cli
