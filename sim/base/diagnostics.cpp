#include "sim/base/diagnostics.hpp"

#include <cstdio>

namespace sim {

std::string hex(std::uint32_t value, unsigned digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", static_cast<int>(digits), value);
    return buf;
}

}  // namespace sim
