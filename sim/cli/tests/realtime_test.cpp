// Pacing virtual time to the wall clock, on a clock the test moves itself.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/cli/realtime.hpp"

namespace {

using sim::RealTime;
using namespace std::chrono_literals;

struct FakeWall {
    RealTime::Clock::time_point now{};
    std::vector<RealTime::Clock::duration> slept;  // from the wall's start
    RealTime pacer() {
        return RealTime(
            19'000'000, [this] { return now; },
            [this](RealTime::Clock::time_point t) {
                slept.push_back(t - RealTime::Clock::time_point{});
                now = t;
                return true;
            });
    }
};

TEST(RealTime, OneSecondOfTheChipTakesOneSecond) {
    FakeWall wall;
    RealTime pacer = wall.pacer();
    pacer.pace(0, 19'000'000);
    ASSERT_EQ(wall.slept.size(), 1u);
    EXPECT_EQ(wall.slept[0], 1s);
    // The next millisecond of the chip's, a millisecond later.
    pacer.pace(19'000'000, 19'019'000);
    ASSERT_EQ(wall.slept.size(), 2u);
    EXPECT_EQ(wall.slept[1], 1001ms);
}

TEST(RealTime, ABoardThatFellFarBehindStartsAgainFromWhereItIs) {
    FakeWall wall;
    RealTime pacer = wall.pacer();
    pacer.pace(0, 19'000);  // 1 ms
    // The board then waited 10 s for the terminal, with its time standing.
    wall.now += 10s;
    pacer.pace(19'000, 38'000);
    ASSERT_EQ(wall.slept.size(), 2u);
    EXPECT_EQ(wall.slept[1], 10s + 2ms) << "the next millisecond comes a millisecond after now, not at once";
}

TEST(RealTime, ALittleBehindItCatchesUp) {
    FakeWall wall;
    RealTime pacer = wall.pacer();
    pacer.pace(0, 19'000);
    wall.now += RealTime::kSlack / 2;  // late by less than the slack
    pacer.pace(19'000, 38'000);
    EXPECT_EQ(wall.slept.size(), 1u) << "the next millisecond is overdue: no wait";
    pacer.pace(38'000, 380'000);
    ASSERT_EQ(wall.slept.size(), 2u);
    EXPECT_EQ(wall.slept[1], 20ms) << "20 ms of the chip's fall 20 ms after the first anchor";
}

// The host loop cuts a wait short when something comes from outside: the
// board goes on to the cycle the wall clock has reached, and looks.
TEST(RealTime, AWaitCutShortGivesTheCycleTheWallClockReached) {
    RealTime::Clock::time_point now{};
    RealTime pacer(
        19'000'000, [&] { return now; },
        [&](RealTime::Clock::time_point t) {
            now += (t - now) / 4;  // a key, a quarter of the way
            return false;
        });
    EXPECT_EQ(pacer.pace(0, 19'000'000), 4'750'000u);
    // From there, the rest of the second takes the rest of it.
    EXPECT_EQ(pacer.pace(4'750'000, 19'000'000), 4'750'000u + 3'562'500u);
}

// --progress-fd asks during a wait over idle time where the board's time
// has got to: the cycle of the wall clock, within the wait's two; and, with
// no wait going on, nothing (the board's own cycle is the answer then).
TEST(RealTime, PassingIsTheWallClocksCycleWithinTheWait) {
    RealTime::Clock::time_point now{};
    std::vector<std::optional<sim::Cycles>> seen;
    RealTime* self = nullptr;
    RealTime pacer(
        19'000'000, [&] { return now; },
        [&](RealTime::Clock::time_point t) {
            seen.push_back(self->passing());
            now += (t - now) / 2;
            seen.push_back(self->passing());
            now = t + std::chrono::seconds(1);  // the wait overran: still no further than its end
            seen.push_back(self->passing());
            return true;
        });
    self = &pacer;
    EXPECT_EQ(pacer.passing(), std::nullopt);
    EXPECT_EQ(pacer.pace(1'000, 1'000 + 19'000'000), 1'000u + 19'000'000u);
    EXPECT_EQ(seen, (std::vector<std::optional<sim::Cycles>>{1'000, 1'000 + 9'500'000, 1'000 + 19'000'000}));
    EXPECT_EQ(pacer.passing(), std::nullopt) << "the wait is over";
}

}  // namespace
