// Call by reference, made visible: the number typed at the terminal is kept in
// n, and function() changes n through its location; the caller then shows the
// change.
#include <cstdint>

#include "terminal/terminal.h"

extern "C" {

// No initial value on purpose: the RAM section is never cleared or copied, and
// main stores into n before anything reads it.
[[gnu::section("RAM")]] std::int32_t n;

extern const char prompt1[] = "Enter a number: ";
extern const char prompt2[] = "Before calling function: n = ";
extern const char prompt3[] = "After  calling function: n = ";
extern const char prompt4[] = "   Within function: n = ";

// noipa: the call must stay a real call through the reference, so that main
// has to fetch n from memory afterwards.
[[gnu::noipa]] void function(std::int32_t& value) {
    const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 5u);
    value = sum;
    WriteString(prompt4);
    WriteInt(sum);
    NewLine();
}

}  // extern "C"

// Entered by a branch from Reset_Handler, never by a call, and never left.
int main() {
    Terminal_setup();
    WriteString(prompt1);
    n = ReadInt();
    WriteString(prompt2);
    WriteInt(n);
    NewLine();
    function(n);
    WriteString(prompt3);
    WriteInt(n);
    NewLine();
    NewLine();
    // The port is never read again; only a reset starts the dialogue anew.
    for (;;) {
        __asm__ volatile("");
    }
}
