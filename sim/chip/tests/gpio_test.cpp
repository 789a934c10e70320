#include <gtest/gtest.h>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t PA_MODEL = 0x004, HFBUSCLKEN0 = 0x0B0;

struct GpioTest : ::testing::Test {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    void clock(bool on) { cmu.write(HFBUSCLKEN0, 4, on ? 0x08 : 0, 0); }
};

TEST_F(GpioTest, FourBitsOfModePerPin) {
    clock(true);
    gpio.write(PA_MODEL, 4, 0x87654321, 0);
    for (unsigned pin = 0; pin < 8; ++pin) EXPECT_EQ(gpio.mode(pin), pin + 1) << "pin " << pin;
    EXPECT_THROW((void)gpio.mode(8), std::out_of_range);
}

struct ModeCase {
    unsigned mode;
    bool push_pull, input;
    const char* text;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, ClassifiedAndDescribed) {
    const ModeCase& c = GetParam();
    Recorder diag;
    Cmu cmu(diag);
    Gpio gpio(diag, cmu);
    cmu.write(HFBUSCLKEN0, 4, 0x08, 0);
    // Pin 1, so that a pin-0-only decoding would not pass.
    gpio.write(PA_MODEL, 4, c.mode << 4, 0);
    EXPECT_EQ(gpio.is_push_pull(1), c.push_pull);
    EXPECT_EQ(gpio.is_input(1), c.input);
    EXPECT_EQ(gpio.describe(1), c.text);
    EXPECT_EQ(gpio.describe(0), "disabled (mode 0)");
}

INSTANTIATE_TEST_SUITE_P(AllModes, Modes,
                         ::testing::Values(ModeCase{0, false, false, "disabled (mode 0)"},
                                           ModeCase{1, false, true, "input (mode 1)"},
                                           ModeCase{2, false, true, "input with pull (mode 2)"},
                                           ModeCase{3, false, true, "input with pull and filter (mode 3)"},
                                           ModeCase{4, true, false, "push-pull (mode 4)"},
                                           ModeCase{5, true, false, "push-pull alternate (mode 5)"},
                                           ModeCase{6, false, false, "open-drain wired-or (mode 6)"},
                                           ModeCase{8, false, false, "open-drain wired-and (mode 8)"},
                                           ModeCase{15, false, false,
                                                    "open-drain wired-and alternate with pull-up and filter "
                                                    "(mode 15)"}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             return "mode" + std::to_string(i.param.mode);
                         });

TEST_F(GpioTest, WithoutItsClockTheBlockIgnoresTheBusButKeepsThePins) {
    clock(true);
    gpio.write(PA_MODEL, 4, 0x14, 0);
    clock(false);
    EXPECT_EQ(gpio.read(PA_MODEL, 4, 10), 0u);
    gpio.write(PA_MODEL, 4, 0x00, 20);
    EXPECT_TRUE(diag.has("read of PA_MODEL while the clock is off (CMU HFBUSCLKEN0 bit 3 is clear): reads as 0"))
        << diag.dump();
    EXPECT_TRUE(gpio.is_push_pull(0));
    EXPECT_TRUE(gpio.is_input(1));
    clock(true);
    EXPECT_EQ(gpio.read(PA_MODEL, 4, 30), 0x14u);
    gpio.write(PA_MODEL, 4, 0x41, 40);
    EXPECT_EQ(gpio.read(PA_MODEL, 4, 50), 0x41u);
}

TEST_F(GpioTest, ClockOffIsReportedAgainAfterItWasOnInBetween) {
    (void)gpio.read(PA_MODEL, 4, 0);
    (void)gpio.read(PA_MODEL, 4, 1);
    EXPECT_EQ(diag.count("while the clock is off"), 1u) << diag.dump();
    clock(true);
    (void)gpio.read(PA_MODEL, 4, 2);
    clock(false);
    gpio.write(PA_MODEL, 4, 4, 3);
    EXPECT_EQ(diag.count("while the clock is off"), 2u) << diag.dump();
    EXPECT_TRUE(diag.has("write of PA_MODEL while the clock is off (CMU HFBUSCLKEN0 bit 3 is clear): dropped"));
    EXPECT_EQ(gpio.mode(0), 0u);
}

}  // namespace
}  // namespace sim::test
