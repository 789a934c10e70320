// Stands in for the device layer on the host: WriteChar and ReadChar over a
// scripted byte stream.  ReadChar echoes as the real port does (every byte but
// CR and LF), so the conversion routines see exactly what they see on the chip.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace port {

// Thrown by ReadChar when the script has no byte left: the routine under test
// wanted more input than it was given.
struct InputExhausted : std::runtime_error {
    InputExhausted() : std::runtime_error("read past the end of the scripted input") {}
};

// Starts a new script; what was sent so far is forgotten.
void Script(const std::string& input);
// Everything sent (by WriteChar and as echo) since the last Script().
std::string Sent();
// The scripted bytes not yet read.
std::string Unread();
// How often Terminal_setup was called since the last Script().
int SetupCalls();
// Number of bytes ReadChar has taken.
std::size_t BytesRead();

// Waits up to timeout_ms until at least `bytes` have been sent or the script
// ran dry; returns what was sent by then.  For code that runs on another thread.
std::string WaitForSent(std::size_t bytes, int timeout_ms);

}  // namespace port
