#include "line.hpp"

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
    if (observer_ && (taken || !now)) observer_(at, true, true);
}

bool Line::level_at(Cycles t) const {
    const auto it = std::upper_bound(edges_.begin(), edges_.end(), t,
                                     [](Cycles v, const std::pair<Cycles, bool>& e) { return v < e.first; });
    return it == edges_.begin() ? before_first_ : (it - 1)->second;
}

std::optional<Cycles> Line::falling_edge_from(Cycles t) const {
    auto it = std::lower_bound(edges_.begin(), edges_.end(), t,
                               [](const std::pair<Cycles, bool>& e, Cycles v) { return e.first < v; });
    // Levels alternate, so every low edge is a falling one.
    for (; it != edges_.end(); ++it)
        if (!it->second) return it->first;
    return std::nullopt;
}

void Line::forget_before(Cycles t) {
    while (edges_.size() > 1 && edges_[1].first <= t) {
        before_first_ = edges_.front().second;
        edges_.pop_front();
    }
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

bool Sampler::bit_at(Cycles edge, unsigned index, const SamplePoints& points, Cycles& last) const {
    const std::vector<Cycles> offsets = points(index);
    std::size_t high = 0;
    for (Cycles o : offsets) {
        high += line_.level_at(edge + o) ? 1 : 0;
        last = edge + o;
    }
    return 2 * high > offsets.size();
}

Received Sampler::sample(Cycles edge, const Framing& framing, const SamplePoints& points) const {
    Received r;
    r.edge = edge;
    if (bit_at(edge, 0, points, r.done)) {
        r.aborted = true;
        return r;
    }
    unsigned index = 1;
    for (unsigned i = 0; i < framing.data_bits; ++i, ++index)
        if (bit_at(edge, index, points, r.done)) r.data |= 1u << i;
    if (framing.parity != Parity::None) {
        const bool bit = bit_at(edge, index++, points, r.done);
        r.parity_error = bit != parity_bit(r.data, framing.data_bits, framing.parity);
    }
    for (unsigned s = 0; s < framing.stop_bits_checked; ++s, ++index)
        if (!bit_at(edge, index, points, r.done)) r.framing_error = true;
    return r;
}

std::optional<Cycles> Sampler::next_done(const Framing& framing, const SamplePoints& points) const {
    const auto edge = line_.falling_edge_from(from_);
    if (!edge) return std::nullopt;
    return sample(*edge, framing, points).done;
}

Received Sampler::take(const Framing& framing, const SamplePoints& points) {
    const auto edge = line_.falling_edge_from(from_);
    if (!edge) throw std::logic_error("no frame on the line to sample");
    const Received r = sample(*edge, framing, points);
    // Idle again after the last sample; the edges before it are history.
    from_ = r.done + 1;
    line_.forget_before(r.done);
    return r;
}

}  // namespace sim
