#include "sim/wire/terminal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t kHistory = 64;  // frames over, kept so a receiver can tell which byte it sampled
}

Terminal::Terminal(Line& out, Line& in) : out_(out), in_(in), sampler_(in) {}

void Terminal::set_baud(double baud) {
    if (!(baud > 0) || !std::isfinite(baud)) throw std::invalid_argument("terminal baud rate must be positive");
    st_.baud = baud;
}

Terminal::Saved Terminal::save() const { return {sampler_.save(), st_}; }

void Terminal::restore(const Saved& s) {
    sampler_.restore(s.sampler);
    st_ = s.state;
}

std::uint64_t Terminal::timing() const { return std::bit_cast<std::uint64_t>(st_.baud); }

long double Terminal::bit_cycles() const { return static_cast<long double>(kHfrcoHz) / st_.baud; }

Cycles Terminal::frame_cycles() const {
    return static_cast<Cycles>(std::llround(static_cast<long double>(st_.framing.halves()) * bit_cycles() / 2));
}

Samples Terminal::sample_points(unsigned index) const {
    Samples s;
    s.at[0] = static_cast<Cycles>(std::llround((index + 0.5) * (kHfrcoHz / st_.baud)));
    s.count = 1;
    return s;
}

const Terminal::Sent& Terminal::send(std::uint8_t byte, Cycles not_before, Cycles now) {
    const Cycles start = std::max({not_before, st_.line_free_at, now});
    Sent s{byte, start, start, st_.sent++, st_.burst};
    if (!st_.burst) {
        if (start != st_.line_free_at || !st_.streaming) {
            st_.origin = start;
            st_.halves = 0;
        }
        const long double half = bit_cycles() / 2;
        s.end = put_frame(out_, st_.framing, byte, st_.origin, st_.halves,
                          [half](std::uint64_t h) { return static_cast<Cycles>(std::llround(h * half)); });
        st_.halves += st_.framing.halves();
    }
    st_.line_free_at = s.end;
    st_.streaming = !st_.burst;
    st_.sending.push_back(s);
    return st_.sending.back();
}

std::optional<Terminal::Sent> Terminal::frame_at(Cycles t) const {
    for (auto it = st_.sending.rbegin(); it != st_.sending.rend(); ++it)
        if (!it->burst && it->start <= t) return *it;
    for (auto it = st_.history.rbegin(); it != st_.history.rend(); ++it)
        if (!it->burst && it->start <= t) return *it;
    return std::nullopt;
}

std::optional<Cycles> Terminal::next_sent_end() const {
    if (st_.sending.empty()) return std::nullopt;
    return st_.sending.front().end;
}

std::optional<Cycles> Terminal::next_event() const {
    std::optional<Cycles> next;
    if (!st_.sending.empty()) next = st_.sending.front().end;
    const auto points = [this](unsigned i) { return sample_points(i); };
    const auto done = sampler_.next_done(st_.framing, points, timing());
    if (done && (!next || *done < *next)) next = done;
    return next;
}

void Terminal::handle_next(const std::function<void(const Sent&)>& done_sending) {
    const auto points = [this](unsigned i) { return sample_points(i); };
    const auto done = sampler_.next_done(st_.framing, points, timing());
    if (!st_.sending.empty() && (!done || st_.sending.front().end <= *done)) {
        const Sent s = st_.sending.front();
        st_.sending.pop_front();
        st_.history.push_back(s);
        if (st_.history.size() > kHistory) st_.history.pop_front();
        done_sending(s);
        return;
    }
    if (!done) return;
    const Received r = sampler_.take(st_.framing, points, timing());
    if (!r.aborted && sink_) sink_(static_cast<std::uint8_t>(r.data), r.done, r.framing_error);
}

}  // namespace sim
