// How the parts of the simulated board say what a person should know about,
// and the one form their messages give numbers in.
#pragma once

#include <cstdint>
#include <string>

#include "sim/base/time.hpp"

namespace sim {

// Where the models send what a person should know about.  The board collects
// the messages; tests read them.
class Diagnostics {
  public:
    virtual ~Diagnostics() = default;
    virtual void warn(Cycles when, const std::string& block, const std::string& message) = 0;
};

// "0x41" for hex(0x41, 2), "0x400E4000" for hex(0x400E4000): the form every
// message of the models uses for register values and bytes.
std::string hex(std::uint32_t value, unsigned digits = 1);

}  // namespace sim
