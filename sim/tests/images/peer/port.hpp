// What the architecture checks need of a board: a console and a way to end.
// Each board has its own port file; the checks are the same code on both.
#pragma once

#include <cstdint>

namespace port {
void setup();
void put(const char* s);
void put_hex(std::uint32_t value);  // eight digits, 0-9 A-F
void put_line();                    // CR LF
[[noreturn]] void finish();
}  // namespace port
