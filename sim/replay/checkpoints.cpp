#include "sim/replay/checkpoints.hpp"

#include <limits>

namespace sim::replay {

namespace {
// The latest checkpoints stay whatever the budget: going back a little is
// the common case.
constexpr std::size_t kKeptLast = 4;
}  // namespace

// What removing `c` gives back: its own fixed part, and the pages nothing
// else holds.
std::size_t Checkpoints::freed_by(const Checkpoint& c) const {
    std::size_t pages = 0;
    for (const auto& page : c.board.ram)
        if (page.use_count() == 1) pages += page->size();
    return c.board.fixed_bytes + pages;
}

void Checkpoints::add(Checkpoint c) {
    bytes_ += c.board.bytes;
    kept_.push_back(std::move(c));
    thin();
}

void Checkpoints::add_near(Checkpoint c) {
    bytes_ += c.board.bytes;
    near_.push_front(std::move(c));
    while (near_.size() > kNearCount) {
        bytes_ -= std::min(bytes_, freed_by(near_.back()));
        near_.pop_back();
    }
    thin();
}

const Checkpoint& Checkpoints::latest(const std::function<bool(const Checkpoint&)>& before) {
    const Checkpoint* best = &kept_.front();
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (before(*it)) {
            best = &*it;
            break;
        }
    }
    // A checkpoint of a replay, if it is closer; it moves to the front.
    auto nearest = near_.end();
    for (auto it = near_.begin(); it != near_.end(); ++it) {
        if (!before(*it)) continue;
        if (earlier(best->at(), it->at()) && (nearest == near_.end() || earlier(nearest->at(), it->at()))) nearest = it;
    }
    if (nearest == near_.end()) return *best;
    if (nearest != near_.begin()) {
        Checkpoint moved = std::move(*nearest);
        near_.erase(nearest);
        near_.push_front(std::move(moved));
    }
    return near_.front();
}

// While over budget: the near ones first, then the recording's, choosing the
// one whose removal leaves the smallest gap of work for its age.
void Checkpoints::thin() {
    while (bytes_ > budget_ && !near_.empty()) {
        bytes_ -= std::min(bytes_, freed_by(near_.back()));
        near_.pop_back();
    }
    while (bytes_ > budget_ && kept_.size() > kKeptLast + 1) {
        const double now = kept_.back().work;
        std::size_t victim = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 1; i + kKeptLast < kept_.size(); ++i) {
            const double gap = kept_[i + 1].work - kept_[i - 1].work;
            const double age = now - kept_[i].work;
            const double score = age > 0 ? gap / age : std::numeric_limits<double>::infinity();
            if (score < best) {
                best = score;
                victim = i;
            }
        }
        if (victim == 0) break;
        const std::size_t freed = freed_by(kept_[victim]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(victim));
        bytes_ -= std::min(bytes_, freed);
    }
}

}  // namespace sim::replay
