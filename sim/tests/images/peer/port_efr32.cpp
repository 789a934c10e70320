// The checks on the EFR32MG12P: USART0 through the terminal library; the end
// is a loop the simulator reports as halted.
#include "../../../../firmware/terminal/terminal.h"
#include "port.hpp"

namespace port {
void setup() { Terminal_setup(); }
void put(const char* s) { WriteString(s); }
void put_hex(std::uint32_t value) { WriteHex(value); }
void put_line() { NewLine(); }
void finish() {
    for (;;) {
    }
}
}  // namespace port
