// ReadInt on any byte string: value, echo and line end, bytes taken, and
// whether it returned or is still waiting, all as the reference has them.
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
    std::int32_t value = 0;
    bool finished = true;
    try {
        value = ReadInt();
    } catch (const port::InputExhausted&) {
        finished = false;
    }

    const reference::ReadIntResult expected = reference::ReadInt(input);
    fuzz::Check check("ReadInt", input);
    check.Finished(expected.finished, finished);
    check.Equal("bytes consumed", expected.consumed, port::Consumed());
    check.Equal("bytes sent", expected.sent, port::Sent());
    if (expected.finished && finished) check.Equal("value", expected.value, value);
    return 0;
}
