// A handler of one's own takes its interrupt's place in the vector table:
// GPIO_ODD_Handler here replaces the weak alias, and TIMER0, left to the
// template, still ends in Default_Handler.  Both are pended by hand.
#include "cortex_m4.hpp"
#include "firmware/terminal/terminal.h"

namespace {
constexpr unsigned kGpioOdd = 18, kTimer0 = 11;
volatile unsigned calls;
}  // namespace

extern "C" void GPIO_ODD_Handler() {
    calls = calls + 1;
    WriteString("GPIO_ODD_Handler called");
    NewLine();
}

int main() {
    Terminal_setup();
    cm4::nvic_word(cm4::kNvicIser, kGpioOdd).write(cm4::nvic_bit(kGpioOdd));
    cm4::nvic_word(cm4::kNvicIser, kTimer0).write(cm4::nvic_bit(kTimer0));
    cm4::nvic_word(cm4::kNvicIspr, kGpioOdd).write(cm4::nvic_bit(kGpioOdd));
    cm4::barrier();
    WriteString(calls == 1 ? "back in main" : "the handler did not run");
    NewLine();
    cm4::nvic_word(cm4::kNvicIspr, kTimer0).write(cm4::nvic_bit(kTimer0));
    cm4::barrier();
    WriteString("TIMER0 returned, but it has no handler");
    NewLine();
    for (;;) {
    }
}
