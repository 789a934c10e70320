// The figures measured on the simulated board running the demo image: stack
// depth by painting, reset to the first byte, receive gaps, the simulator's
// speed on the dialogue, and each library routine called by name.
#pragma once

#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "report.hpp"

namespace bench {

struct Goals {
    std::uint32_t stack = 56, stack_bound = 80;
    double headroom = 10.0;
    double dialogue_speed = 50.0;  // times the chip's 19 MHz
};

void painted_stack_rows(const elf::Image& image, const Goals& goals, Report& report);
void reset_rows(const elf::Image& image, Report& report);
// Returns the port's frame time in cycles.
sim::Cycles rx_rows(const elf::Image& image, const Goals& goals, Report& report);
void dialogue_speed_rows(const elf::Image& image, const Goals& goals, int runs, Report& report);

// A library routine called by name on the board after Terminal_setup.
struct RoutineFigure {
    std::string name, input;
    sim::Cycles to_return = 0;            // virtual time, line waits included
    std::uint64_t instructions = 0;       // what the core executed
    std::size_t sent = 0;                 // bytes out
    sim::Cycles to_last_byte = 0;         // until the last of them has left the wire
};
std::vector<RoutineFigure> routine_figures(const elf::Image& image);
// The routines table, and the note on what its cycles mean.
void print_routines(const std::vector<RoutineFigure>& routines, sim::Cycles frame, Report& report);

}  // namespace bench
