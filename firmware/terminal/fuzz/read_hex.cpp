// ReadHex on any byte string, against the reference.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../terminal.h"
#include "check.hpp"
#include "port.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    port::Start(input);
    std::uint32_t value = 0;
    bool finished = true;
    try {
        value = ReadHex();
    } catch (const port::InputExhausted&) {
        finished = false;
    }

    const reference::ReadHexResult expected = reference::ReadHex(input);
    fuzz::Check check("ReadHex", input);
    check.Finished(expected.finished, finished);
    check.Equal("bytes consumed", expected.consumed, port::Consumed());
    check.Equal("bytes sent", expected.sent, port::Sent());
    if (expected.finished && finished) check.Equal("value", expected.value, value);
    return 0;
}
