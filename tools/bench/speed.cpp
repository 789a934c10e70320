#include "speed.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <vector>

#include "sim/board.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBareRatioGoal = 0.5;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The image on Unicorn alone: flash and RAM mapped, no hook at all, from the
// reset vector to `done`.
double bare_unicorn(const elf::Image& image) {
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
    const uc_err err = uc_emu_start(uc, entry | 1u, image.address_of("done") & ~1u, 0, 0);
    const double s = seconds_since(t0);
    uc_close(uc);
    if (err != UC_ERR_OK) throw Unmeasurable(std::string("bare Unicorn stopped: ") + uc_strerror(err));
    return s;
}

struct SimRun {
    double seconds;
    sim::Cycles cycles;
    std::uint64_t instructions;
};

SimRun on_the_board(const elf::Image& image) {
    sim::Board b(image);
    const auto t0 = Clock::now();
    const sim::RunResult r = b.run();
    const double s = seconds_since(t0);
    if (r.end != sim::End::Halted) throw Unmeasurable("the compute image ended " + std::string(sim::to_string(r.end)));
    return {s, r.cycles, b.instructions()};
}

}  // namespace

void compute_rows(const std::string& compute_elf, int runs, Report& report) {
    const elf::Image image = elf::Image::load(compute_elf);
    std::vector<double> bare, sim;
    std::optional<SimRun> first;
    // Interleaved, so that a change in the machine's load falls on both.
    for (int i = 0; i < runs; ++i) {
        bare.push_back(bare_unicorn(image));
        const SimRun r = on_the_board(image);
        sim.push_back(r.seconds);
        if (!first) first = r;
        if (r.cycles != first->cycles || r.instructions != first->instructions) {
            throw Unmeasurable("the compute image took " + num(first->cycles) + " cycles once and " + num(r.cycles) +
                               " another time");
        }
    }
    const std::string caveat = speed_caveat();
    const double bare_s = median(bare), sim_s = median(sim);
    const double ratio = bare_s / sim_s;
    const double chip_s = static_cast<double>(first->cycles) / sim::kHfrcoHz;
    const std::string median_of = ", median of " + num(static_cast<std::uint64_t>(runs));
    report.rows.push_back({"Sim: compute-bound image on bare Unicorn, no hooks" + median_of, fixed(bare_s, 2) + " s" + caveat,
                           "—", "—"});
    report.rows.push_back({"Sim: compute-bound image on efr32sim's board" + median_of,
                           fixed(sim_s, 2) + " s: " + num(first->instructions) + " instructions, " +
                               num(first->cycles) + " cycles" + caveat,
                           "—", "—"});
    report.rows.push_back({"Sim: speed against bare Unicorn, compute-bound image", fixed(ratio, 2) + "×" + caveat,
                           "≥ " + fixed(kBareRatioGoal, 1) + "×", yes_no(ratio >= kBareRatioGoal)});
    report.rows.push_back({"Sim: instructions per host second, compute-bound image",
                           sci(static_cast<double>(first->instructions) / sim_s) + " instructions/s" + caveat, "—",
                           "—"});
    report.rows.push_back({"Sim: speed against the chip's 19 MHz, compute-bound image",
                           fixed(chip_s / sim_s, 1) + "× (the chip: " + fixed(chip_s, 2) + " s)" + caveat, "≥ 1×",
                           yes_no(chip_s >= sim_s)});
    report.notes.push_back("Compute-bound image (tools/bench/compute.S): a five-instruction loop counting through a "
                           "stack variable, then a halt; " + num(first->instructions) + " instructions on the board. "
                           "Bare Unicorn runs it with no hook in the same process, interleaved with the board's runs; "
                           "the ratio of the two times is the figure, since the machine's load moves both.");
}

void process_rows(const std::string& efr32sim, const std::string& demo_elf, int runs, Report& report) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        int in[2];
        if (::pipe(in) != 0) throw Unmeasurable(std::string("pipe: ") + std::strerror(errno));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv{const_cast<char*>(efr32sim.c_str()), const_cast<char*>(demo_elf.c_str()), nullptr};
        const auto t0 = Clock::now();
        pid_t pid = 0;
        const int err = posix_spawn(&pid, efr32sim.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        if (err != 0) {
            ::close(in[1]);
            throw Unmeasurable("cannot start " + efr32sim + ": " + std::strerror(err));
        }
        const std::string line = kWorstLine;
        [[maybe_unused]] const auto wrote = ::write(in[1], line.data(), line.size());
        ::close(in[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        times.push_back(seconds_since(t0));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Unmeasurable(efr32sim + " did not exit with 0");
    }
    report.rows.push_back({"Sim: the piped dialogue (" + shown(kWorstLine) + ") as a process, start to exit, median of " +
                               num(static_cast<std::uint64_t>(runs)),
                           fixed(median(times) * 1e3, 0) + " ms" + speed_caveat(), "—", "—"});
}

}  // namespace bench
