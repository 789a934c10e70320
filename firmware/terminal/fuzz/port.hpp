// The device layer for the fuzz targets: ReadChar takes the fuzzer's bytes in
// order and echoes them as the real port does (every byte but CR and LF);
// WriteChar collects what is sent.  Neither ever blocks: running out of input
// throws instead, so a routine still waiting for a byte comes back here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace port {

// Thrown by ReadChar when the input has run out.
struct InputExhausted {};

// Thrown by WriteChar once the set number of line ends has been sent: the
// point past which the firmware sends and reads nothing more.
struct Stopped {};

// A new run over input; what was sent before is forgotten.  With stop_after
// above 0, the LF that completes that many CR LF line ends throws Stopped.
void Start(std::string_view input, int stop_after = 0);

const std::string& Sent();
std::size_t Consumed();
int SetupCalls();

}  // namespace port
