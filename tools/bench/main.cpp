// bench: the firmware's figures for the README, every one taken from the
// built files or from a run on the simulated board at the time it is printed.
//   bench [--runs N] [--short] DEMO.elf FIRMWARE_BUILD_DIR EFR32SIM IMAGES_DIR
// FIRMWARE_BUILD_DIR holds the -fstack-usage files; EFR32SIM is the
// simulator, timed as a process; IMAGES_DIR the speed images (speed.hpp),
// with --short their short versions, for a check of the rows.  --runs sets
// how often each timing is repeated (its median is the figure; by default 15
// for the dialogue, 5 for the rest).  Says what it is doing on standard
// error as it goes, prints Markdown on standard output and exits 0; exits 1
// when a figure cannot be measured, 2 on a usage error.  A goal that is
// missed is a "no" in the table, not a failure: the table is there to show it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board_figures.hpp"
#include "elf/elf.hpp"
#include "elf/layout.hpp"
#include "input_speed.hpp"
#include "report.hpp"
#include "sim/board.hpp"
#include "speed.hpp"
#include "stack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::uint32_t kFlashGoal = 1024;

struct Inputs {
    std::string demo, efr32sim;
    fs::path firmware_build;
    SpeedImages images;
    std::optional<int> runs;
};

void flash_rows(const elf::Image& image, const std::string& elf_path, Report& report) {
    for (const char* name : {"RESET", ".text", ".rodata"}) {
        const elf::Section* s = image.section(name);
        if (s == nullptr) throw Unmeasurable("no section " + std::string(name) + " in " + elf_path);
        const std::string label =
            std::string(name) == "RESET" ? "Flash: RESET (vector table)" : "Flash: " + std::string(name);
        report.rows.push_back({label, num(s->size) + " B", "—", "—"});
    }
    std::uint32_t flash = 0;
    for (const auto& [addr, bytes] : image.load_image()) flash += static_cast<std::uint32_t>(bytes.size());
    if (flash == 0) throw Unmeasurable("the image loads nothing");
    std::string flash_cell = num(flash) + " B";
    const fs::path bin = fs::path(elf_path).parent_path() / "demo.bin";
    if (fs::is_regular_file(bin)) flash_cell += " (demo.bin: " + num(fs::file_size(bin)) + " B)";
    report.rows.push_back({"Flash: total written (PT_LOAD contents)", flash_cell, "≤ " + num(kFlashGoal) + " B",
                           yes_no(flash <= kFlashGoal)});
}

void ram_rows(const elf::Image& image, Report& report) {
    const elf::Section* heap = image.section("HEAP");
    const elf::Section* ram = image.section("RAM");
    const elf::Section* stack = image.section("STACK");
    if (heap == nullptr || ram == nullptr || stack == nullptr) throw Unmeasurable("HEAP, RAM or STACK is missing");
    if (stack->addr < ram->addr + ram->size) throw Unmeasurable("STACK overlaps RAM");
    const std::uint32_t gap = stack->addr - (ram->addr + ram->size);
    const std::uint32_t ram_total = layout::ram_reserved(image)->bytes();
    report.rows.push_back({"RAM: HEAP", num(heap->size) + " B at " + hex8(heap->addr), "—", "—"});
    report.rows.push_back({"RAM: n (section RAM)", num(ram->size) + " B at " + hex8(ram->addr), "—", "—"});
    report.rows.push_back({"RAM: gap before STACK (alignment)", num(gap) + " B", "—", "—"});
    report.rows.push_back({"RAM: STACK", num(stack->size) + " B at " + hex8(stack->addr), "—", "—"});
    report.rows.push_back({"RAM: total, HEAP to top of STACK", num(ram_total) + " B",
                           "≤ " + num(sim::kRamSize) + " B SRAM",
                           yes_no(heap->addr >= sim::kRamBase && ram_total <= sim::kRamSize)});
}

void print_figures(const Report& report) {
    std::printf("| Figure | Measured | Goal | Met |\n|---|---|---|---|\n");
    for (const Row& r : report.rows) {
        std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.goal.c_str(), r.met.c_str());
    }
    std::printf("\n");
}

int run(const Inputs& in) {
    const elf::Image image = elf::Image::load(in.demo);
    const Goals goals;
    Report report;
    progress("the image's layout and its stack, painted and from -fstack-usage");
    flash_rows(image, in.demo, report);
    ram_rows(image, report);
    painted_stack_rows(image, goals, report);
    static_stack_rows(image, in.firmware_build, goals.stack, goals.stack_bound, report);
    progress("reset times and receive gaps on the board");
    reset_rows(image, report);
    const sim::Cycles frame = rx_rows(image, goals, report);
    const int dialogues = in.runs.value_or(15);
    progress("the dialogue's speed, " + num(static_cast<std::uint64_t>(dialogues)) +
             " runs on a fresh board and after a warm reset");
    dialogue_speed_rows(image, goals, dialogues, report);
    speed_rows(in.images, in.efr32sim, in.runs.value_or(5), report);
    progress("the piped dialogue as a process");
    process_rows(in.efr32sim, in.demo, in.runs.value_or(5), report);
    input_rows(in.efr32sim, in.demo, in.images.short_ones, report);
    progress("each library routine called by name");
    const std::vector<RoutineFigure> routines = routine_figures(image);

    print_figures(report);
    print_routines(routines, frame, report);
    for (const std::string& n : report.notes) std::printf("- %s\n", n.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<int> runs;
    bool short_ones = false;
    for (bool more = true; more;) {
        more = false;
        if (args.size() >= 2 && args[0] == "--runs") {
            runs = std::atoi(args[1].c_str());
            args.erase(args.begin(), args.begin() + 2);
            more = true;
        } else if (!args.empty() && args[0] == "--short") {
            short_ones = true;
            args.erase(args.begin());
            more = true;
        }
    }
    if (args.size() != 4 || (runs && *runs < 1)) {
        std::fprintf(stderr, "usage: bench [--runs N] [--short] DEMO.elf FIRMWARE_BUILD_DIR EFR32SIM IMAGES_DIR\n");
        return 2;
    }
    const Inputs in{args[0], args[2], fs::path(args[1]), SpeedImages{args[3], short_ones}, runs};
    try {
        return run(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: cannot measure: %s\n", e.what());
        return 1;
    }
}
