// The simulator's speed where a person feels it.  Each speed image runs as
// make run runs it (the efr32sim process), on bare Unicorn in this process
// (no hook, no time: the ceiling), and on QEMU's mps2-an386 with its
// instruction counting (qemu-system-arm -icount shift=0, a process), in turn
// within one run, so that a change in the machine's load falls on all
// three; the ratios are the figures.  Then the piped dialogue as a process,
// start to exit.
#pragma once

#include <string>

#include "report.hpp"

namespace bench {

// Where the speed images are: compute-{efr32,mps2}.elf and
// workload-{efr32,mps2}.elf, and the same with -short.
struct SpeedImages {
    std::string dir;
    bool short_ones = false;  // the -short images: the rows, not the figures
};

// Each timing `runs` times, the median kept.
void speed_rows(const SpeedImages& images, const std::string& efr32sim, int runs, Report& report);
void process_rows(const std::string& efr32sim, const std::string& demo_elf, int runs, Report& report);

}  // namespace bench
