// A terminal at a rate other than USART0's, in both directions: the bytes
// and framing errors must be what sampling the waveform at the receiver's
// own rate gives.  What that is comes from a reference sampler below,
// written from the documented arithmetic alone: the transmitter's bit
// boundaries, the receiver's start-edge search and its sample points.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/tests/usart_wiring.hpp"
#include "sim/chip/usart.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t CMD = 0x00C, CLKDIV = 0x014, RXDATA = 0x01C, TXDATA = 0x034, IF = 0x040, IFC = 0x048,
                        ROUTEPEN = 0x074;
constexpr std::uint32_t TXBL = 0x02, RXDATAV = 0x04, FERR = 0x200;

// The port: CLKDIV 2376 at 16x oversampling, one oversampling tick is
// 1 + 2376/256 = 10.28125 cycles and a bit 164.5 cycles: 115 501.5 bit/s.
constexpr double kPortBaud = 19e6 / (16 * 10.28125);

struct Byte {
    std::uint8_t value;
    bool framing_error;
    bool operator==(const Byte&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Byte& b) {
    return os << std::hex << "0x" << unsigned{b.value} << std::dec << (b.framing_error ? " FERR" : "");
}

// ---- the reference ------------------------------------------------------------

// A back-to-back stream of 8N1 frames from cycle 0: bit n of the stream
// (10 per frame) begins at start(n).
struct Stream {
    std::string bytes;
    std::function<Cycles(std::uint64_t)> start;

    bool bit(std::uint64_t n) const {
        const std::uint64_t frame = n / 10, j = n % 10;
        if (frame >= bytes.size() || j == 9) return true;  // stop bit, then idle
        if (j == 0) return false;
        return ((static_cast<unsigned char>(bytes[frame]) >> (j - 1)) & 1u) != 0;
    }
    bool level(Cycles t) const {
        std::uint64_t n = 0;
        while (start(n + 1) <= t) ++n;
        return bit(n);
    }
    // The first cycle at or after `from` at which the line goes from high to
    // low; before the stream it idles high.
    std::optional<Cycles> falling_edge(Cycles from) const {
        for (std::uint64_t n = 0; n <= 10 * bytes.size(); ++n) {
            const bool before = n == 0 || bit(n - 1);
            if (start(n) >= from && !bit(n) && before) return start(n);
        }
        return std::nullopt;
    }
};

// A receiver finds a falling edge while idle, samples each bit at its sample
// points (majority of those given), drops a frame whose start bit is high,
// and is idle again after its stop bit's last sample.
std::vector<Byte> Receive(const Stream& line, const std::function<std::vector<Cycles>(unsigned)>& points) {
    std::vector<Byte> got;
    Cycles idle_from = 0;
    while (const auto edge = line.falling_edge(idle_from)) {
        Cycles last = 0;
        auto bit = [&](unsigned j) {
            unsigned high = 0;
            const auto at = points(j);
            for (Cycles o : at) high += line.level(*edge + o) ? 1u : 0u;
            last = *edge + at.back();
            return 2 * high > at.size();
        };
        if (bit(0)) {
            idle_from = last + 1;
            continue;
        }
        unsigned value = 0;
        for (unsigned j = 1; j <= 8; ++j) value |= (bit(j) ? 1u : 0u) << (j - 1);
        const bool stop = bit(9);
        got.push_back({static_cast<std::uint8_t>(value), !stop});
        idle_from = last + 1;
    }
    return got;
}

// USART0 at 16x: ticks 8, 9 and 10 of each bit, tick k at floor(k * 2632 / 256).
std::vector<Cycles> UsartPoints(unsigned j) {
    std::vector<Cycles> p;
    for (unsigned pos : {8u, 9u, 10u}) p.push_back((16 * Cycles{j} + pos) * 2632 / 256);
    return p;
}

// A terminal at bit time T: once, in the middle, rounded to the cycle.
std::function<std::vector<Cycles>(unsigned)> TerminalPoints(long double t) {
    return [t](unsigned j) { return std::vector<Cycles>{static_cast<Cycles>(std::llround((j + 0.5L) * t))}; };
}

// ---- the model ------------------------------------------------------------------

struct Port {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    std::vector<Byte> at_terminal;

    explicit Port(double terminal_baud) {
        cmu.write(0x0B0, 4, 0x08, 0);  // GPIO clock
        cmu.write(0x0C0, 4, 0x10, 0);  // USART0 clock
        gpio.write(0x004, 4, 0x14, 0);  // PA0 push-pull, PA1 input
        wire.terminal.set_baud(terminal_baud);
        usart.write(CLKDIV, 4, 2376, 0);
        usart.write(ROUTEPEN, 4, 0x3, 0);
        usart.write(CMD, 4, 0x5, 0);  // RXEN, TXEN
        wire.terminal.on_receive(
            [this](std::uint8_t b, Cycles, bool ferr) { at_terminal.push_back({b, ferr}); });
    }

    // Every byte as it arrives, with FERR as it stood for that byte.
    std::vector<Byte> receive_all() {
        std::vector<Byte> got;
        while (const auto t = usart.next_event()) {
            usart.advance(*t);
            if ((usart.read(IF, 4, *t) & RXDATAV) == 0) continue;
            const auto value = static_cast<std::uint8_t>(usart.read(RXDATA, 1, *t));
            got.push_back({value, (usart.read(IF, 4, *t) & FERR) != 0});
            usart.write(IFC, 4, FERR, *t);
        }
        return got;
    }

    // Keeps the transmit buffer fed, so the frames go out back to back.
    void send_all(const std::string& bytes) {
        std::size_t next = 0;
        Cycles now = 0;
        for (;;) {
            while (next < bytes.size() && (usart.read(IF, 4, now) & TXBL) != 0)
                usart.write(TXDATA, 1, static_cast<unsigned char>(bytes[next++]), now);
            const auto t = usart.next_event();
            if (!t) break;
            now = *t;
            usart.advance(now);
        }
    }
};

const std::string kBytes = std::string("U\x00\xFFhello\r\n\x80\x01\x7E", 13);

struct RateCase {
    int percent;  // the terminal's rate against the port's
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.percent << " %"; }

class RateOffset : public ::testing::TestWithParam<RateCase> {
  protected:
    double terminal_baud() const { return kPortBaud * (1 + GetParam().percent / 100.0); }
    long double terminal_bit() const { return 19e6L / terminal_baud(); }
};

TEST_P(RateOffset, TerminalToUsartAsSamplingPredicts) {
    Port p(terminal_baud());
    for (char c : kBytes) send(p.wire.terminal, p.usart, static_cast<std::uint8_t>(c), 0);
    const long double t = terminal_bit();
    // The terminal's bit boundaries, rounded from the stream's start.
    const Stream sent{kBytes, [t](std::uint64_t n) { return static_cast<Cycles>(std::llround(n * t)); }};
    const std::vector<Byte> want = Receive(sent, UsartPoints);
    EXPECT_EQ(p.receive_all(), want);
    if (std::abs(GetParam().percent) <= 3) {
        std::vector<Byte> clean;
        for (char c : kBytes) clean.push_back({static_cast<std::uint8_t>(c), false});
        EXPECT_EQ(want, clean) << "within tolerance the reference itself must pass every byte";
    }
}

TEST_P(RateOffset, UsartToTerminalAsSamplingPredicts) {
    Port p(terminal_baud());
    p.send_all(kBytes);
    // USART0's bit boundaries: 164.5 cycles a bit, the fraction dropped.
    const Stream sent{kBytes, [](std::uint64_t n) { return n * 16 * 2632 / 256; }};
    const std::vector<Byte> want = Receive(sent, TerminalPoints(terminal_bit()));
    EXPECT_EQ(p.at_terminal, want);
    if (std::abs(GetParam().percent) <= 3) {
        std::vector<Byte> clean;
        for (char c : kBytes) clean.push_back({static_cast<std::uint8_t>(c), false});
        EXPECT_EQ(want, clean) << "within tolerance the reference itself must pass every byte";
    }
}

INSTANTIATE_TEST_SUITE_P(Percent, RateOffset,
                         ::testing::Values(RateCase{0}, RateCase{1}, RateCase{-1}, RateCase{3}, RateCase{-3},
                                           RateCase{5}, RateCase{-5}, RateCase{10}, RateCase{-10}),
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                             const int p = i.param.percent;
                             return (p < 0 ? "minus" : "plus") + std::to_string(std::abs(p));
                         });

// Ten percent is past what any 8N1 receiver survives: the stop bit is
// sampled almost a whole bit away from its middle.  The reference must see
// that too, or it would pass a broken model by agreeing with it.
TEST(RateOffset, TenPercentOffGarblesInBothDirections) {
    for (double f : {0.9, 1.1}) {
        const long double t = 19e6L / (kPortBaud * f);
        const Stream from_terminal{kBytes, [t](std::uint64_t n) { return static_cast<Cycles>(std::llround(n * t)); }};
        const Stream from_usart{kBytes, [](std::uint64_t n) { return n * 16 * 2632 / 256; }};
        for (const auto& got : {Receive(from_terminal, UsartPoints), Receive(from_usart, TerminalPoints(t))}) {
            bool garbled = got.size() != kBytes.size();
            for (std::size_t i = 0; i < got.size() && i < kBytes.size(); ++i)
                garbled = garbled || got[i].framing_error || got[i].value != static_cast<unsigned char>(kBytes[i]);
            EXPECT_TRUE(garbled) << "factor " << f;
        }
    }
}

}  // namespace
}  // namespace sim::test
