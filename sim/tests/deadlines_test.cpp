// What the board must do on time while the firmware computes and touches no
// peripheral, when no block boundary gives it a reason to look (core.hpp):
// the cycle limit, the look outside (the pacer, the host's periodic look)
// and held input come at their deadlines all the same.  busy.elf says its
// line and then counts in RAM for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "sim/board.hpp"
#include "tests/support/images.hpp"

namespace sim::test {
namespace {

const elf::Image& Busy() { return test_support::test_image("busy"); }

// The longest block of the counting loop, in cycles: a deadline is kept to
// within it.
constexpr Cycles kBlock = 16;
// Well after the line has gone out: from here on the firmware only counts.
constexpr Cycles kCounting = 100'000;

// The looks at or after kCounting, each at the first boundary at or after a
// multiple of `every`, one for each multiple.
void ExpectOnTheGrid(const std::vector<Cycles>& looks, Cycles every, Cycles until) {
    std::vector<Cycles> counting;
    for (const Cycles t : looks)
        if (t >= kCounting) counting.push_back(t);
    ASSERT_EQ(counting.size(), (until - 1) / every - (kCounting - 1) / every);
    Cycles multiple = (kCounting + every - 1) / every * every;
    for (const Cycles t : counting) {
        EXPECT_GE(t, multiple);
        EXPECT_LT(t, multiple + kBlock) << "the look for " << multiple;
        multiple += every;
    }
}

TEST(Deadlines, TheCycleLimitEndsABusyRunWithinABlock) {
    for (const Cycles limit : {Cycles{123'457}, Cycles{4'000'001}}) {
        Board b(Busy());
        const RunResult r = b.run(Board::Until::Cycles, limit);
        EXPECT_EQ(r.end, End::CycleLimit) << r.message;
        EXPECT_GE(r.cycles, limit);
        EXPECT_LT(r.cycles, limit + kBlock);
    }
}

TEST(Deadlines, ThePacerIsAskedEachMillisecondOfABusyRun) {
    Board b(Busy());
    std::vector<Cycles> looks;
    b.set_pacer([&](Cycles now, Cycles target) {
        if (now == target) looks.push_back(now);
        return target;
    });
    constexpr Cycles kUntil = 5'009'500;
    ASSERT_EQ(b.run(Board::Until::Cycles, kUntil).end, End::CycleLimit);
    ExpectOnTheGrid(looks, Board::kLookEvery, kUntil);
}

TEST(Deadlines, ThePeriodicLookComesEveryIntervalOfABusyRun) {
    Board b(Busy());
    std::vector<Cycles> looks;
    constexpr Cycles kEvery = 50'000, kUntil = 5'025'000;
    b.set_periodic([&] { looks.push_back(b.now()); }, kEvery);
    ASSERT_EQ(b.run(Board::Until::Cycles, kUntil).end, End::CycleLimit);
    ExpectOnTheGrid(looks, kEvery, kUntil);
}

TEST(Deadlines, AStopAskedForByThePeriodicLookEndsABusyRun) {
    Board b(Busy());
    b.set_periodic([&] {
        if (b.now() >= 200'000) b.request_stop();
    }, 50'000);
    const RunResult r = b.run(Board::Until::Halt);
    EXPECT_EQ(r.end, End::Interrupted) << r.message;
    EXPECT_GE(r.cycles, 200'000u);
    EXPECT_LT(r.cycles, 200'000u + kBlock);
}

TEST(Deadlines, InputHeldForADelayGoesOnTheLineAtItsTimeInABusyRun) {
    // Two frames at 115 200 baud take 3299 cycles from their release, which
    // comes within a block of its time; settle() lets the line finish them,
    // without the core.
    constexpr Cycles kDelay = 1'000'000, kTwoFrames = 3'300;
    Board b(Busy());
    b.input({InputChunk::When::AfterDelay, kDelay, false, "ab"});
    ASSERT_EQ(b.run(Board::Until::Cycles, kDelay + kTwoFrames).end, End::CycleLimit);
    b.settle();
    EXPECT_FALSE(b.input_pending());
    EXPECT_LT(b.now(), kDelay + kBlock + kTwoFrames) << "the frames went out late";
}

}  // namespace
}  // namespace sim::test
