// WriteDec, WriteInt and WriteHex on a 32-bit value from the first four
// input bytes (little-endian), against the reference.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../terminal.h"
#include "check.hpp"
#include "port.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size != 4) return -1;  // one value per input keeps the corpus meaningful
    const std::uint32_t value = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24;
    const auto as_int = static_cast<std::int32_t>(value);

    fuzz::Check check("WriteDec, WriteInt, WriteHex of " + std::to_string(value), {});
    port::Start({});
    WriteDec(value);
    check.Equal("WriteDec", reference::WriteDec(value), port::Sent());
    port::Start({});
    WriteInt(as_int);
    check.Equal("WriteInt", reference::WriteInt(as_int), port::Sent());
    port::Start({});
    WriteHex(value);
    check.Equal("WriteHex", reference::WriteHex(value), port::Sent());
    return 0;
}
