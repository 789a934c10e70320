// Timed terminal input for the simulator: a small line-oriented script.
//
//   send "42\r"     queue bytes (C escapes: \r \n \t \0 \\ \" \xHH)
//   delay 19000     the next send comes this many cycles after the previous one
//   wait            the next send comes when the firmware waits for input
//   burst on|off    bytes all at once instead of at the terminal's pace
//   # a comment, on a line of its own or after a command; a # inside quotes is text
#pragma once

#include <string>
#include <vector>

#include "sim/board.hpp"

namespace sim {

// Throws std::runtime_error "line N: what is wrong" for a malformed script.
std::vector<InputChunk> parse_script(const std::string& text);
// The same, "PATH: line N: ...", or "PATH: no such file" and the like.
std::vector<InputChunk> parse_script_file(const std::string& path);

}  // namespace sim
