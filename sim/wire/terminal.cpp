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
    baud_ = baud;
}

Terminal::Saved Terminal::save() const {
    return {sampler_.save(), framing_, baud_, burst_, origin_, line_free_at_, halves_, streaming_, sending_, history_,
            sent_};
}

void Terminal::restore(const Saved& s) {
    sampler_.restore(s.sampler);
    framing_ = s.framing;
    baud_ = s.baud;
    burst_ = s.burst;
    origin_ = s.origin;
    line_free_at_ = s.line_free_at;
    halves_ = s.halves;
    streaming_ = s.streaming;
    sending_ = s.sending;
    history_ = s.history;
    sent_ = s.sent;
}

std::uint64_t Terminal::timing() const { return std::bit_cast<std::uint64_t>(baud_); }

long double Terminal::bit_cycles() const { return static_cast<long double>(kHfrcoHz) / baud_; }

Cycles Terminal::frame_cycles() const {
    return static_cast<Cycles>(std::llround(static_cast<long double>(framing_.halves()) * bit_cycles() / 2));
}

Samples Terminal::sample_points(unsigned index) const {
    Samples s;
    s.at[0] = static_cast<Cycles>(std::llround((index + 0.5) * (kHfrcoHz / baud_)));
    s.count = 1;
    return s;
}

const Terminal::Sent& Terminal::send(std::uint8_t byte, Cycles not_before, Cycles now) {
    const Cycles start = std::max({not_before, line_free_at_, now});
    Sent s{byte, start, start, sent_++, burst_};
    if (!burst_) {
        if (start != line_free_at_ || !streaming_) {
            origin_ = start;
            halves_ = 0;
        }
        const long double half = bit_cycles() / 2;
        s.end = put_frame(out_, framing_, byte, origin_, halves_,
                          [half](std::uint64_t h) { return static_cast<Cycles>(std::llround(h * half)); });
        halves_ += framing_.halves();
    }
    line_free_at_ = s.end;
    streaming_ = !burst_;
    sending_.push_back(s);
    return sending_.back();
}

std::optional<Terminal::Sent> Terminal::frame_at(Cycles t) const {
    for (auto it = sending_.rbegin(); it != sending_.rend(); ++it)
        if (!it->burst && it->start <= t) return *it;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
        if (!it->burst && it->start <= t) return *it;
    return std::nullopt;
}

std::optional<Cycles> Terminal::next_sent_end() const {
    if (sending_.empty()) return std::nullopt;
    return sending_.front().end;
}

std::optional<Cycles> Terminal::next_event() const {
    std::optional<Cycles> next;
    if (!sending_.empty()) next = sending_.front().end;
    const auto points = [this](unsigned i) { return sample_points(i); };
    if (const auto done = sampler_.next_done(framing_, points, timing()); done && (!next || *done < *next)) next = done;
    return next;
}

void Terminal::handle_next(const std::function<void(const Sent&)>& done_sending) {
    const auto points = [this](unsigned i) { return sample_points(i); };
    const auto done = sampler_.next_done(framing_, points, timing());
    if (!sending_.empty() && (!done || sending_.front().end <= *done)) {
        const Sent s = sending_.front();
        sending_.pop_front();
        history_.push_back(s);
        if (history_.size() > kHistory) history_.pop_front();
        done_sending(s);
        return;
    }
    if (!done) return;
    const Received r = sampler_.take(framing_, points, timing());
    if (!r.aborted && sink_) sink_(static_cast<std::uint8_t>(r.data), r.done, r.framing_error);
}

}  // namespace sim
