// Timed terminal input for the simulator: a small line-oriented script.
//
//   send "42\r"     queue bytes (C escapes: \r \n \t \0 \\ \" \xHH)
//   delay 19000     the next send comes this many cycles after the previous one
//   wait            the next send comes when the firmware waits for input
//   burst on|off    bytes all at once instead of at the terminal's pace
//   # a comment, on a line of its own or after a command; a # inside quotes is text
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/board/types.hpp"

namespace sim {

// The most a script or an --input file may hold: what a terminal sends in
// about 24 minutes at 115 200 baud.  A file with no end (a device) is
// refused once it passes this, instead of filling the memory.
inline constexpr std::size_t kMaxTypedInput = std::size_t{16} << 20;

// Throws std::runtime_error "line N: what is wrong" for a malformed script.
std::vector<InputChunk> parse_script(const std::string& text);
// The same, "PATH: line N: ...", or "PATH: no such file" and the like (a
// file of more than kMaxTypedInput bytes among them).
std::vector<InputChunk> parse_script_file(const std::string& path);

}  // namespace sim
