#include "sim/cli/realtime.hpp"

#include <thread>

namespace sim {

RealTime::RealTime(std::uint64_t hz, std::function<Clock::time_point()> now,
                   std::function<void(Clock::time_point)> sleep_until)
    : hz_(hz), clock_(std::move(now)), sleep_until_(std::move(sleep_until)) {}

void RealTime::default_sleep(Clock::time_point t) { std::this_thread::sleep_until(t); }

RealTime::Clock::time_point RealTime::wall_of(Cycles c) const {
    // In whole nanoseconds, without the product overflowing.
    const Cycles d = c - anchor_->second;
    const std::uint64_t ns = d / hz_ * 1'000'000'000u + d % hz_ * 1'000'000'000u / hz_;
    return anchor_->first + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

void RealTime::pace(Cycles now, Cycles target) {
    const Clock::time_point wall = clock_();
    if (!anchor_ || now < anchor_->second || wall - wall_of(now) > kSlack) anchor_ = {wall, now};
    const Clock::time_point due = wall_of(target);
    if (due > wall) sleep_until_(due);
}

}  // namespace sim
