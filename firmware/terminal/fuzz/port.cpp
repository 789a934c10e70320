#include "port.hpp"

#include <cstdint>

#include "../terminal.h"

namespace port {
namespace {
std::string_view input;
std::size_t consumed = 0;
std::string sent;
int line_ends = 0;
int stop_after = 0;
int setups = 0;
}  // namespace

void Start(std::string_view bytes, int stop) {
    input = bytes;
    consumed = 0;
    sent.clear();
    line_ends = 0;
    stop_after = stop;
    setups = 0;
}

const std::string& Sent() { return sent; }
std::size_t Consumed() { return consumed; }
int SetupCalls() { return setups; }

}  // namespace port

extern "C" void Terminal_setup() { ++port::setups; }

extern "C" void WriteChar(std::uint32_t ch) {
    port::sent += static_cast<char>(ch & 0xFF);
    // Echo never carries an LF, so counting the ones sent here counts line ends.
    if ((ch & 0xFF) == 0x0A && ++port::line_ends == port::stop_after) throw port::Stopped();
}

extern "C" std::uint32_t ReadChar() {
    if (port::consumed == port::input.size()) throw port::InputExhausted();
    const auto b = static_cast<unsigned char>(port::input[port::consumed++]);
    if (b != 0x0D && b != 0x0A) port::sent += static_cast<char>(b);
    return b;
}
