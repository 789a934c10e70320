// The demo's whole dialogue against a scripted terminal.  main() never
// returns, so it runs on a thread of its own, left spinning at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../terminal.h"
#include "param_name.hpp"
#include "scripted_port.hpp"

extern "C" std::int32_t n;
int demo_main();  // main.cpp, renamed for the host build

namespace {

const std::string kPrompt1 = "Enter a number: ";
const std::string kPrompt2 = "Before calling function: n = ";
const std::string kPrompt3 = "After  calling function: n = ";
const std::string kPrompt4 = "   Within function: n = ";

std::string Transcript(const std::string& echo, const std::string& before, const std::string& after) {
    return kPrompt1 + echo + "\r\n" + kPrompt2 + before + "\r\n" + kPrompt4 + after + "\r\n" + kPrompt3 + after +
           "\r\n\r\n";
}

struct Dialogue {
    std::string typed;
    std::string expected;
    std::string left;  // typed after the dialogue: never read
};

void PrintTo(const Dialogue& d, std::ostream* os) { *os << ::testing::PrintToString(d.typed); }

class DemoTest : public ::testing::TestWithParam<Dialogue> {};

TEST_P(DemoTest, Transcript) {
    const Dialogue& d = GetParam();
    n = 0x5A5A5A5A;  // whatever RAM held must never show
    port::Script(d.typed);
    std::thread([] {
        try {
            demo_main();
        } catch (const port::InputExhausted&) {
        }
    }).detach();
    port::WaitForSent(d.expected.size(), 5000);
    // Give a faulty dialogue the chance to send more than it should.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(port::Sent(), d.expected);
    EXPECT_EQ(port::Unread(), d.left);
    EXPECT_EQ(port::SetupCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DemoTest,
    ::testing::Values(Dialogue{"42\r", Transcript("42", "42", "47"), ""},
                      Dialogue{"\r", Transcript("", "0", "5"), ""},
                      Dialogue{"-5\r", Transcript("-5", "-5", "0"), ""},
                      Dialogue{"-12\r", Transcript("-12", "-12", "-7"), ""},
                      Dialogue{"2147483647\r", Transcript("2147483647", "2147483647", "-2147483644"), ""},
                      Dialogue{"2147483648\r", Transcript("2147483648", "214748364", "214748369"), ""},
                      Dialogue{"4294967300\r", Transcript("4294967300", "429496730", "429496735"), ""},
                      // CR LF terminal: the LF, and anything after, is never read.
                      Dialogue{"42\r\n", Transcript("42", "42", "47"), "\n"},
                      Dialogue{"7\rmore\r", Transcript("7", "7", "12"), "more\r"}),
    [](const auto& info) { return param_name::from_bytes(info.param.typed); });

}  // namespace
