#include "speed.hpp"

#include <unicorn/unicorn.h>

#include <chrono>
#include <vector>

#include "process.hpp"
#include "sim/board.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
    std::string name;         // as the rows name it
    std::string efr32, mps2;  // the image for each board
    std::string done;         // where a bare run stops
};

// compute.S for both boards, SUFFIX ".elf" or "-short.elf".
Workload compute(const std::string& dir, const std::string& suffix) {
    return {"compute.S", dir + "/compute-efr32" + suffix, dir + "/compute-mps2" + suffix, "done"};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> qemu_command(const std::string& image) {
    return {"qemu-system-arm", "-M", "mps2-an386", "-display", "none", "-monitor", "none", "-serial", "stdio",
            "-semihosting-config", "enable=on,target=native", "-icount", "shift=0", "-kernel", image};
}

// The image on Unicorn alone: flash and RAM mapped, no hook at all, from the
// reset vector to `done`.  Returns the seconds, and r0 there.
std::pair<double, std::uint32_t> bare_unicorn(const elf::Image& image, const std::string& done) {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
        throw Unmeasurable("unicorn cannot open an Arm engine");
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kRamBase, sim::kRamSize, UC_PROT_ALL);
    for (const auto& [addr, bytes] : image.load_image()) uc_mem_write(uc, addr, bytes.data(), bytes.size());
    const std::uint32_t sp = image.read_word(0), entry = image.read_word(4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    const auto t0 = Clock::now();
    const uc_err err = uc_emu_start(uc, entry | 1u, image.address_of(done) & ~1u, 0, 0);
    const double s = seconds_since(t0);
    std::uint32_t r0 = 0;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_close(uc);
    if (err != UC_ERR_OK) throw Unmeasurable(std::string("bare Unicorn stopped: ") + uc_strerror(err));
    return {s, r0};
}

// What the image does on the board, once, in this process: its instructions,
// cycles and console output, which the timed runs must reproduce.
struct OnTheBoard {
    sim::Cycles cycles;
    std::uint64_t instructions;
    std::string output;
};

OnTheBoard on_the_board(const elf::Image& image, const std::string& name) {
    sim::Board b(image);
    const sim::RunResult r = b.run();
    if (r.end != sim::End::Halted) throw Unmeasurable(name + " ended " + sim::to_string(r.end) + ": " + r.message);
    b.settle();
    return {r.cycles, b.instructions(), b.output()};
}

struct Times {
    std::vector<double> sim, bare, qemu;
};

// A timed process must end well and say what the board said; `where` names
// what ran it.
void check_finished(const Finished& f, const std::string& where, const OnTheBoard& expected) {
    if (f.status != 0 || f.output != expected.output) {
        throw Unmeasurable(where + ": exit status " + std::to_string(f.status) + ", output " + shown(f.output) +
                           " where the board gave " + shown(expected.output));
    }
}

// One run of each, checking that each did the same work.
void time_once(const Workload& w, const elf::Image& efr32, const OnTheBoard& expected, const std::string& efr32sim,
               Times& t) {
    const Finished s = run_program({efr32sim, "--input", "/dev/null", w.efr32});
    check_finished(s, w.name + " on " + efr32sim, expected);
    const auto [bare_s, r0] = bare_unicorn(efr32, w.done);
    // The workload's line ends in its checksum, which a bare run leaves in r0.
    if (const auto at = expected.output.find("checksum "); at != std::string::npos &&
                                                            expected.output.compare(at + 9, 8, hex8(r0).substr(2)) != 0) {
        throw Unmeasurable(w.name + " on bare Unicorn: checksum " + hex8(r0) + ", the board's line " +
                           shown(expected.output));
    }
    const Finished q = run_program(qemu_command(w.mps2));
    check_finished(q, w.name + " on qemu-system-arm", expected);
    t.sim.push_back(s.seconds);
    t.bare.push_back(bare_s);
    t.qemu.push_back(q.seconds);
}

void workload_rows(const Workload& w, const OnTheBoard& counts, const Times& t, int runs, Report& report) {
    const std::string caveat = speed_caveat();
    const double sim_s = median(t.sim), bare_s = median(t.bare), qemu_s = median(t.qemu);
    const double chip_s = static_cast<double>(counts.cycles) / sim::kHfrcoHz;
    const std::string median_of = ", median of " + num(static_cast<std::uint64_t>(runs));
    report.rows.push_back({"Sim: " + w.name + " on efr32sim as make run builds it" + median_of,
                           fixed(sim_s, 2) + " s: " + num(counts.instructions) + " instructions, " +
                               num(counts.cycles) + " cycles" + caveat,
                           "—", "—"});
    report.rows.push_back({"Sim: " + w.name + " on bare Unicorn, no hooks" + median_of, fixed(bare_s, 2) + " s", "—",
                           "—"});
    report.rows.push_back({"Sim: " + w.name + " on QEMU's mps2-an386 with -icount shift=0" + median_of,
                           fixed(qemu_s, 2) + " s", "—", "—"});
    report.rows.push_back({"Sim: speed against QEMU -icount, " + w.name, fixed(qemu_s / sim_s, 2) + "×" + caveat,
                           "≥ 1×", yes_no(sim_s <= qemu_s)});
    report.rows.push_back({"Sim: speed against bare Unicorn, " + w.name, fixed(bare_s / sim_s, 2) + "×" + caveat, "—",
                           "—"});
    report.rows.push_back({"Sim: instructions per host second, " + w.name,
                           sci(static_cast<double>(counts.instructions) / sim_s) + " instructions/s" + caveat, "—",
                           "—"});
    report.rows.push_back({"Sim: speed against the chip's 19 MHz, " + w.name,
                           fixed(chip_s / sim_s, 1) + "× (the chip: " + fixed(chip_s, 2) + " s)" + caveat, "≥ 1×",
                           yes_no(chip_s >= sim_s)});
}

std::string seconds_list(const std::vector<double>& v, std::size_t i) { return fixed(v[i], 2) + " s"; }

}  // namespace

void speed_rows(const SpeedImages& images, const std::string& efr32sim, int runs, Report& report) {
    const std::string suffix = images.short_ones ? "-short.elf" : ".elf";
    const std::vector<Workload> workloads = {
        compute(images.dir, suffix),
        {"the workload", images.dir + "/workload-efr32" + suffix, images.dir + "/workload-mps2" + suffix,
         "workload_done"},
    };
    std::vector<elf::Image> efr32;
    std::vector<OnTheBoard> counts;
    for (const Workload& w : workloads) {
        efr32.push_back(elf::Image::load(w.efr32));
        counts.push_back(on_the_board(efr32.back(), w.name));
    }
    progress(num(static_cast<std::uint64_t>(runs)) + " runs of compute.S and of the workload, each on efr32sim, "
             "bare Unicorn and QEMU -icount in turn");
    std::vector<Times> times(workloads.size());
    const auto total = static_cast<std::size_t>(runs);
    for (std::size_t n = 0; n < total; ++n) {
        std::string line = "run " + num(n + 1) + " of " + num(total) + " (efr32sim, bare Unicorn, QEMU):";
        for (std::size_t k = 0; k < workloads.size(); ++k) {
            time_once(workloads[k], efr32[k], counts[k], efr32sim, times[k]);
            line += (k == 0 ? " " : "; ") + workloads[k].name + " " + seconds_list(times[k].sim, n) + ", " +
                    seconds_list(times[k].bare, n) + ", " + seconds_list(times[k].qemu, n);
        }
        progress(line);
    }
    for (std::size_t k = 0; k < workloads.size(); ++k) workload_rows(workloads[k], counts[k], times[k], runs, report);

    // What the processes cost around the work: start-up, loading, the end.
    // Under --short, compute.S above (workloads[0]) is that image, already
    // loaded and run.
    progress("efr32sim and QEMU around a short run, " + num(static_cast<std::uint64_t>(runs)) + " runs each");
    const Workload brief = compute(images.dir, "-short.elf");
    std::size_t at = 0;
    if (!images.short_ones) {
        efr32.push_back(elf::Image::load(brief.efr32));
        counts.push_back(on_the_board(efr32.back(), "the short compute.S"));
        at = efr32.size() - 1;
    }
    Times around;
    for (int i = 0; i < runs; ++i) time_once(brief, efr32[at], counts[at], efr32sim, around);
    report.rows.push_back({"Sim: efr32sim and QEMU from start to exit around a short run (compute.S, " +
                               num(counts[at].instructions) + " instructions), median of " +
                               num(static_cast<std::uint64_t>(runs)),
                           fixed(median(around.sim) * 1e3, 0) + " ms and " + fixed(median(around.qemu) * 1e3, 0) +
                               " ms",
                           "—", "—"});
    report.notes.push_back(
        "Speed images (tools/bench/images/), each built for this board and for QEMU's mps2-an386 from the same "
        "objects: compute.S, a five-instruction loop counting through a stack variable, then the end; and the "
        "workload (workload.cpp, at -O2), firmware-like integer work on a generated log: a table-driven lexer, a "
        "hashed symbol table, a recursive quicksort through a comparison function, an ordered linked list, a "
        "bytecode interpreter and a bitwise CRC-32, " + num(counts[1].instructions) + " instructions on this board, "
        "ending with its checksum on the console. Each run starts efr32sim as make run does (build/sim/efr32sim "
        "--input /dev/null IMAGE) and qemu-system-arm -M mps2-an386 -icount shift=0 as processes, start to exit, "
        "and runs the image on bare Unicorn (no hook, no time kept: the ceiling) in this process, to `done` or "
        "`workload_done`; the three take turns, and every one must give the board's output and checksum. The "
        "ratios are the figures: the machine's load moves all three.");
}

void process_rows(const std::string& efr32sim, const std::string& demo_elf, int runs, Report& report) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const Finished f = run_program({efr32sim, demo_elf}, kWorstLine);
        if (f.status != 0) throw Unmeasurable(efr32sim + " did not exit with 0 after the dialogue");
        times.push_back(f.seconds);
    }
    report.rows.push_back({"Sim: the piped dialogue (" + shown(kWorstLine) + ") as a process, start to exit, median of " +
                               num(static_cast<std::uint64_t>(runs)),
                           fixed(median(times) * 1e3, 0) + " ms" + speed_caveat(), "—", "—"});
}

}  // namespace bench
