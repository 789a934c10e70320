#include <gtest/gtest.h>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t LFXOCTRL = 0x038, OSCENCMD = 0x060, HFCLKSEL = 0x074, LFACLKSEL = 0x080, LFECLKSEL = 0x088, STATUS = 0x090,
                        HFBUSCLKEN0 = 0x0B0, HFPERCLKEN0 = 0x0C0;

struct CmuTest : ::testing::Test {
    Recorder diag;
    Cmu cmu{diag};
    std::uint32_t status(Cycles at) { return cmu.read(STATUS, 4, at); }
};

TEST_F(CmuTest, OnlyTheHfrcoRunsAfterReset) {
    EXPECT_EQ(status(0), 0x3u);
    EXPECT_EQ(status(10'000'000), 0x3u);
    cmu.write(OSCENCMD, 4, 0x100, 5);
    cmu.reset();
    EXPECT_EQ(status(0), 0x3u);
    EXPECT_FALSE(cmu.next_event());
}

// The LFXO is ready LFXOCTRL TIMEOUT crystal cycles after its enable: n
// cycles of 32768 Hz are n * 19e6 / 32768 core cycles, rounded up to a whole
// cycle (the ready flag cannot rise before the timeout is over).
struct TimeoutCase {
    std::uint32_t timeout;  // LFXOCTRL bits 26:24
    Cycles delay;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "TIMEOUT " << c.timeout; }

class LfxoTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(LfxoTimeout, ReadyAtTheTimeoutAfterTheEnable) {
    Recorder diag;
    Cmu cmu(diag);
    const Cycles t0 = 1234;
    cmu.write(LFXOCTRL, 4, (Cmu::kLfxoctrlReset & ~(7u << 24)) | (GetParam().timeout << 24), 0);
    cmu.write(OSCENCMD, 4, 1u << 8, t0);
    EXPECT_EQ(cmu.next_event(), t0 + GetParam().delay);
    // Enabled (bit 8) at once, ready (bit 9) only at the end of the start-up.
    EXPECT_EQ(cmu.read(STATUS, 4, t0), 0x103u);
    EXPECT_EQ(cmu.read(STATUS, 4, t0 + GetParam().delay - 1), 0x103u);
    EXPECT_EQ(cmu.outlook(STATUS).wake, Wake::Time);
    EXPECT_EQ(cmu.read(STATUS, 4, t0 + GetParam().delay), 0x303u);
    EXPECT_TRUE(cmu.oscillator_ready(Oscillator::Lfxo));
    EXPECT_FALSE(cmu.next_event());
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

INSTANTIATE_TEST_SUITE_P(Timeouts, LfxoTimeout,
                         ::testing::Values(TimeoutCase{0, 1'160},         // 2 cycles: 1159.7
                                           TimeoutCase{1, 148'438},       // 256: 148437.5
                                           TimeoutCase{2, 593'750},       // 1024
                                           TimeoutCase{5, 4'750'000},     // 8192
                                           TimeoutCase{7, 19'000'000}),   // 32768: one second
                         [](const ::testing::TestParamInfo<TimeoutCase>& i) {
                             return "timeout_" + std::to_string(i.param.timeout);
                         });

TEST(LfxoTimeoutAtReset, IsTheLongestOneSecond) {
    Recorder diag;
    Cmu cmu(diag);
    EXPECT_EQ(cmu.read(LFXOCTRL, 4, 0), 0x07009000u);
    EXPECT_EQ(cmu.startup(Oscillator::Lfxo), 19'000'000u);
    cmu.write(OSCENCMD, 4, 1u << 8, 0);
    EXPECT_EQ(cmu.next_event(), 19'000'000u);
    // A reset brings the timeout back.
    cmu.write(LFXOCTRL, 4, 0, 0);
    cmu.reset();
    EXPECT_EQ(cmu.startup(Oscillator::Lfxo), 19'000'000u);
}

struct OscCase {
    Oscillator osc;
    unsigned pair;  // OSCENCMD / STATUS bit pair
};

void PrintTo(const OscCase& c, std::ostream* os) { *os << "pair " << c.pair; }

class EachOscillator : public ::testing::TestWithParam<OscCase> {};

std::string osc_case_name(const ::testing::TestParamInfo<OscCase>& i) {
    static const char* const names[] = {"HFRCO", "HFXO", "AUXHFRCO", "LFRCO", "LFXO"};
    return names[i.param.pair];
}

TEST_P(EachOscillator, EnableStartsDisableClears) {
    const OscCase& c = GetParam();
    Recorder diag;
    Cmu cmu(diag);
    const std::uint32_t ens = 1u << (2 * c.pair), rdy = 1u << (2 * c.pair + 1);
    const Cycles delay = cmu.startup(c.osc);
    cmu.write(OSCENCMD, 4, ens, 100);
    EXPECT_EQ(cmu.read(STATUS, 4, 100), 0x3u | ens);
    EXPECT_TRUE(cmu.oscillator_enabled(c.osc));
    EXPECT_FALSE(cmu.oscillator_ready(c.osc));
    EXPECT_EQ(cmu.read(STATUS, 4, 100 + delay), 0x3u | ens | rdy);
    // Another enable of a running oscillator does not restart it.
    cmu.write(OSCENCMD, 4, ens, 200'000);
    EXPECT_EQ(cmu.read(STATUS, 4, 200'000), 0x3u | ens | rdy);
    cmu.write(OSCENCMD, 4, rdy, 300'000);  // the disable bit sits where STATUS has the ready bit
    EXPECT_EQ(cmu.read(STATUS, 4, 300'000), 0x3u);
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

INSTANTIATE_TEST_SUITE_P(Oscillators, EachOscillator,
                         ::testing::Values(OscCase{Oscillator::Hfxo, 1}, OscCase{Oscillator::Auxhfrco, 2},
                                           OscCase{Oscillator::Lfrco, 3}, OscCase{Oscillator::Lfxo, 4}),
                         osc_case_name);

TEST_F(CmuTest, DisableDuringStartUpCancelsIt) {
    cmu.write(OSCENCMD, 4, 1u << 8, 0);
    cmu.write(OSCENCMD, 4, 1u << 9, 5'000);
    EXPECT_EQ(status(5'000), 0x3u);
    EXPECT_FALSE(cmu.next_event());
    EXPECT_EQ(status(100'000), 0x3u);
    // A new enable starts the full second again.
    cmu.write(OSCENCMD, 4, 1u << 8, 100'000);
    EXPECT_EQ(cmu.next_event(), 19'100'000u);
}

TEST_F(CmuTest, EnableAndDisableTogetherIsReportedAndDisables) {
    cmu.write(OSCENCMD, 4, 1u << 8, 0);
    cmu.write(OSCENCMD, 4, (1u << 8) | (1u << 9), 10);
    EXPECT_EQ(status(50'000), 0x3u);
    EXPECT_TRUE(diag.has("enables and disables the LFXO at once")) << diag.dump();
}

TEST_F(CmuTest, TheHfrcoKeepsRunningWhenTheFirmwareDisablesIt) {
    cmu.write(OSCENCMD, 4, 1u << 1, 10);
    EXPECT_EQ(status(10), 0x3u);
    EXPECT_TRUE(diag.has("disables the HFRCO, which drives HFCLK")) << diag.dump();
}

TEST_F(CmuTest, StatusIsReadOnlyAndCommandsReadZero) {
    cmu.write(STATUS, 4, 0xFFFFFFFF, 0);
    EXPECT_EQ(status(0), 0x3u);
    EXPECT_TRUE(diag.has("STATUS is read-only")) << diag.dump();
    cmu.write(OSCENCMD, 4, 1u << 6, 0);
    EXPECT_EQ(cmu.read(OSCENCMD, 4, 0), 0u);
    cmu.write(HFCLKSEL, 4, 1, 0);
    EXPECT_EQ(cmu.read(HFCLKSEL, 4, 0), 0u);
}

TEST_F(CmuTest, OnlyTheHfrcoCanBeSelectedAsHfclk) {
    cmu.write(HFCLKSEL, 4, 1, 0);
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    cmu.write(HFCLKSEL, 4, 2, 0);
    EXPECT_TRUE(diag.has("HFCLKSEL 0x2 is not modelled")) << diag.dump();
    EXPECT_TRUE(diag.has("clocks stay at the 19 MHz HFRCO"));
    EXPECT_EQ(cmu.hfper_hz(), 19e6);
}

TEST_F(CmuTest, ClockSelectAndEnableRegistersAreStorage) {
    const std::uint32_t offsets[] = {LFACLKSEL, LFECLKSEL, HFBUSCLKEN0, HFPERCLKEN0};
    for (std::uint32_t off : offsets) cmu.write(off, 4, 0xA5A50000 | off, 0);
    for (std::uint32_t off : offsets) EXPECT_EQ(cmu.read(off, 4, 0), 0xA5A50000 | off);
}

TEST_F(CmuTest, PeripheralClocksFollowTheirOwnBits) {
    EXPECT_FALSE(cmu.usart0_clock());
    EXPECT_FALSE(cmu.gpio_clock());
    // Neighbouring bits, and each bit in the other register, do nothing.
    cmu.write(HFPERCLKEN0, 4, ~0x10u, 0);
    cmu.write(HFBUSCLKEN0, 4, ~0x08u, 0);
    EXPECT_FALSE(cmu.usart0_clock());
    EXPECT_FALSE(cmu.gpio_clock());
    cmu.write(HFPERCLKEN0, 4, 0x10, 0);
    EXPECT_TRUE(cmu.usart0_clock());
    EXPECT_FALSE(cmu.gpio_clock());
    cmu.write(HFBUSCLKEN0, 4, 0x08, 0);
    EXPECT_TRUE(cmu.gpio_clock());
}

TEST_F(CmuTest, StuckWaitNamesTheLfxoFirst) {
    (void)status(1'000'000);
    const Outlook o = cmu.outlook(STATUS);
    EXPECT_EQ(o.wake, Wake::Never);
    EXPECT_EQ(o.reason.rfind("waiting for CMU STATUS bit 9 (LFXORDY), but the LFXO was never enabled (OSCENCMD bit 8)",
                             0),
              0u)
        << o.reason;
    EXPECT_NE(o.reason.find("bit 7 (LFRCORDY)"), std::string::npos) << o.reason;
    EXPECT_NE(o.reason.find("bit 3 (HFXORDY)"), std::string::npos) << o.reason;
    EXPECT_EQ(o.reason.find("(HFRCORDY)"), std::string::npos) << o.reason;  // it is ready
}

TEST_F(CmuTest, StuckWaitAfterADisableSaysSo) {
    cmu.write(OSCENCMD, 4, 1u << 8, 0);
    (void)status(19'000'000);
    cmu.write(OSCENCMD, 4, 1u << 9, 20'000'000);
    const Outlook o = cmu.outlook(STATUS);
    EXPECT_EQ(o.wake, Wake::Never);
    EXPECT_NE(o.reason.find("bit 9 (LFXORDY), but the LFXO was disabled at cycle 20000000 (OSCENCMD bit 9)"),
              std::string::npos)
        << o.reason;
}

TEST_F(CmuTest, NoStuckReasonNamesAReadyOscillator) {
    cmu.write(OSCENCMD, 4, 0x154, 0);  // every enable bit but the HFRCO's, which runs already
    EXPECT_EQ(cmu.outlook(STATUS).wake, Wake::Time);
    EXPECT_EQ(status(19'000'000), 0x3FFu);
    const Outlook o = cmu.outlook(STATUS);
    EXPECT_EQ(o.wake, Wake::Never);
    EXPECT_EQ(o.reason.find("RDY"), std::string::npos) << o.reason;
}

}  // namespace
}  // namespace sim::test
