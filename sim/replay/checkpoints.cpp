#include "sim/replay/checkpoints.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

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

void Checkpoints::set_reserved(std::size_t bytes) {
    reserved_ = bytes;
    thin();
}

// Every checkpoint's fixed part, and each page once however many share it.
std::size_t Checkpoints::held_bytes() const {
    std::unordered_set<const void*> pages;
    std::size_t n = 0;
    const auto count_in = [&](const Checkpoint& c) {
        n += c.board.fixed_bytes;
        for (const auto& page : c.board.ram)
            if (pages.insert(page.get()).second) n += page->size();
    };
    for (const Checkpoint& c : kept_) count_in(c);
    for (const Checkpoint& c : near_) count_in(c);
    return n;
}

bool Checkpoints::start_at(const std::function<bool(const Checkpoint&)>& from) {
    const auto it = std::find_if(kept_.begin() + 1, kept_.end(), from);
    if (it == kept_.end()) return false;
    kept_.erase(kept_.begin(), it);
    const Checkpoint& start = kept_.front();
    std::erase_if(near_, [&](const Checkpoint& c) {
        return c.entry < start.entry || (c.entry == start.entry && c.next < start.next) ||
               earlier(c.at(), start.at());
    });
    bytes_ = held_bytes();
    return true;
}

void Checkpoints::rebase(const std::function<std::size_t(std::size_t)>& moved, std::size_t deliveries,
                         std::size_t paces) {
    const auto move = [&](Checkpoint& c) {
        c.entry = moved(c.entry);
        c.next = moved(c.next);
        c.deliveries -= deliveries;
        c.paces -= paces;
    };
    for (Checkpoint& c : kept_) move(c);
    for (Checkpoint& c : near_) move(c);
}

// While over budget: the near ones first, then the recording's, choosing the
// one whose removal leaves the smallest gap of work for its age.
void Checkpoints::thin() {
    while (over_budget() && !near_.empty()) {
        bytes_ -= std::min(bytes_, freed_by(near_.back()));
        near_.pop_back();
    }
    while (over_budget() && kept_.size() > kKeptLast + 1) {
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
