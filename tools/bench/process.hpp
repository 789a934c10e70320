// A program started as a person starts it, and timed from its start to its
// exit: its standard input from a string, its standard output kept, its
// standard error discarded.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Finished {
    double seconds = 0;
    int status = -1;     // the exit status; -1 when a signal ended it
    std::string output;  // what it wrote on its standard output
    long peak_kb = 0;    // the most memory it held (its largest resident set)
};

// argv[0] without a slash is looked up on PATH.  Throws Unmeasurable when the
// program cannot be started.
Finished run_program(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace bench
