// Bytes as the gdb remote protocol writes them, and the page's timeline
// after it: two lower-case hex digits each.  Internal to sim/debug/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

inline std::string hex_bytes(const std::uint8_t* data, std::size_t length) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        s += kHexDigits[data[i] >> 4];
        s += kHexDigits[data[i] & 0xF];
    }
    return s;
}

}  // namespace sim
