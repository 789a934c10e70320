// Input as large as the simulator takes it, on the demo: an --input file of
// the most a file may hold, and a long script, each timed as a process from
// its start to its exit, with the most memory it held.
#pragma once

#include <string>

#include "report.hpp"

namespace bench {

// `short_ones`: a small file and script, for a check of the rows.
void input_rows(const std::string& efr32sim, const std::string& demo_elf, bool short_ones, Report& report);

}  // namespace bench
