// The simulator's speed where a person feels it: a compute-bound image on the
// board against bare Unicorn running the same image in the same process (a
// ratio, which a loaded machine leaves standing), and the piped dialogue as a
// whole process, start to exit.
#pragma once

#include <string>

#include "report.hpp"

namespace bench {

// Each timing `runs` times, the median kept.
void compute_rows(const std::string& compute_elf, int runs, Report& report);
void process_rows(const std::string& efr32sim, const std::string& demo_elf, int runs, Report& report);

}  // namespace bench
