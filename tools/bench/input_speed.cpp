#include "input_speed.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "process.hpp"
#include "sim/cli/script.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;

// A directory of its own for the files, gone with it.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string name = (fs::temp_directory_path() / "efr32sim-bench-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw Unmeasurable("mkdtemp: " + std::string(std::strerror(errno)));
        dir = name;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = dir / name;
        std::ofstream out(p, std::ios::binary);
        out << text;
        if (!out.flush()) throw Unmeasurable("cannot write " + p.string());
        return p;
    }
};

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return num(bytes >> 20) + " MiB";
    return num(bytes >> 10) + " KiB";
}

// One run to its end: the demo must still give the dialogue's answer.
Finished timed(const std::vector<std::string>& argv, const std::string& what) {
    progress(what);
    Finished f = run_program(argv);
    if (f.status != 0 || f.output.find("n = 47") == std::string::npos) {
        throw Unmeasurable(argv[0] + " did not finish the dialogue with " + what);
    }
    return f;
}

std::string cost(const Finished& f) {
    return fixed(f.seconds, f.seconds < 10 ? 2 : 1) + " s, " + num(static_cast<std::uint64_t>(f.peak_kb / 1024)) +
           " MB at most" + speed_caveat();
}

}  // namespace

void input_rows(const std::string& efr32sim, const std::string& demo_elf, bool short_ones, Report& report) {
    const Scratch scratch;
    const std::size_t bytes = short_ones ? std::size_t{64} << 10 : sim::kMaxTypedInput;
    const std::size_t pairs = short_ones ? 1000 : 80'000;

    // The line the demo reads, then filler to the end: the demo halts after
    // the line, and the rest still crosses the line to a receiver that no one
    // reads, each byte lost there (RXOF) with a warning.
    std::string text = "42\r";
    text.resize(bytes, 'a');
    const fs::path file = scratch.write("input.txt", text);
    std::string script = "wait\nsend \"42\\r\"\n";
    for (std::size_t i = 0; i < pairs; ++i) script += "delay 10\nsend \"4\"\n";
    const fs::path script_file = scratch.write("typing.script", script);

    const Finished a = timed({efr32sim, "-q", "--input", file.string(), demo_elf},
                             "an --input file of " + size_text(bytes) + " on the demo, once");
    report.rows.push_back({"Sim: an --input file of " + size_text(bytes) +
                               " (\"42\\r\", then filler) on the demo, as a process, start to exit",
                           cost(a), "—", "—"});
    const Finished b = timed({efr32sim, "-q", "--script", script_file.string(), demo_elf},
                             "a script of " + num(pairs) + " delays and sends on the demo, once");
    report.rows.push_back({"Sim: a script of " + num(pairs) + " pairs of delay 10 and send \"4\" (" +
                               size_text(script.size() >> 10 << 10) + ") on the demo, as a process, start to exit",
                           cost(b), "—", "—"});
    report.notes.push_back(
        "Input: the demo reads its line and halts; every later byte of the file, or of the script (one every "
        "10 cycles, each behind the one before on the line), still goes out at the terminal's pace to a receiver "
        "that is not read, and is lost there with a warning (standard error goes to /dev/null). The cost per "
        "byte is the same however much is queued: the terminal puts each frame on PA1 as the line is looked at, "
        "and what waits is let go from the front.");
}

}  // namespace bench
