#include "sim/wire/line.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

std::string Framing::describe() const {
    static const char* const stops[] = {"0.5", "1", "1.5", "2"};
    const char p = parity == Parity::None ? 'N' : parity == Parity::Even ? 'E' : 'O';
    return std::to_string(data_bits) + p + (stop_halves >= 1 && stop_halves <= 4 ? stops[stop_halves - 1] : "?");
}

bool parity_bit(std::uint32_t data, unsigned bits, Parity parity) {
    unsigned ones = 0;
    for (unsigned i = 0; i < bits; ++i) ones += (data >> i) & 1u;
    // Even parity makes the count of ones, parity bit included, even.
    return parity == Parity::Odd ? (ones % 2 == 0) : (ones % 2 == 1);
}

// ---- the wire ----------------------------------------------------------------

void Line::drive(Cycles at, bool level) {
    const bool now = edges_.empty() ? before_first_ : edges_.back().second;
    if (!edges_.empty() && at < edges_.back().first) throw std::logic_error("line edges must come in time order");
    if (level == now) return;
    edges_.emplace_back(at, level);
    ++version_;
    if (observer_) observer_(at, level, false);
}

void Line::cut(Cycles at) {
    bool taken = false;
    while (!edges_.empty() && edges_.back().first >= at) {
        edges_.pop_back();
        taken = true;
    }
    const bool now = edges_.empty() ? before_first_ : edges_.back().second;
    if (!now) edges_.emplace_back(at, true);
    ++version_;
    if (observer_ && (taken || !now)) observer_(at, true, true);
}

void Line::restore(const Saved& s) {
    version_ = s.version;
    before_first_ = s.before_first;
    edges_ = s.edges;
}

// The source drives this same line, so the edges it adds land here; the
// line is not const for them, only the question is.
void Line::reach(Cycles t) const {
    while (source_ != nullptr && source_->final_before() <= t && source_->put_more()) {
    }
}

bool Line::level_at(Cycles t) const {
    reach(t);
    const auto it = std::upper_bound(edges_.begin(), edges_.end(), t,
                                     [](Cycles v, const std::pair<Cycles, bool>& e) { return v < e.first; });
    return it == edges_.begin() ? before_first_ : (it - 1)->second;
}

std::size_t Line::place(Cycles t) const {
    reach(t);
    const auto it = std::lower_bound(edges_.begin(), edges_.end(), t,
                                     [](const std::pair<Cycles, bool>& e, Cycles v) { return e.first < v; });
    return static_cast<std::size_t>(it - edges_.begin());
}

bool Line::level_at(Cycles t, std::size_t& hint) const {
    reach(t);
    while (hint < edges_.size() && edges_[hint].first <= t) ++hint;
    return hint == 0 ? before_first_ : edges_[hint - 1].second;
}

std::optional<Cycles> Line::falling_edge_from(Cycles t) const {
    std::size_t i = place(t);
    for (;;) {
        // Levels alternate, so every low edge is a falling one.
        for (; i < edges_.size(); ++i)
            if (!edges_[i].second) return edges_[i].first;
        // Every edge the source adds comes after those already here.
        if (source_ == nullptr || !source_->put_more()) return std::nullopt;
    }
}

void Line::forget_before(Cycles t) {
    std::size_t drop = 0;
    while (drop + 1 < edges_.size() && edges_[drop + 1].first <= t) ++drop;
    if (drop == 0) return;
    before_first_ = edges_[drop - 1].second;
    edges_.erase(edges_.begin(), edges_.begin() + static_cast<std::ptrdiff_t>(drop));
}

// ---- transmitting ------------------------------------------------------------

Cycles put_frame(Line& line, const Framing& framing, std::uint32_t data, Cycles origin, std::uint64_t first_half,
                 const Boundaries& boundary) {
    auto at = [&](std::uint64_t half) { return origin + boundary(first_half + half); };
    line.drive(at(0), false);  // start bit
    for (unsigned i = 0; i < framing.data_bits; ++i) line.drive(at(2 + 2 * i), ((data >> i) & 1u) != 0);
    if (framing.parity != Parity::None) {
        line.drive(at(2 + 2 * std::uint64_t{framing.data_bits}), parity_bit(data, framing.data_bits, framing.parity));
    }
    line.drive(at(2 * std::uint64_t{framing.bits_before_stop()}), true);  // stop bits, then idle
    return at(framing.halves());
}

// ---- receiving -------------------------------------------------------------------

void Sampler::listen_from(Cycles t) {
    from_ = std::max(from_, t);
    line_.forget_before(from_);
}

void Sampler::tabulate(const Framing& framing, const SamplePoints& points, std::uint64_t timing) const {
    if (tabulated_ && tabulated_->first == framing && tabulated_->second == timing) return;
    table_.clear();
    for (unsigned i = 0; i < framing.bits_before_stop() + framing.stop_bits_checked; ++i) table_.push_back(points(i));
    tabulated_ = std::pair{framing, timing};
}

bool Sampler::bit_at(Cycles edge, unsigned index, Cycles& last, std::size_t& hint) const {
    const Samples& s = table_[index];
    unsigned high = 0;
    for (unsigned i = 0; i < s.count; ++i) {
        high += line_.level_at(edge + s.at[i], hint) ? 1 : 0;
        last = edge + s.at[i];
    }
    return 2 * high > s.count;
}

Received Sampler::sample(Cycles edge, const Framing& framing) const {
    Received r;
    r.edge = edge;
    std::size_t hint = line_.place(edge);  // the samples only move forward
    if (bit_at(edge, 0, r.done, hint)) {
        r.aborted = true;
        return r;
    }
    unsigned index = 1;
    for (unsigned i = 0; i < framing.data_bits; ++i, ++index)
        if (bit_at(edge, index, r.done, hint)) r.data |= 1u << i;
    if (framing.parity != Parity::None) {
        const bool bit = bit_at(edge, index++, r.done, hint);
        r.parity_error = bit != parity_bit(r.data, framing.data_bits, framing.parity);
    }
    for (unsigned s = 0; s < framing.stop_bits_checked; ++s, ++index)
        if (!bit_at(edge, index, r.done, hint)) r.framing_error = true;
    return r;
}

const std::optional<Received>& Sampler::following(const Framing& framing, const SamplePoints& points,
                                                  std::uint64_t timing) const {
    if (!answer_ || answer_->version != line_.version() || answer_->from != from_ || !(answer_->framing == framing) ||
        answer_->timing != timing) {
        std::optional<Received> frame;
        if (const auto edge = line_.falling_edge_from(from_)) {
            tabulate(framing, points, timing);
            frame = sample(*edge, framing);
        }
        answer_ = Answer{line_.version(), from_, framing, timing, frame};
    }
    return answer_->frame;
}

std::optional<Cycles> Sampler::next_done(const Framing& framing, const SamplePoints& points,
                                         std::uint64_t timing) const {
    const auto& frame = following(framing, points, timing);
    if (!frame) return std::nullopt;
    return frame->done;
}

Received Sampler::take(const Framing& framing, const SamplePoints& points, std::uint64_t timing) {
    const auto frame = following(framing, points, timing);
    if (!frame) throw std::logic_error("no frame on the line to sample");
    // Idle again after the last sample; the edges before it are history.
    from_ = frame->done + 1;
    line_.forget_before(frame->done);
    return *frame;
}

}  // namespace sim
