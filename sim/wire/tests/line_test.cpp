// The wire on its own: a frame as its edges, a cut, a receiver's samples.
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "sim/wire/line.hpp"

namespace sim::test {
namespace {

// Ten cycles a bit, five a half: boundaries fall on whole cycles.
Cycles TenCyclesABit(std::uint64_t halves) { return halves * 5; }

// One sample in the middle of each bit, ten cycles a bit.
Samples Middle(unsigned index) { return {{Cycles{index} * 10 + 5, 0, 0}, 1}; }

struct Edge {
    Cycles when;
    bool level, cut;
    bool operator==(const Edge&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Edge& e) {
    return os << "{@" << e.when << " " << e.level << (e.cut ? " cut" : "") << "}";
}

struct Watched {
    Line line;
    std::vector<Edge> seen;
    Watched() {
        line.set_observer([this](Cycles when, bool level, bool cut) { seen.push_back({when, level, cut}); });
    }
};

// 'A' is 0x41, LSB first after the start bit: 0 1 0 0 0 0 0 1 0 then the stop bit.
TEST(Line, AFrameIsItsEdgesFromTheStartBitToTheStopBit) {
    Watched w;
    const Cycles end = put_frame(w.line, Framing{}, 'A', 100, 0, TenCyclesABit);
    EXPECT_EQ(end, 200u);
    EXPECT_EQ(w.seen, (std::vector<Edge>{{100, false, false}, {110, true, false}, {120, false, false},
                                         {170, true, false}, {180, false, false}, {190, true, false}}));
    EXPECT_TRUE(w.line.level_at(99));
    EXPECT_FALSE(w.line.level_at(100));
    EXPECT_TRUE(w.line.level_at(115));
    EXPECT_FALSE(w.line.level_at(169));
    EXPECT_TRUE(w.line.level_at(1000)) << "idle high after the stop bit";
    EXPECT_EQ(w.line.falling_edge_from(0), 100u);
    EXPECT_EQ(w.line.falling_edge_from(101), 120u);
    EXPECT_EQ(w.line.falling_edge_from(181), std::nullopt);
}

// A second frame of the same stream starts where the first one's stop bit
// ends, and parity and stop bits take their places.
TEST(Line, FramesOfAStreamAndTheirParityAndStopBits) {
    Line line;
    Framing f;
    f.data_bits = 7;
    f.parity = Parity::Even;
    f.stop_halves = 4;  // two stop bits
    EXPECT_EQ(f.describe(), "7E2");
    const Cycles end1 = put_frame(line, f, 0x01, 0, 0, TenCyclesABit);
    EXPECT_EQ(end1, 110u);  // 1 + 7 + 1 + 2 bits
    EXPECT_TRUE(line.level_at(85)) << "the parity bit of one 1 is 1 for even parity";
    const Cycles end2 = put_frame(line, f, 0x03, 0, f.halves(), TenCyclesABit);
    EXPECT_EQ(end2, 220u);
    EXPECT_FALSE(line.level_at(110)) << "the second start bit right after the first frame's stop bits";
    EXPECT_FALSE(line.level_at(195)) << "the parity bit of two 1s is 0";
}

TEST(Line, EdgesComeInTimeOrder) {
    Line line;
    line.drive(100, false);
    EXPECT_THROW(line.drive(50, true), std::logic_error);
    line.drive(100, false);  // the same level again is no edge
    EXPECT_EQ(line.version(), 1u);
}

// A reset mid-frame: what was put after the cut is taken back, and the line
// idles high from the cut on.
TEST(Line, ACutTakesBackTheRestOfTheFrameAndIdlesHigh) {
    Watched w;
    put_frame(w.line, Framing{}, 0x00, 100, 0, TenCyclesABit);  // low from 100 to the stop bit at 190
    w.seen.clear();
    w.line.cut(150);
    EXPECT_EQ(w.seen, (std::vector<Edge>{{150, true, true}}));
    EXPECT_FALSE(w.line.level_at(149));
    EXPECT_TRUE(w.line.level_at(150));
    EXPECT_TRUE(w.line.level_at(189));
    // Cut on an idle line, nothing is told.
    w.seen.clear();
    w.line.cut(500);
    EXPECT_TRUE(w.seen.empty());
    EXPECT_TRUE(w.line.level_at(500));
}

TEST(Line, ACheckpointGivesBackTheEdges) {
    Line line;
    put_frame(line, Framing{}, 'A', 100, 0, TenCyclesABit);
    const Line::Saved saved = line.save();
    line.cut(105);
    EXPECT_TRUE(line.level_at(150));
    line.restore(saved);
    EXPECT_FALSE(line.level_at(150));
    EXPECT_EQ(line.version(), saved.version);
}

// ---- the receiver -------------------------------------------------------------------

struct SampleCase {
    const char* name;
    std::uint32_t data;
    bool stop_low;  // the stop bit driven low: a framing error
};

class Sampling : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Sampling, AReceiverReadsTheFrameAtItsSamplePoints) {
    const SampleCase& c = GetParam();
    Line line;
    Sampler rx(line);
    // A ninth data bit of 0 stands where an 8N1 receiver wants the stop bit.
    Framing sent;
    if (c.stop_low) sent.data_bits = 9;
    put_frame(line, sent, c.data, 1000, 0, TenCyclesABit);
    const auto done = rx.next_done(Framing{}, Middle, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 1000u + 95) << "the stop bit's middle";
    const Received r = rx.take(Framing{}, Middle, 1);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.framing_error, c.stop_low);
    EXPECT_EQ(r.edge, 1000u);
    EXPECT_FALSE(rx.next_done(Framing{}, Middle, 1)) << "one frame on the line, taken once";
}

INSTANTIATE_TEST_SUITE_P(Frames, Sampling,
                         ::testing::Values(SampleCase{"letter", 'A', false}, SampleCase{"zero", 0x00, false},
                                           SampleCase{"all_ones", 0xFF, false},
                                           SampleCase{"stop_bit_low", 0x55, true}),
                         [](const ::testing::TestParamInfo<SampleCase>& i) { return i.param.name; });

// A glitch shorter than half a bit is no start bit.
TEST(Sampling, AGlitchIsNoFrame) {
    Line line;
    Sampler rx(line);
    line.drive(100, false);
    line.drive(102, true);
    EXPECT_TRUE(rx.take(Framing{}, Middle, 1).aborted);
}

// A receiver that starts listening mid-frame does not take the frame under way.
TEST(Sampling, ListeningStartsAtTheNextFallingEdge) {
    Line line;
    Sampler rx(line);
    put_frame(line, Framing{}, 0x00, 100, 0, TenCyclesABit);
    put_frame(line, Framing{}, 'B', 300, 0, TenCyclesABit);
    rx.listen_from(150);
    const Received r = rx.take(Framing{}, Middle, 1);
    EXPECT_EQ(r.edge, 300u);
    EXPECT_EQ(r.data, static_cast<std::uint32_t>('B'));
}

}  // namespace
}  // namespace sim::test
