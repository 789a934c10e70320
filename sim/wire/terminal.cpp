#include "sim/wire/terminal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t kHistory = 64;  // frames over, kept so a receiver can tell which byte it sampled
}

Terminal::Terminal(Line& out, Line& in) : out_(out), in_(in), sampler_(in) { out_.set_source(this); }

Terminal::~Terminal() { out_.set_source(nullptr); }

void Terminal::set_baud(double baud) {
    if (!(baud > 0) || !std::isfinite(baud)) throw std::invalid_argument("terminal baud rate must be positive");
    st_.baud = baud;
    ++changes_;
}

Terminal::Saved Terminal::save() const { return {sampler_.save(), st_}; }

void Terminal::restore(const Saved& s) {
    sampler_.restore(s.sampler);
    st_ = s.state;
    ++changes_;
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

void Terminal::send(std::string bytes, Cycles not_before, Cycles now) {
    if (bytes.empty()) return;
    ++changes_;
    const std::size_t n = bytes.size();
    st_.queued.push_back({std::make_shared<const std::string>(std::move(bytes)), 0, std::max(not_before, now), st_.baud,
                          st_.burst, st_.sent});
    st_.sent += n;
    st_.queued_bytes += n;
    // The frame under way is always on the line: next_sent_end() is its end.
    if (st_.sending.empty()) put_next();
}

void Terminal::put_next() {
    Queued& q = st_.queued.front();
    const auto byte = static_cast<std::uint8_t>((*q.bytes)[q.next]);
    const Cycles start = std::max(q.earliest, st_.line_free_at);
    Sent s{byte, start, start, q.first_index + q.next, q.burst};
    if (!q.burst) {
        // A frame at another rate starts a stream of its own: the bit times
        // of the one before do not go on at the new rate.
        if (start != st_.line_free_at || !st_.streaming || q.baud != st_.stream_baud) {
            st_.origin = start;
            st_.halves = 0;
            st_.stream_baud = q.baud;
        }
        const long double half = static_cast<long double>(kHfrcoHz) / q.baud / 2;
        s.end = put_frame(out_, st_.framing, byte, st_.origin, st_.halves,
                          [half](std::uint64_t h) { return static_cast<Cycles>(std::llround(h * half)); });
        st_.halves += st_.framing.halves();
    }
    st_.line_free_at = s.end;
    st_.streaming = !q.burst;
    st_.sending.push_back(s);
    --st_.queued_bytes;
    if (++q.next == q.bytes->size()) st_.queued.pop_front();
}

// The next frame starts where the one before ends, or later.
Cycles Terminal::final_before() const {
    if (st_.queued.empty()) return ~Cycles{0};
    return std::max(st_.queued.front().earliest, st_.line_free_at);
}

bool Terminal::put_more() {
    if (st_.queued.empty()) return false;
    put_next();
    return true;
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
        if (st_.sending.empty() && !st_.queued.empty()) put_next();
        done_sending(s);
        return;
    }
    if (!done) return;
    const Received r = sampler_.take(st_.framing, points, timing());
    if (!r.aborted && sink_) sink_(static_cast<std::uint8_t>(r.data), r.done, r.framing_error);
}

}  // namespace sim
