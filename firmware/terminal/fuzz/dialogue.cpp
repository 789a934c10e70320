// The demo's whole dialogue, main() of firmware/main.cpp built as demo_main,
// on any byte string the terminal might send.
//
// main() never returns: after the last line it spins for good and reads
// nothing more.  That spin is where the port stops the run, by throwing from
// WriteChar as the fifth line end (the blank line) goes out.  A dialogue that
// sends the wrong lines, or reads past the line end of the number, shows up
// as a difference in what was sent or how much was read; one that spins
// early, with fewer lines sent, runs into libFuzzer's -timeout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../terminal.h"
#include "check.hpp"
#include "port.hpp"
#include "reference.hpp"

extern "C" std::int32_t n;
int demo_main();

namespace {
constexpr int kLineEnds = 5;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Whatever RAM held at reset must never show in the transcript.
    n = 0x5A5A5A5A;
    port::Start(input, kLineEnds);
    bool finished = false;
    bool returned = false;
    try {
        demo_main();
        returned = true;
    } catch (const port::Stopped&) {
        finished = true;
    } catch (const port::InputExhausted&) {
    }

    const reference::DialogueResult expected = reference::Dialogue(input);
    fuzz::Check check("the dialogue", input);
    if (returned) check.Differ("main", "never returns", "returned");
    check.Finished(expected.finished, finished);
    check.Equal("bytes consumed", expected.consumed, port::Consumed());
    check.Equal("bytes sent", expected.sent, port::Sent());
    check.Equal("Terminal_setup calls", 1, port::SetupCalls());
    return 0;
}
