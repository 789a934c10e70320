#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/tests/usart_wiring.hpp"
#include "sim/chip/usart.hpp"

namespace sim::test {
namespace {

// USART0 registers and bits, written out from the chip's documentation.
constexpr std::uint32_t CTRL = 0x000, FRAME = 0x004, CMD = 0x00C, STATUS = 0x010, CLKDIV = 0x014, RXDATA = 0x01C,
                        TXDATA = 0x034, IF = 0x040, IFS = 0x044, IFC = 0x048, IEN = 0x04C, ROUTEPEN = 0x074;
constexpr std::uint32_t RXEN = 1, RXDIS = 2, TXEN = 4, TXDIS = 8;
constexpr std::uint32_t TXC = 0x01, TXBL = 0x02, RXDATAV = 0x04, RXFULL = 0x08, RXOF = 0x10, RXUF = 0x20, TXOF = 0x40,
                        PERR = 0x100, FERR = 0x200;
constexpr std::uint32_t CMU_HFBUSCLKEN0 = 0x0B0, CMU_HFPERCLKEN0 = 0x0C0, GPIO_PA_MODEL = 0x004;

// CLKDIV 2376 at 19 MHz: 10 * 16 * (1 + 2376/256) = 1645 cycles a frame.
constexpr Cycles kFrame = 1645;
// 115 200 bit/s: 10 * 19e6 / 115200 = 1649.3 cycles.
constexpr Cycles kTerminalFrame = 1649;
// The terminal reads a frame of USART0's at its stop bit's middle:
// 9.5 * 164.93 = 1566.8 cycles after the start edge.
constexpr Cycles kTerminalReads = 1567;
// USART0 has a terminal frame once it has sampled the stop bit at 16x ticks
// 144+8..10 of 10.28125 cycles each: the last at 1583.3 cycles.
constexpr Cycles kUsartReads = 1583;
// Back-to-back terminal frames start round(k * 1649.31) after the first.
constexpr Cycles kTerminalStart[] = {0, 1649, 3299, 4948, 6597};

struct Sent {
    std::uint8_t byte;
    Cycles when;
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{0x" << std::hex << unsigned{s.byte} << std::dec << " @" << s.when << "}";
}

// The way the firmware sets the port up: clocks on, PA0 push-pull, PA1
// input, both directions routed and enabled at 115 200 bit/s.
struct UsartTest : ::testing::Test {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Terminal& terminal = wire.terminal;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    std::vector<Sent> sent;

    UsartTest() {
        usart.on_transmit([this](std::uint8_t b, Cycles when) { sent.push_back({b, when}); });
        cmu.write(CMU_HFBUSCLKEN0, 4, 0x08, 0);
        cmu.write(CMU_HFPERCLKEN0, 4, 0x10, 0);
        gpio.write(GPIO_PA_MODEL, 4, 0x14, 0);
        usart.write(CLKDIV, 4, 2376, 0);
        usart.write(ROUTEPEN, 4, 0x3, 0);
        usart.write(CMD, 4, RXEN | TXEN, 0);
        diag.clear();
    }

    void put(std::uint8_t b, Cycles at) { usart.write(TXDATA, 1, b, at); }
    std::uint32_t flags(Cycles at) { return usart.read(IF, 4, at); }
    std::uint32_t get(Cycles at) { return usart.read(RXDATA, 1, at); }
    void pin_modes(std::uint32_t model) { gpio.write(GPIO_PA_MODEL, 4, model, 0); }
};

// ---- rates --------------------------------------------------------------------

struct RateCase {
    std::uint32_t clkdiv;
    unsigned ovs_field;  // CTRL.OVS: 0 16x, 1 8x, 2 6x, 3 4x
    double baud;
    Cycles frame;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << "CLKDIV " << c.clkdiv << ", OVS " << c.ovs_field; }

class Rates : public UsartTest, public ::testing::WithParamInterface<RateCase> {};

// baud = 19 MHz / (oversampling * (1 + DIV/256)), DIV being CLKDIV bits
// 22..3 in place; a frame is 10 such bit times, the fraction of a cycle
// dropped.
TEST_P(Rates, BaudAndFrameTimeFollowClkdivAndOvs) {
    const RateCase& c = GetParam();
    usart.write(CTRL, 4, c.ovs_field << 5, 0);
    usart.write(CLKDIV, 4, c.clkdiv, 0);
    EXPECT_NEAR(usart.baud(), c.baud, 0.01);
    EXPECT_EQ(usart.frame_cycles(), c.frame);
    EXPECT_EQ(diag.has("outside DIV"), (c.clkdiv & 7) != 0) << diag.dump();
}

INSTANTIATE_TEST_SUITE_P(Clkdiv, Rates,
                         ::testing::Values(RateCase{2376, 0, 115'501.52, 1645},     // the firmware's
                                           RateCase{0, 0, 1'187'500.0, 160},        // no division
                                           RateCase{7, 0, 1'187'500.0, 160},        // bits 2..0 do not count
                                           RateCase{8, 0, 1'151'515.15, 165},       // 1/32 of the smallest step
                                           RateCase{4752, 0, 60'702.88, 3130},      // 57.6 kbit/s gone wrong
                                           RateCase{2376, 1, 231'003.04, 822},      // 822.5
                                           RateCase{8, 2, 3'070'707.07, 61},        // 61.875
                                           RateCase{2376, 3, 462'006.08, 411}),     // 411.25
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                             return "clkdiv" + std::to_string(i.param.clkdiv) + "_ovs" +
                                    std::to_string(i.param.ovs_field);
                         });

TEST_F(UsartTest, ClkdivKeepsOnlyDivAndAutobauden) {
    usart.write(CLKDIV, 4, 0x80000000u | 2376 | 5, 0);
    EXPECT_EQ(usart.read(CLKDIV, 4, 0), 0x80000000u | 2376);
    EXPECT_NEAR(usart.baud(), 115'501.52, 0.01);
    EXPECT_TRUE(diag.has("AUTOBAUDEN) is not modelled")) << diag.dump();
    EXPECT_TRUE(diag.has("CLKDIV bits 0x5 are outside DIV")) << diag.dump();
}

TEST_F(UsartTest, BaudReportOfTheFirmwaresSetting) {
    EXPECT_EQ(usart.baud_report(),
              "USART0 runs at 115 502 bit/s (CLKDIV 2376 at 19 MHz), the terminal at 115 200: off by +0.26 %");
    EXPECT_FALSE(usart.baud_mismatch());
}

TEST_F(UsartTest, TerminalFrameTime) {
    EXPECT_EQ(terminal.frame_cycles(), kTerminalFrame);
    terminal.set_baud(9600);
    EXPECT_EQ(terminal.frame_cycles(), 19'792u);  // 19 791.7
    EXPECT_THROW(terminal.set_baud(0), std::invalid_argument);
}

struct MismatchCase {
    std::uint32_t clkdiv;
    double terminal;
    const char* report;  // nullptr: within 2 %, not reported
};

void PrintTo(const MismatchCase& c, std::ostream* os) {
    *os << "CLKDIV " << c.clkdiv << ", terminal " << c.terminal;
}

class Mismatch : public UsartTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(Mismatch, ReportedPastTwoPercent) {
    const MismatchCase& c = GetParam();
    usart.write(CMD, 4, RXDIS | TXDIS, 0);
    terminal.set_baud(c.terminal);
    usart.write(CLKDIV, 4, c.clkdiv, 0);
    EXPECT_TRUE(diag.messages.empty()) << "checked while disabled:\n" << diag.dump();
    usart.write(CMD, 4, TXEN, 10);
    if (c.report == nullptr) {
        EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    } else {
        ASSERT_EQ(diag.messages.size(), 1u) << diag.dump();
        EXPECT_EQ(diag.messages[0].text, c.report);
        EXPECT_EQ(diag.messages[0].when, 10u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Mismatch,
    ::testing::Values(
        MismatchCase{2376, 115200, nullptr},
        MismatchCase{2336, 115200, nullptr},  // +1.81 %
        MismatchCase{2432, 115200, nullptr},  // -1.83 %
        MismatchCase{2328, 115200,
                     "USART0 runs at 117 647 bit/s (CLKDIV 2328 at 19 MHz), the terminal at 115 200: off by +2.12 %"},
        MismatchCase{2440, 115200,
                     "USART0 runs at 112 760 bit/s (CLKDIV 2440 at 19 MHz), the terminal at 115 200: off by -2.12 %"},
        MismatchCase{4752, 115200,
                     "USART0 runs at 60 703 bit/s (CLKDIV 4752 at 19 MHz), the terminal at 115 200: off by -47.31 %"},
        MismatchCase{2376, 9600,
                     "USART0 runs at 115 502 bit/s (CLKDIV 2376 at 19 MHz), the terminal at 9 600: off by +1103.14 %"}),
    [](const ::testing::TestParamInfo<MismatchCase>& i) {
        return "clkdiv" + std::to_string(i.param.clkdiv) + "_terminal" + std::to_string(std::lround(i.param.terminal));
    });

TEST_F(UsartTest, MismatchCheckedOnEnableAndClkdivOncePerSetting) {
    usart.write(CLKDIV, 4, 4752, 100);
    EXPECT_EQ(diag.count("CLKDIV 4752"), 1u) << diag.dump();
    usart.write(CMD, 4, TXEN, 200);  // already reported for this setting
    usart.write(CLKDIV, 4, 4752, 300);
    EXPECT_EQ(diag.count("off by"), 1u) << diag.dump();
    usart.write(CLKDIV, 4, 2376, 400);  // fine again
    usart.write(CLKDIV, 4, 4752, 500);
    EXPECT_EQ(diag.count("CLKDIV 4752"), 2u) << diag.dump();
    usart.write(CLKDIV, 4, 2440, 600);
    EXPECT_EQ(diag.count("CLKDIV 2440"), 1u) << diag.dump();
}

// ---- transmitter ----------------------------------------------------------------

struct TxStep {
    Cycles at;
    bool txbl;
    bool txc;
    std::size_t sent;  // bytes at the terminal by then
};

void expect_timeline(UsartTest& t, const std::vector<TxStep>& steps) {
    for (const TxStep& s : steps) {
        const std::uint32_t f = t.flags(s.at);
        EXPECT_EQ((f & TXBL) != 0, s.txbl) << "TXBL at cycle " << s.at;
        EXPECT_EQ((f & TXC) != 0, s.txc) << "TXC at cycle " << s.at;
        EXPECT_EQ(t.sent.size(), s.sent) << "bytes sent by cycle " << s.at;
    }
}

TEST_F(UsartTest, OneByteGoesStraightIntoTheShiftRegister) {
    put('A', 100);
    // The terminal has the byte at 100 + 1567, before the stop bit ends, but
    // nothing the firmware can see changes then.
    EXPECT_EQ(usart.next_event(), 100 + kFrame);
    expect_timeline(*this, {{100, true, false, 0}, {100 + kFrame - 1, true, false, 0}, {100 + kFrame, true, true, 1}});
    EXPECT_EQ(sent, (std::vector<Sent>{{'A', 100 + kFrame}}));
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

// TXC says that everything has gone out: the next byte written takes it back
// at once, and it rises again only when that byte is out too.
TEST_F(UsartTest, TxcFallsWithTheNextTxdataWrite) {
    put('A', 100);
    ASSERT_NE(flags(100 + kFrame) & TXC, 0u);
    put('B', 5000);
    expect_timeline(*this, {{5000, true, false, 1}, {5000 + kFrame - 1, true, false, 1}, {5000 + kFrame, true, true, 2}});
}

TEST_F(UsartTest, TwoBytesClearTxblUntilTheSecondMovesOn) {
    put('A', 100);
    put('B', 100);
    expect_timeline(*this,
                    {{100, false, false, 0}, {100 + kFrame - 1, false, false, 0}, {100 + kFrame, true, false, 1}});
}

TEST_F(UsartTest, ThreeBytesBackToBack) {
    put('A', 100);
    put('B', 100);
    put('C', 100);
    expect_timeline(*this, {{100, false, false, 0},
                            {100 + kFrame, false, false, 1},  // B in the shift register, C still waiting
                            {100 + 2 * kFrame - 1, false, false, 1},
                            {100 + 2 * kFrame, true, false, 2},
                            {100 + 3 * kFrame - 1, true, false, 2},
                            {100 + 3 * kFrame, true, true, 3}});
    EXPECT_EQ(sent, (std::vector<Sent>{{'A', 100 + kFrame}, {'B', 100 + 2 * kFrame}, {'C', 100 + 3 * kFrame}}));
    // The third write came with TXBL clear: fine this time, but a habit that loses bytes.
    EXPECT_EQ(diag.count("TXDATA written while TXBL was clear: byte 0x43"), 1u) << diag.dump();
    EXPECT_EQ(diag.messages.size(), 1u) << diag.dump();
}

TEST_F(UsartTest, AByteWrittenLaterStartsWhenWritten) {
    put('A', 100);
    put('B', 5000);  // the line has been idle since 1745
    usart.advance(100'000);
    EXPECT_EQ(sent, (std::vector<Sent>{{'A', 100 + kFrame}, {'B', 5000 + kFrame}}));
}

TEST_F(UsartTest, FourthByteBackToBackIsLost) {
    for (std::uint8_t b : {'A', 'B', 'C', 'D'}) put(b, 100);
    EXPECT_EQ(flags(100) & TXOF, TXOF);
    EXPECT_EQ(usart.tx_overflows(), 1u);
    EXPECT_EQ(diag.count("TXDATA written while TXBL was clear and the buffer full: byte 0x44 lost"), 1u)
        << diag.dump();
    EXPECT_EQ(diag.count("TXDATA written while TXBL was clear: byte 0x43"), 1u) << diag.dump();
    usart.advance(100'000);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back(), (Sent{'C', 100 + 3 * kFrame}));
    EXPECT_EQ(flags(100'000) & TXOF, TXOF);  // sticky
}

TEST_F(UsartTest, WithTheTransmitterDisabledBytesWaitInTheBuffer) {
    usart.write(CMD, 4, TXDIS | RXDIS, 0);
    put('A', 100);
    put('B', 200);
    EXPECT_EQ(diag.count("transmitter is disabled"), 1u) << diag.dump();
    usart.advance(1'000'000);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(flags(1'000'000) & TXBL, 0u);
    EXPECT_FALSE(usart.next_event());
    const Outlook o = usart.outlook(IF);
    EXPECT_EQ(o.wake, Wake::Never);
    EXPECT_EQ(o.reason,
              "waiting for USART0 IF, but the transmit buffer holds 2 bytes and the transmitter is not enabled "
              "(CMD bit 2 TXEN), so TXBL stays clear; and the receiver is not enabled (CMD bit 0 RXEN)");
    usart.write(CMD, 4, TXEN, 2'000'000);
    usart.advance(3'000'000);
    EXPECT_EQ(sent, (std::vector<Sent>{{'A', 2'000'000 + kFrame}, {'B', 2'000'000 + 2 * kFrame}}));
}

TEST_F(UsartTest, TxdisLetsTheCurrentFrameFinishAndHoldsTheRest) {
    put('A', 100);
    put('B', 100);
    usart.write(CMD, 4, TXDIS, 500);
    usart.advance(100'000);
    EXPECT_EQ(sent, (std::vector<Sent>{{'A', 100 + kFrame}}));
    EXPECT_EQ(usart.tx_held(), 1u);
}

struct TxRouteCase {
    std::uint32_t routepen;
    unsigned pa0_mode;
    const char* loss;  // nullptr: the byte reaches the terminal
};

void PrintTo(const TxRouteCase& c, std::ostream* os) {
    *os << "ROUTEPEN " << c.routepen << ", PA0 mode " << c.pa0_mode;
}

class TxRouting : public UsartTest, public ::testing::WithParamInterface<TxRouteCase> {};

TEST_P(TxRouting, SentOnlyOverAPushPullPa0) {
    const TxRouteCase& c = GetParam();
    usart.write(ROUTEPEN, 4, c.routepen, 0);
    pin_modes(0x10 | c.pa0_mode);
    put('A', 100);
    put('B', 100);
    usart.advance(100'000);
    if (c.loss == nullptr) {
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_TRUE(diag.messages.empty()) << diag.dump();
        return;
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(usart.tx_not_sent(), 2u);
    ASSERT_EQ(diag.messages.size(), 1u) << diag.dump();  // once for the cause, not per byte
    EXPECT_EQ(diag.messages[0].text, c.loss);
    EXPECT_EQ(diag.messages[0].when, 100 + kFrame);
    // Once fixed, bytes go out again.
    usart.write(ROUTEPEN, 4, 0x3, 200'000);
    pin_modes(0x14);
    put('C', 200'000);
    usart.advance(300'000);
    EXPECT_EQ(sent, (std::vector<Sent>{{'C', 200'000 + kFrame}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TxRouting,
    ::testing::Values(TxRouteCase{0x3, 4, nullptr}, TxRouteCase{0x3, 5, nullptr},
                      TxRouteCase{0x2, 4, nullptr},  // RX not routed does not matter to TX
                      TxRouteCase{0x1, 4, "byte 0x41 not sent: TX is not routed to a pin (ROUTEPEN bit 1 clear)"},
                      TxRouteCase{0x0, 4, "byte 0x41 not sent: TX is not routed to a pin (ROUTEPEN bit 1 clear)"},
                      TxRouteCase{0x3, 0, "byte 0x41 not sent: PA0 is disabled (mode 0), not a push-pull output"},
                      TxRouteCase{0x3, 1, "byte 0x41 not sent: PA0 is input (mode 1), not a push-pull output"},
                      TxRouteCase{0x3, 8,
                                  "byte 0x41 not sent: PA0 is open-drain wired-and (mode 8), not a push-pull output"}),
    [](const ::testing::TestParamInfo<TxRouteCase>& i) {
        return "routepen" + std::to_string(i.param.routepen) + "_pa0mode" + std::to_string(i.param.pa0_mode);
    });

// ---- receiver -------------------------------------------------------------------

TEST_F(UsartTest, TerminalBytesArriveWhenTheirStopBitsAreSampled) {
    for (std::uint8_t b : {'x', 'y', 'z'}) send(terminal, usart, b, 1000);
    EXPECT_EQ(terminal.pending(), 3u);
    EXPECT_NE(terminal.pending(), 0u);
    const std::uint8_t bytes[] = {'x', 'y', 'z'};
    for (unsigned k = 0; k < 3; ++k) {
        const Cycles arrives = 1000 + kTerminalStart[k] + kUsartReads;
        EXPECT_EQ(usart.next_event(), arrives) << "frame " << k;
        EXPECT_EQ(flags(arrives - 1) & RXDATAV, 0u) << "frame " << k;
        EXPECT_EQ(flags(arrives) & RXDATAV, RXDATAV) << "frame " << k;
        EXPECT_EQ(terminal.pending(), 3u - k) << "its stop bit is not over yet";
        EXPECT_EQ(get(arrives), bytes[k]);
        EXPECT_EQ(flags(arrives) & RXDATAV, 0u);
    }
    // The last stop bit ends where a fourth frame would start; with nothing
    // else to come, that is the next event.
    EXPECT_EQ(usart.next_event(), 1000 + kTerminalStart[3]);
    usart.advance(1000 + kTerminalStart[3]);
    EXPECT_EQ(terminal.pending(), 0u);
    EXPECT_FALSE(usart.next_event());
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

TEST_F(UsartTest, TerminalWaitsForNotBeforeAndForTheModelsPresent) {
    send(terminal, usart, 'a', 1000);
    send(terminal, usart, 'b', 50'000);  // long after 'a' is done
    EXPECT_EQ(get(1000 + kTerminalFrame), 'a');
    EXPECT_EQ(usart.next_event(), 50'000 + kUsartReads);
    EXPECT_EQ(get(50'000 + kUsartReads), 'b');
    // Asked for a start in the past, the frame starts now.
    usart.advance(80'000);
    send(terminal, usart, 'c', 10);
    EXPECT_EQ(usart.next_event(), 80'000 + kUsartReads);
}

TEST_F(UsartTest, BurstModeDeliversWithoutPacing) {
    terminal.set_burst(true);
    for (std::uint8_t b : {'1', '2', '3'}) send(terminal, usart, b, 700);
    EXPECT_EQ(usart.next_event(), 700u);
    EXPECT_EQ(flags(699) & RXDATAV, 0u);
    EXPECT_EQ(flags(700) & RXDATAV, RXDATAV);
    EXPECT_EQ(usart.rx_held(), 3u);
    EXPECT_EQ(get(700), '1');
    EXPECT_EQ(get(700), '2');
    EXPECT_EQ(get(700), '3');
}

// RXOF: "set when data is incoming while the receive shift register is
// full; the data previously in the shift register is lost".  The buffer's
// two frames stay; the third, waiting in the shift register, gives way.
TEST_F(UsartTest, FourthFrameWithThreeHeldOverwritesTheShiftRegister) {
    terminal.set_burst(true);
    for (std::uint8_t b : {'1', '2', '3'}) send(terminal, usart, b, 100);
    usart.advance(100);
    EXPECT_EQ(flags(100) & RXOF, 0u);
    send(terminal, usart, '4', 200);
    EXPECT_EQ(flags(200) & (RXOF | RXDATAV), RXOF | RXDATAV);
    EXPECT_EQ(usart.rx_overflows(), 1u);
    ASSERT_EQ(usart.losses().size(), 1u);
    EXPECT_EQ(usart.losses()[0].byte, '3');
    EXPECT_EQ(usart.losses()[0].index, 2u);
    EXPECT_EQ(diag.count("byte 0x33 from the terminal lost: the receive buffer was full and byte 0x34 overwrote it"),
              1u)
        << diag.dump();
    EXPECT_EQ(diag.messages.size(), 1u) << diag.dump();
    EXPECT_EQ(get(300), '1');
    EXPECT_EQ(flags(300) & RXDATAV, RXDATAV);
    EXPECT_EQ(get(300), '2');
    EXPECT_EQ(get(300), '4');
    EXPECT_EQ(flags(300) & RXDATAV, 0u);
    EXPECT_EQ(flags(300) & RXOF, RXOF);  // until IFC clears it
    usart.write(IFC, 4, RXOF, 300);
    EXPECT_EQ(flags(300) & RXOF, 0u);
}

// A firmware that stops reading loses a byte a frame for as long as input
// goes on: the first losses are told one by one, then once that more are
// only counted, so a long file neither floods the terminal nor keeps a
// warning per byte.  The counters and the loss records keep every one.
TEST_F(UsartTest, ALongRunOfLostBytesIsToldAFewTimesAndCountedWhole) {
    terminal.set_burst(true);
    constexpr std::size_t kLost = 3 * Usart::kListedLosses;
    for (std::size_t i = 0; i < kLost + 3; ++i) send(terminal, usart, static_cast<std::uint8_t>('a' + i % 26), 100 + i);
    usart.advance(100 + kLost + 3);
    EXPECT_EQ(usart.rx_overflows(), kLost);
    EXPECT_EQ(usart.losses().size(), kLost);
    EXPECT_EQ(diag.count("from the terminal lost: the receive buffer was full"), Usart::kListedLosses) << diag.dump();
    EXPECT_EQ(diag.count("more bytes lost the same way (RXOF): counted, no longer told one by one"), 1u)
        << diag.dump();
    EXPECT_EQ(diag.messages.size(), Usart::kListedLosses + 1) << diag.dump();
}

TEST_F(UsartTest, PacedOverflowAfterThreeUnreadFrames) {
    for (std::uint8_t b : {'1', '2', '3', '4', '5'}) send(terminal, usart, b, 0);
    const Cycles fourth = kTerminalStart[3] + kUsartReads, fifth = kTerminalStart[4] + kUsartReads;
    usart.advance(fourth - 1);
    EXPECT_EQ(usart.rx_overflows(), 0u);
    usart.advance(fourth);
    EXPECT_EQ(usart.rx_overflows(), 1u);
    // A read makes room for the fifth.
    EXPECT_EQ(get(fourth + 10), '1');
    usart.advance(fifth);
    EXPECT_EQ(usart.rx_overflows(), 1u);
    EXPECT_EQ(get(fifth), '2');
    EXPECT_EQ(get(fifth), '4');
    EXPECT_EQ(get(fifth), '5');
}

TEST_F(UsartTest, ReadingAnEmptyReceiverUnderflows) {
    EXPECT_EQ(flags(10) & RXUF, 0u);
    EXPECT_EQ(usart.read(RXDATA, 4, 10), 0u);
    EXPECT_EQ(flags(10) & RXUF, RXUF);
    EXPECT_EQ(usart.rx_underflows(), 1u);
    EXPECT_TRUE(diag.has("RXDATA read while the receive buffer was empty")) << diag.dump();
}

enum class RxFault { None, Disabled, NotRouted, Pa1PushPull, Pa1Disabled, ClockOff };

struct RxRouteCase {
    RxFault fault;
    const char* reason;  // why the receiver cannot hear; nullptr: it can
};

void PrintTo(const RxRouteCase& c, std::ostream* os) { *os << "fault " << static_cast<int>(c.fault); }

class RxRouting : public UsartTest, public ::testing::WithParamInterface<RxRouteCase> {};

std::string rx_case_name(const ::testing::TestParamInfo<RxRouteCase>& i) {
    static const char* const names[] = {"Hears", "Disabled", "NotRouted", "Pa1PushPull", "Pa1Disabled", "ClockOff"};
    return names[static_cast<int>(i.param.fault)];
}

TEST_P(RxRouting, ReceivedOnlyWhenItCanHear) {
    const RxRouteCase& c = GetParam();
    switch (c.fault) {
        case RxFault::None: break;
        case RxFault::Disabled: usart.write(CMD, 4, RXDIS, 0); break;
        case RxFault::NotRouted: usart.write(ROUTEPEN, 4, 0x2, 0); break;
        case RxFault::Pa1PushPull: pin_modes(0x44); break;
        case RxFault::Pa1Disabled: pin_modes(0x04); break;
        case RxFault::ClockOff: cmu.write(CMU_HFPERCLKEN0, 4, 0, 0); break;
    }
    send(terminal, usart, 'k', 0);
    send(terminal, usart, 'l', 0);
    EXPECT_EQ(usart.outlook(IF).wake, c.fault == RxFault::ClockOff ? Wake::Never : Wake::Time);
    usart.advance(10 * kTerminalFrame);
    const Outlook o = usart.outlook(IF);
    if (c.reason == nullptr) {
        EXPECT_EQ(usart.rx_held(), 2u);
        EXPECT_EQ(o.wake, Wake::Input);
        EXPECT_EQ(o.reason, "waiting for a byte from the terminal");
        EXPECT_TRUE(diag.messages.empty()) << diag.dump();
        return;
    }
    EXPECT_EQ(usart.rx_held(), 0u);
    EXPECT_EQ(usart.rx_not_received(), 2u);
    ASSERT_EQ(diag.messages.size(), 1u) << diag.dump();
    EXPECT_EQ(diag.messages[0].text, std::string("byte 0x6B from the terminal not received: ") + c.reason);
    EXPECT_EQ(diag.messages[0].when, kTerminalFrame);
    EXPECT_EQ(o.wake, Wake::Never);
    EXPECT_EQ(o.reason, std::string("waiting for USART0 IF, but ") + c.reason);
    EXPECT_EQ(usart.outlook(RXDATA).reason, std::string("waiting for USART0 RXDATA, but ") + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RxRouting,
    ::testing::Values(RxRouteCase{RxFault::None, nullptr},
                      RxRouteCase{RxFault::Disabled, "the receiver is not enabled (CMD bit 0 RXEN)"},
                      RxRouteCase{RxFault::NotRouted, "RX is not routed to a pin (ROUTEPEN bit 0 clear)"},
                      RxRouteCase{RxFault::Pa1PushPull, "PA1 is push-pull (mode 4), not an input"},
                      RxRouteCase{RxFault::Pa1Disabled, "PA1 is disabled (mode 0), not an input"},
                      RxRouteCase{RxFault::ClockOff, "the USART0 clock is off (CMU HFPERCLKEN0 bit 4)"}),
    rx_case_name);

TEST_F(UsartTest, InputModesWithPullAndFilterHearToo) {
    for (std::uint32_t mode : {2u, 3u}) {
        pin_modes(0x04 | mode << 4);
        send(terminal, usart, 'q', 0);
    }
    usart.advance(10 * kTerminalFrame);
    EXPECT_EQ(usart.rx_held(), 2u);
}

// ---- clock, registers, time ------------------------------------------------------

TEST_F(UsartTest, WithoutItsClockReadsAreZeroAndWritesDropped) {
    cmu.write(CMU_HFPERCLKEN0, 4, 0, 100);
    EXPECT_EQ(usart.read(IF, 4, 100), 0u);  // TXBL would be set
    usart.write(CLKDIV, 4, 104, 110);
    put('A', 120);
    EXPECT_TRUE(diag.has("read of IF while the clock is off (CMU HFPERCLKEN0 bit 4 is clear): reads as 0"))
        << diag.dump();
    EXPECT_EQ(diag.count("while the clock is off"), 1u) << diag.dump();
    cmu.write(CMU_HFPERCLKEN0, 4, 0x10, 200);
    EXPECT_EQ(usart.read(CLKDIV, 4, 200), 2376u);
    EXPECT_EQ(usart.tx_held(), 0u);
    usart.write(CLKDIV, 4, 104, 210);
    EXPECT_EQ(usart.read(CLKDIV, 4, 220), 104u);
    EXPECT_EQ(flags(220), TXBL);
}

TEST_F(UsartTest, CommandAndDataRegisters) {
    EXPECT_EQ(usart.read(CMD, 4, 0), 0u);
    EXPECT_EQ(usart.read(TXDATA, 4, 0), 0u);
    usart.write(IEN, 4, 0x6, 0);
    EXPECT_EQ(usart.read(IEN, 4, 0), 0x6u);
    EXPECT_EQ(usart.read(ROUTEPEN, 4, 0), 0x3u);
    usart.write(IF, 4, 0xFF, 0);
    usart.write(RXDATA, 4, 0x41, 0);
    EXPECT_EQ(flags(0), TXBL);
    EXPECT_EQ(usart.rx_held(), 0u);
    EXPECT_EQ(diag.count("is read-only"), 2u) << diag.dump();
    // A word write to TXDATA sends its low byte.
    usart.write(TXDATA, 4, 0x1234, 0);
    usart.advance(kFrame);
    EXPECT_EQ(sent, (std::vector<Sent>{{0x34, kFrame}}));
}

TEST_F(UsartTest, EnableAndDisableTogetherDisables) {
    usart.write(CMD, 4, RXEN | RXDIS | TXEN | TXDIS, 0);
    EXPECT_FALSE(usart.rx_enabled());
    EXPECT_FALSE(usart.tx_enabled());
    EXPECT_TRUE(diag.has("RXEN and RXDIS at once")) << diag.dump();
    EXPECT_TRUE(diag.has("TXEN and TXDIS at once")) << diag.dump();
}

TEST_F(UsartTest, OutlookOfAnIdleWorkingPort) {
    EXPECT_EQ(usart.outlook(IF).wake, Wake::Input);
    EXPECT_EQ(usart.outlook(RXDATA).wake, Wake::Input);
    EXPECT_EQ(usart.outlook(STATUS).wake, Wake::Input);
    put('A', 10);
    EXPECT_EQ(usart.outlook(IF).wake, Wake::Time);
    EXPECT_EQ(usart.outlook(STATUS).wake, Wake::Time);  // a loop on STATUS.TXBL skips time as on IF
    // A frame going out does not change RXDATA.
    EXPECT_EQ(usart.outlook(RXDATA).wake, Wake::Input);
    send(terminal, usart, 'z', 10);
    EXPECT_EQ(usart.outlook(RXDATA).wake, Wake::Time);
    EXPECT_EQ(usart.outlook(CLKDIV).wake, Wake::Never);
}

// The events the firmware can see come one by one; the terminal's reading
// of PA0 and the end of its own frames happen on the way, at their times.
TEST_F(UsartTest, EventsAreHandledInTimeOrder) {
    std::vector<Sent> read;
    terminal.on_receive([&](std::uint8_t b, Cycles when, bool) { read.push_back({b, when}); });
    put('A', 0);                   // read by the terminal at 1567, done at 1645
    send(terminal, usart, 'r', 0);   // sampled by USART0 at 1583, over at 1649
    put('B', 0);                   // read at 1645 + 1567, done at 3290
    for (Cycles t : {kUsartReads, kFrame, 2 * kFrame}) {
        EXPECT_EQ(usart.next_event(), t);
        EXPECT_EQ(usart.rx_held(), t > kUsartReads ? 1u : 0u) << "before " << t;
        usart.advance(t);
    }
    EXPECT_FALSE(usart.next_event());
    EXPECT_EQ(terminal.pending(), 0u);
    EXPECT_EQ(read, (std::vector<Sent>{{'A', kTerminalReads}, {'B', kFrame + kTerminalReads}}));
}

TEST_F(UsartTest, OneLongAdvanceKeepsTheOrderOfEvents) {
    // What the terminal sees when a byte leaves must not include input that
    // reaches the port later, even when both fall in one advance().
    std::vector<std::size_t> held_when_sent;
    usart.on_transmit([&](std::uint8_t, Cycles) { held_when_sent.push_back(usart.rx_held()); });
    put('A', 0);                   // done at 1645
    put('B', 0);                   // done at 3290
    send(terminal, usart, 'r', 100); // arrives at 100 + 1583
    usart.advance(100'000);
    EXPECT_EQ(held_when_sent, (std::vector<std::size_t>{0, 1}));
}

TEST_F(UsartTest, ResetClearsThePortButNotTheLine) {
    put('A', 0);
    put('B', 0);
    (void)usart.read(RXDATA, 4, 0);
    send(terminal, usart, 't', 0);
    usart.reset();
    EXPECT_EQ(usart.peek_if(), TXBL);
    EXPECT_EQ(usart.read(STATUS, 4, 0), 0x2040u);  // TXIDLE and TXBL
    EXPECT_FALSE(usart.tx_enabled());
    EXPECT_EQ(usart.read(CLKDIV, 4, 0), 0u);
    EXPECT_EQ(terminal.pending(), 1u);
    EXPECT_EQ(usart.next_event(), kTerminalFrame);
    usart.advance(kTerminalFrame);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(usart.rx_not_received(), 1u);  // the reset receiver is off
}

// ---- the terminal's frames go on PA1 as they are looked at --------------------------

// A port set up as the fixture's, at a CLKDIV of its own.
struct Port {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Terminal& terminal = wire.terminal;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    explicit Port(std::uint32_t clkdiv) {
        cmu.write(CMU_HFBUSCLKEN0, 4, 0x08, 0);
        cmu.write(CMU_HFPERCLKEN0, 4, 0x10, 0);
        gpio.write(GPIO_PA_MODEL, 4, 0x14, 0);
        usart.write(CLKDIV, 4, clkdiv, 0);
        usart.write(ROUTEPEN, 4, 0x3, 0);
        usart.write(CMD, 4, RXEN | TXEN, 0);
    }
};

struct Heard {
    Cycles when;
    std::uint32_t flags, data;
    bool operator==(const Heard&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
    return os << "{@" << h.when << " IF 0x" << std::hex << h.flags << " 0x" << h.data << std::dec << "}";
}

// What the firmware's reads see: at each event, IF, and RXDATA while RXDATAV.
// `whole` puts every queued frame on PA1 straight after each send, as a
// terminal that sends all at once would.
std::vector<Heard> hear(std::uint32_t clkdiv, bool whole) {
    Port p(clkdiv);
    auto send = [&](const std::string& bytes, Cycles at) {
        test::send(p.terminal, p.usart, bytes, at);
        if (whole) p.wire.pa1.reach(~Cycles{0});
    };
    send("hello, the line: 0123456789 \x01\xFF\x55\xAA", 1000);
    p.terminal.set_burst(true);
    send("XYZ", 5000);  // behind the frames before it
    p.terminal.set_burst(false);
    p.terminal.set_baud(57'600);  // for what is sent from now on
    send("and after a gap", 400'000);
    std::vector<Heard> heard;
    for (int i = 0; i < 2000; ++i) {
        const auto t = p.usart.next_event();
        if (!t) break;
        const std::uint32_t f = p.usart.read(IF, 4, *t);
        heard.push_back({*t, f, (f & RXDATAV) != 0 ? p.usart.read(RXDATA, 4, *t) : 0u});
        p.usart.write(IFC, 4, f, *t);
    }
    heard.push_back({0, static_cast<std::uint32_t>(p.terminal.pending()),
                     static_cast<std::uint32_t>(p.usart.rx_framing_errors())});
    return heard;
}

// Three times slower than the terminal (each frame USART0 samples spans
// three of the terminal's), its rate, faster by 2 %, and twice as fast: the
// frames are the same, with the rate, mode and stream each had when sent.
class QueuedFrames : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(QueuedFrames, ReachUsart0AsIfAllWereOnTheLineAtOnce) {
    const std::vector<Heard> whole = hear(GetParam(), true), looked_at = hear(GetParam(), false);
    EXPECT_GT(whole.size(), 20u);
    EXPECT_EQ(looked_at, whole);
}

INSTANTIATE_TEST_SUITE_P(Rates, QueuedFrames, ::testing::Values(7640u, 2376u, 2320u, 1048u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                             return "clkdiv" + std::to_string(i.param);
                         });

// However much is queued, PA1 holds the frames around the present only.
TEST_F(UsartTest, AQueuedFileKeepsAFewFramesOnTheLine) {
    send(terminal, usart, std::string(100'000, 'q'), 0);
    std::size_t most = 0;
    for (Cycles t = 0; t < 300 * kTerminalFrame; t += 997) {
        usart.advance(t);
        (void)usart.read(RXDATA, 4, t);
        most = std::max(most, wire.pa1.save().edges.size());
    }
    EXPECT_GT(terminal.pending(), 99'000u);
    EXPECT_LE(most, 20u) << "edges on PA1 at once";
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// ---- registers closer to the chip ----------------------------------------------

// STATUS bits: RXENS 0, TXENS 1, TXC 5, TXBL 6, RXDATAV 7, RXFULL 8,
// TXIDLE 13, TXBUFCNT 17..16.
TEST_F(UsartTest, StatusFollowsThePort) {
    EXPECT_EQ(usart.read(STATUS, 4, 0), 0x2043u);  // both enabled, idle, TXBL
    put('A', 100);
    EXPECT_EQ(usart.read(STATUS, 4, 100), 0x0043u);  // sending, the buffer empty
    put('B', 100);
    EXPECT_EQ(usart.read(STATUS, 4, 100), 0x10003u);  // one frame in the buffer
    EXPECT_EQ(usart.read(STATUS, 1, 100), 0x03u);      // the firmware may read its low byte
    EXPECT_EQ(usart.read(STATUS, 4, 100 + 2 * kFrame), 0x2063u);  // all gone: TXC, TXBL, TXIDLE
    terminal.set_burst(true);
    send(terminal, usart, '1', 200'000);
    EXPECT_EQ(usart.read(STATUS, 4, 200'000) & 0x180u, 0x080u);  // RXDATAV
    send(terminal, usart, '2', 200'000);
    EXPECT_EQ(usart.read(STATUS, 4, 200'000) & 0x180u, 0x180u);  // and RXFULL: the buffer holds two
    EXPECT_EQ(flags(200'000) & RXFULL, RXFULL);
    (void)get(200'000);
    EXPECT_EQ(usart.read(STATUS, 4, 200'000) & 0x180u, 0x080u);  // STATUS.RXFULL follows the level...
    EXPECT_EQ(flags(200'000) & RXFULL, RXFULL);                  // ...IF.RXFULL stays until cleared
    usart.write(STATUS, 4, 0, 200'000);
    EXPECT_TRUE(diag.has("STATUS is read-only")) << diag.dump();
}

TEST_F(UsartTest, IfsSetsAndIfcClearsTheFlagsThatLatch) {
    usart.write(IFS, 4, TXC | PERR | FERR, 0);
    EXPECT_EQ(flags(0), TXC | TXBL | PERR | FERR);
    usart.write(IFC, 4, PERR | FERR, 0);
    EXPECT_EQ(flags(0), TXC | TXBL);
    EXPECT_EQ(usart.read(STATUS, 4, 0) & 0x20u, 0u) << "STATUS.TXC is not IF.TXC";
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    usart.write(IFS, 4, TXBL | RXDATAV, 0);
    usart.write(IFC, 4, TXBL, 0);
    EXPECT_EQ(flags(0), TXC | TXBL);
    EXPECT_TRUE(diag.has("IFS bits 0x6 cannot be set")) << diag.dump();
    EXPECT_EQ(usart.read(IFS, 4, 0), 0u);
    EXPECT_EQ(usart.read(IFC, 4, 0), 0u);
}

TEST_F(UsartTest, AnInterruptIsPendingWhenAnEnabledFlagIsSet) {
    usart.write(IEN, 4, RXDATAV | FERR, 0);
    EXPECT_FALSE(usart.interrupt_pending());
    usart.write(IFS, 4, PERR, 0);
    EXPECT_FALSE(usart.interrupt_pending()) << "PERR is not enabled";
    usart.write(IFS, 4, FERR, 0);
    EXPECT_TRUE(usart.interrupt_pending());
    usart.write(IFC, 4, FERR, 0);
    terminal.set_burst(true);
    send(terminal, usart, 'x', 10);
    usart.advance(10);
    EXPECT_TRUE(usart.interrupt_pending());
    (void)get(10);
    EXPECT_FALSE(usart.interrupt_pending());
}

// FRAME: DATABITS 3..0 (4 = 7 bits), PARITY 9..8 (2 = even), STOPBITS 13..12
// (3 = two).  0x35 is 1,0,1,0,1,1,0 from bit 0; four ones, so even parity
// sends 0.
TEST_F(UsartTest, FrameFormatGoesOnTheWire) {
    usart.write(FRAME, 4, 0x3204, 0);
    EXPECT_EQ(diag.count("USART0 sends and expects 7E2 frames, the terminal 8N1"), 1u) << diag.dump();
    // 22 half bits of 164.5 / 2 cycles: 1809.5.
    EXPECT_EQ(usart.frame_cycles(), 1809u);
    put(0x35, 1000);
    const bool levels[] = {false, true, false, true, false, true, true, false, false, true, true};
    for (unsigned j = 0; j < 11; ++j) {
        // The middle of bit j: j * 164.5 + 82 cycles after the start edge.
        EXPECT_EQ(wire.pa0.level_at(1000 + j * 329 / 2 + 82), levels[j]) << "bit " << j;
    }
    EXPECT_TRUE(wire.pa0.level_at(1000 + 1809)) << "idle after two stop bits";
    usart.advance(1000 + 1809);
    EXPECT_EQ(sent, (std::vector<Sent>{{0x35, 1000 + 1809}}));
}

// With odd parity the receiver takes the terminal's stop bit (high) for the
// parity bit and the idle line after it for the stop bit: 'A' has two ones,
// so its odd parity bit is 1 and passes; 'C' has three and needs a 0.
TEST_F(UsartTest, ParityIsCheckedOnReceive) {
    usart.write(FRAME, 4, 0x1305, 0);  // 8 data bits, odd parity, 1 stop bit
    send(terminal, usart, 'A', 1000);
    usart.advance(20'000);
    EXPECT_EQ(get(20'000), 'A');
    EXPECT_EQ(flags(20'000) & (PERR | FERR), 0u);
    send(terminal, usart, 'C', 30'000);
    usart.advance(50'000);
    EXPECT_EQ(get(50'000), 'C');
    EXPECT_EQ(flags(50'000) & (PERR | FERR), PERR);
}

struct SettingCase {
    std::uint32_t reg, value;
    const char* says;  // nullptr: modelled, nothing to say
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << hex(c.reg) << " = " << hex(c.value); }

class Settings : public UsartTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, ASettingTheModelLeavesOutIsNamed) {
    const SettingCase& c = GetParam();
    usart.write(c.reg, 4, c.value, 0);
    if (c.says == nullptr) {
        EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    } else {
        EXPECT_EQ(diag.count(c.says), 1u) << diag.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Settings,
    ::testing::Values(SettingCase{CTRL, 1u << 5,                  // 8x: modelled, and twice the rate
                                  "USART0 runs at 231 003 bit/s (CLKDIV 2376, 8x oversampling at 19 MHz), the "
                                  "terminal at 115 200: off by +100.52 %"},
                      SettingCase{CTRL, 1u << 12, nullptr},       // TXBIL
                      SettingCase{CTRL, 1u << 1, "CTRL LOOPBK (bit 1) not modelled"},
                      SettingCase{CTRL, 1u << 10 | 1u << 13, "CTRL MSBF (bit 10), RXINV (bit 13) not modelled"},
                      SettingCase{CTRL, 1u << 0, "CTRL SYNC (bit 0) not modelled"},
                      SettingCase{FRAME, 0x1006, "FRAME DATABITS 6 (9 data bits) is not modelled"},
                      SettingCase{FRAME, 0x1105, "FRAME PARITY 1 is reserved"},
                      SettingCase{0x078, 0x0101, "ROUTELOC0 0x101 is not modelled: only location 0"},
                      SettingCase{0x018, 0, "RXDATAX (+0x018) is not modelled"}),
    [](const ::testing::TestParamInfo<SettingCase>& i) { return "case" + std::to_string(i.index); });

// TXBIL: with it set TXBL means "the buffer is at most half full".
TEST_F(UsartTest, TxbilMakesTxblMeanHalfFull) {
    usart.write(CTRL, 4, 1u << 12, 0);
    put('A', 100);  // into the shift register
    put('B', 100);  // one in the buffer
    EXPECT_EQ(flags(100) & TXBL, TXBL);
    put('C', 100);
    EXPECT_EQ(flags(100) & TXBL, 0u);
}

}  // namespace
}  // namespace sim::test
