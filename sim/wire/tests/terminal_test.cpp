// The terminal at its own level: the pace of what it sends, its rate, burst
// mode, and how it reads the line it listens on.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/wire/terminal.hpp"

namespace sim::test {
namespace {

// At 115 200 bit/s a bit is 19e6 / 115200 = 164.93 cycles, a frame 1649.3.
constexpr Cycles kFrame = 1649;

struct Wired {
    Line out, in;  // what the terminal drives, and what it reads
    Terminal terminal{out, in};
};

// Every frame the terminal sends, once its frames are all over.
std::vector<Terminal::Sent> drain(Terminal& t) {
    std::vector<Terminal::Sent> done;
    while (t.next_event()) t.handle_next([&](const Terminal::Sent& s) { done.push_back(s); });
    return done;
}

TEST(Terminal, BackToBackFramesKeepOneStreamOfBitTimes) {
    Wired w;
    w.terminal.send("abcd", 1000, 0);
    EXPECT_EQ(w.terminal.pending(), 4u);
    const auto done = drain(w.terminal);
    ASSERT_EQ(done.size(), 4u);
    for (unsigned k = 0; k < 4; ++k) {
        // round(k * 1649.31): the fraction does not add up over the stream.
        const auto start = static_cast<Cycles>(std::llround(k * 10 * 19e6 / 115200));
        EXPECT_EQ(done[k].start, 1000 + start) << "frame " << k;
        EXPECT_EQ(done[k].byte, static_cast<std::uint8_t>("abcd"[k]));
        EXPECT_EQ(done[k].index, k);
        EXPECT_FALSE(done[k].burst);
    }
    EXPECT_EQ(done[3].end, 1000 + static_cast<Cycles>(std::llround(4 * 10 * 19e6 / 115200)));
    EXPECT_EQ(w.terminal.pending(), 0u);
    EXPECT_EQ(w.terminal.sent_count(), 4u);
    // The bytes are on the line: 'a' (0x61) starts low, its bit 0 is 1.
    EXPECT_FALSE(w.out.level_at(1000));
    EXPECT_TRUE(w.out.level_at(1000 + 165 + 80));
}

// A frame starts at the latest of not_before, the end of the frame before
// and the present the sender gives.
TEST(Terminal, AFrameWaitsForNotBeforeThePresentAndTheFrameBefore) {
    Wired w;
    w.terminal.send("a", 1000, 0);
    w.terminal.send("b", 500, 0);      // behind 'a'
    w.terminal.send("c", 0, 90'000);   // in the past: now
    const auto done = drain(w.terminal);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].start, 1000u);
    EXPECT_EQ(done[1].start, 1000 + kFrame);
    EXPECT_EQ(done[2].start, 90'000u);
}

TEST(Terminal, ItsRateSetsTheFrameAndIsKeptByWhatWasSent) {
    Wired w;
    EXPECT_EQ(w.terminal.frame_cycles(), kFrame);
    w.terminal.send("x", 0, 0);
    w.terminal.set_baud(9600);
    EXPECT_EQ(w.terminal.frame_cycles(), 19'792u);  // 19 791.7
    w.terminal.send("y", 0, 0);
    const auto done = drain(w.terminal);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].end - done[0].start, kFrame) << "sent before the change";
    EXPECT_EQ(done[1].end - done[1].start, 19'792u);
    EXPECT_THROW(w.terminal.set_baud(0), std::invalid_argument);
    EXPECT_THROW(w.terminal.set_baud(-1), std::invalid_argument);
    EXPECT_THROW(w.terminal.set_baud(NAN), std::invalid_argument);
}

// In burst mode the bytes go straight to the receiver at their start time:
// nothing on the line.
TEST(Terminal, BurstModePutsNothingOnTheLine) {
    Wired w;
    w.terminal.set_burst(true);
    w.terminal.send("12", 700, 0);
    const auto done = drain(w.terminal);
    ASSERT_EQ(done.size(), 2u);
    for (const auto& s : done) {
        EXPECT_TRUE(s.burst);
        EXPECT_EQ(s.start, 700u);
        EXPECT_EQ(s.end, 700u);
    }
    EXPECT_EQ(w.out.version(), 0u) << "no edge";
}

// What a receiver that keeps its next event worked out must hear of.
TEST(Terminal, ChangesMoveWithWhatTheLineCannotShow) {
    Wired w;
    std::uint64_t seen = w.terminal.changes();
    auto moved = [&] {
        const bool m = w.terminal.changes() != seen;
        seen = w.terminal.changes();
        return m;
    };
    w.terminal.send("a", 0, 0);
    EXPECT_TRUE(moved()) << "send";
    w.terminal.set_burst(true);
    EXPECT_TRUE(moved()) << "burst";
    w.terminal.set_baud(57'600);
    EXPECT_TRUE(moved()) << "baud";
    w.terminal.restore(w.terminal.save());
    EXPECT_TRUE(moved()) << "restore";
    EXPECT_FALSE(moved());
}

struct ReadCase {
    const char* name;
    double sender_baud;
    bool framing_error;
};

class Reading : public ::testing::TestWithParam<ReadCase> {};

// The terminal reads its input line as a UART: one sample in the middle of
// each bit by its own clock, the byte when the stop bit is sampled.  A
// sender at a quarter of its rate shows as a framing error.
TEST_P(Reading, TheTerminalSamplesItsInputByItsOwnClock) {
    const ReadCase& c = GetParam();
    Wired w;
    std::vector<std::tuple<std::uint8_t, Cycles, bool>> read;
    w.terminal.on_receive([&](std::uint8_t b, Cycles when, bool ferr) { read.emplace_back(b, when, ferr); });
    const long double half = 19e6L / c.sender_baud / 2;
    put_frame(w.in, Framing{}, 0xF0, 100, 0, [half](std::uint64_t h) { return static_cast<Cycles>(std::llround(h * half)); });
    drain(w.terminal);
    ASSERT_EQ(read.size(), 1u);
    // The stop bit's middle: 9.5 * 164.93 = 1566.8 cycles after the edge.
    EXPECT_EQ(std::get<1>(read[0]), 100u + 1567);
    EXPECT_EQ(std::get<2>(read[0]), c.framing_error);
    if (!c.framing_error) {
        EXPECT_EQ(std::get<0>(read[0]), 0xF0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Reading,
                         ::testing::Values(ReadCase{"same_rate", 115'200, false},
                                           ReadCase{"two_percent_slow", 112'900, false},
                                           ReadCase{"quarter_rate", 28'800, true}),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return i.param.name; });

// The frame a receiver sampled is found by its start edge, for which byte
// it was; a receiver asks once it has sampled, so the frame is on the line.
TEST(Terminal, AFrameIsFoundByItsStart) {
    Wired w;
    w.terminal.send("pq", 0, 0);
    EXPECT_EQ(w.terminal.frame_at(10)->byte, 'p');
    EXPECT_EQ(w.terminal.frame_at(kFrame + 10)->byte, 'p') << "'q' is not on the line yet";
    w.out.reach(kFrame + 10);
    EXPECT_EQ(w.terminal.frame_at(kFrame + 10)->byte, 'q');
    drain(w.terminal);
    EXPECT_EQ(w.terminal.frame_at(kFrame + 10)->index, 1u) << "remembered once over";
}

}  // namespace
}  // namespace sim::test
