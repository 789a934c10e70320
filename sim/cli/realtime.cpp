#include "sim/cli/realtime.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint64_t kNsPerSecond = 1'000'000'000u;
}

RealTime::RealTime(std::uint64_t hz, std::function<Clock::time_point()> now, WaitUntil wait_until)
    : hz_(hz), clock_(std::move(now)), wait_until_(std::move(wait_until)) {}

RealTime::Clock::time_point RealTime::wall_of(Cycles c) const {
    // In whole nanoseconds, without the product overflowing.
    const Cycles d = c - anchor_->second;
    const std::uint64_t ns = d / hz_ * kNsPerSecond + d % hz_ * kNsPerSecond / hz_;
    return anchor_->first + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

Cycles RealTime::cycle_of(Clock::time_point t) const {
    if (t <= anchor_->first) return anchor_->second;
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchor_->first).count());
    return anchor_->second + ns / kNsPerSecond * hz_ + ns % kNsPerSecond * hz_ / kNsPerSecond;
}

Cycles RealTime::pace(Cycles now, Cycles target) {
    const Clock::time_point wall = clock_();
    if (!anchor_ || now < anchor_->second || wall - wall_of(now) > kSlack) anchor_ = {wall, now};
    const Clock::time_point due = wall_of(target);
    if (due <= wall) return target;
    waiting_ = {now, target};
    const bool whole = wait_until_(due);
    waiting_.reset();
    if (whole) return target;
    return std::clamp(cycle_of(clock_()), now, target);
}

std::optional<Cycles> RealTime::passing() const {
    if (!waiting_) return std::nullopt;
    return std::clamp(cycle_of(clock_()), waiting_->first, waiting_->second);
}

}  // namespace sim
