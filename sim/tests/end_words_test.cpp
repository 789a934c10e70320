// The words of a run's end from plain facts, as the board hands them over:
// each case the sentence a user reads (the page and the scripts match them
// too), byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/end_words.hpp"

namespace sim::test {
namespace {

constexpr const char* kAt = "0x00000326 (main+62)";

struct Said {
    std::optional<End> end;  // for the loops, which decide how the run ended
    std::string words;
};

struct WordsCase {
    const char* name;
    std::function<Said()> make;
    const char* says;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

Said looping(const end_words::Loop& f) {
    const Ending e = end_words::loop(f);
    return {e.end, e.message};
}

end_words::Loop in_handler(unsigned ipsr, const char* exception) {
    end_words::Loop f;
    f.at = kAt;
    f.ipsr = ipsr;
    f.exception = exception;
    return f;
}

end_words::Sleep asleep(bool wfe) {
    end_words::Sleep f;
    f.at = kAt;
    f.wfe = wfe;
    f.any_irq_enabled = true;
    return f;
}

class EndWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(EndWords, SayWhyTheRunCannotGoOn) {
    const WordsCase& c = GetParam();
    const Said said = c.make();
    EXPECT_EQ(said.words, c.says);
    if (said.end) {
        const bool halted = std::string(c.says).starts_with("halted");
        EXPECT_EQ(*said.end, halted ? End::Halted : End::Faulted) << said.words;
    }
}

const WordsCase kCases[] = {
    {"halted", [] { return looping(in_handler(0, "")); }, "halted in an endless loop at 0x00000326 (main+62)"},
    {"halted_in_an_interrupt_handler", [] { return looping(in_handler(15, "SysTick")); },
     "halted in an endless loop at 0x00000326 (main+62), in the handler of SysTick"},
    {"fault_handler_after_a_fault",
     [] {
         end_words::Loop f = in_handler(3, "HardFault");
         f.fault_active = true;
         f.last_fault = end_words::Loop::Fault{"bus fault", "0x00000400 (function+4)", "a write to 0x00000000"};
         f.fault_status = "HFSR.FORCED";
         return looping(f);
     },
     "in the HardFault handler at 0x00000326 (main+62) after a bus fault at 0x00000400 (function+4): "
     "a write to 0x00000000; HFSR.FORCED"},
    // An old fault, handled and left, is not why the handler runs now.
    {"default_handler_without_a_handler_of_its_own",
     [] {
         end_words::Loop f = in_handler(27, "IRQ 11 (TIMER0)");
         f.in_default_handler = true;
         f.last_fault = end_words::Loop::Fault{"bus fault", "0x00000400 (function+4)", "gone"};
         f.fault_status = "CFSR.PRECISERR";
         return looping(f);
     },
     "in Default_Handler at 0x00000326 (main+62) (IRQ 11 (TIMER0), an exception with no handler of its own)"},
    {"stuck_with_its_reasons_once_each",
     [] {
         const std::vector<Outlook> polled = {{Wake::Never, "USART0's clock is off in CMU_HFPERCLKEN0"},
                                              {Wake::Input, ""},
                                              {Wake::Never, "USART0's clock is off in CMU_HFPERCLKEN0"},
                                              {Wake::Never, "the transmitter is disabled"}};
         return Said{std::nullopt, end_words::stuck(kAt, polled)};
     },
     "stuck at 0x00000326 (main+62): USART0's clock is off in CMU_HFPERCLKEN0; the transmitter is disabled"},
    {"stuck_without_a_reason", [] { return Said{std::nullopt, end_words::stuck(kAt, {})}; },
     "stuck at 0x00000326 (main+62): polling a register that never changes"},
    {"waiting_for_input", [] { return Said{std::nullopt, end_words::waiting_for_input(kAt)}; },
     "waiting for input at 0x00000326 (main+62)"},
    {"waiting_for_input_that_has_ended", [] { return Said{std::nullopt, end_words::input_ended(kAt)}; },
     "waiting for input at 0x00000326 (main+62), and the input has ended"},
    {"asleep_with_a_pending_exception_held_back",
     [] {
         end_words::Sleep f = asleep(true);
         f.pending = "SysTick";
         f.execution_priority = -1;
         return Said{std::nullopt, end_words::sleep(f)};
     },
     "asleep, and nothing can wake it, at 0x00000326 (main+62) after a WFE: SysTick is pending but cannot preempt "
     "the execution priority -1 (BASEPRI, FAULTMASK or an active handler)"},
    {"asleep_with_no_interrupt_enabled",
     [] {
         end_words::Sleep f = asleep(false);
         f.any_irq_enabled = false;
         return Said{std::nullopt, end_words::sleep(f)};
     },
     "asleep, and nothing can wake it, at 0x00000326 (main+62) after a WFI: no interrupt is enabled in the NVIC, "
     "and SysTick is not counting with its interrupt on"},
    {"asleep_with_unraisable_interrupts",
     [] {
         end_words::Sleep f = asleep(false);
         f.unraisable = {{"IRQ 11 (TIMER0)", "TIMER0", false},
                         {"IRQ 10 (GPIO_EVEN)", "GPIO", true},
                         {"IRQ 50", "", false}};
         return Said{std::nullopt, end_words::sleep(f)};
     },
     "asleep, and nothing can wake it, at 0x00000326 (main+62) after a WFI: no enabled interrupt has anything left "
     "to raise it: IRQ 11 (TIMER0) is enabled, but TIMER0 is not modelled; IRQ 10 (GPIO_EVEN) is enabled, but the "
     "GPIO model raises no interrupt; IRQ 50 is enabled, but no block of the chip raises it"},
    // SysTick's counting is what the board could not foresee ending.
    {"asleep_with_every_enabled_interrupt_raisable",
     [] { return Said{std::nullopt, end_words::sleep(asleep(false))}; },
     "asleep, and nothing can wake it, at 0x00000326 (main+62) after a WFI: no enabled interrupt has anything left "
     "to raise it"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndWords, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::test
