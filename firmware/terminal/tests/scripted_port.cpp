#include "scripted_port.hpp"

#include <chrono>

#include "../terminal.h"

namespace port {
namespace {
std::mutex mutex;
std::condition_variable changed;
std::string input, output;
std::size_t position = 0;
bool dry = false;
int setups = 0;
}  // namespace

void Script(const std::string& bytes) {
    std::lock_guard lock(mutex);
    input = bytes;
    output.clear();
    position = 0;
    dry = false;
    setups = 0;
}

std::string Sent() {
    std::lock_guard lock(mutex);
    return output;
}

std::string Unread() {
    std::lock_guard lock(mutex);
    return input.substr(position);
}

int SetupCalls() {
    std::lock_guard lock(mutex);
    return setups;
}

std::size_t BytesRead() {
    std::lock_guard lock(mutex);
    return position;
}

std::string WaitForSent(std::size_t bytes, int timeout_ms) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return output.size() >= bytes || dry; });
    return output;
}

}  // namespace port

// The port needs no set-up here; the demo still calls it first.
extern "C" void Terminal_setup() {
    std::lock_guard lock(port::mutex);
    ++port::setups;
}

extern "C" void WriteChar(std::uint32_t ch) {
    std::lock_guard lock(port::mutex);
    port::output += static_cast<char>(ch & 0xFF);
    port::changed.notify_all();
}

extern "C" std::uint32_t ReadChar() {
    std::lock_guard lock(port::mutex);
    if (port::position == port::input.size()) {
        port::dry = true;
        port::changed.notify_all();
        throw port::InputExhausted();
    }
    const auto b = static_cast<std::uint8_t>(port::input[port::position++]);
    if (b != 0x0D && b != 0x0A) port::output += static_cast<char>(b);
    port::changed.notify_all();
    return b;
}
