// Timed terminal input for the simulator: a small line-oriented script.
//
//   send "42\r"     queue bytes (C escapes: \r \n \t \0 \\ \" \xHH)
//   delay 19000     the next send comes this many cycles after the previous one
//   wait            the next send comes when the firmware waits for input
//   burst on|off    bytes all at once instead of at the terminal's pace
//   # comment
#pragma once

#include <string>
#include <vector>

#include "board.hpp"

namespace sim {

// Throws std::runtime_error naming the line of a malformed script.
std::vector<InputChunk> parse_script(const std::string& text);
std::vector<InputChunk> parse_script_file(const std::string& path);

}  // namespace sim
