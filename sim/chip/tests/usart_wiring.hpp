// USART0's outside as the board wires it, for the tests of the models:
// the lines of PA0 (TX) and PA1 (RX), and a terminal at their far end.
#pragma once

#include <string>
#include <utility>

#include "sim/chip/usart.hpp"
#include "sim/wire/terminal.hpp"

namespace sim::test {

struct UsartWiring {
    Line pa0, pa1;
    Terminal terminal{pa1, pa0};
};

// Bytes from the terminal as the board sends them: no earlier than the
// model's present.
inline void send(Terminal& terminal, const Usart& usart, std::string bytes, Cycles not_before) {
    terminal.send(std::move(bytes), not_before, usart.present());
}
inline void send(Terminal& terminal, const Usart& usart, std::uint8_t byte, Cycles not_before) {
    send(terminal, usart, std::string(1, static_cast<char>(byte)), not_before);
}

}  // namespace sim::test
