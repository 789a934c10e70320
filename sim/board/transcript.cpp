#include "sim/board/transcript.hpp"

#include <algorithm>

namespace sim {

namespace {
// The first n elements of `from`, at most all of them.
template <typename V>
V first(const V& from, std::size_t n) {
    return V(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(from.size(), n)));
}
}  // namespace

void Transcript::output(std::uint8_t byte, Cycles when) {
    whole_.output += static_cast<char>(byte);
    whole_.output_times.push_back(when);
    if (live_.output) live_.output(byte, when);
}

void Transcript::access(Access a) {
    if (live_.trace) live_.trace(a);
    if (keep_trace_) whole_.trace.push_back(std::move(a));
}

void Transcript::warn(Warning w) {
    if (live_.warning) live_.warning(w);
    whole_.warnings.push_back(std::move(w));
}

void Transcript::mute(bool muted) {
    if (muted == is_muted_) return;
    is_muted_ = muted;
    if (muted) {
        muted_ = std::move(live_);
        live_ = {};
    } else {
        live_ = std::move(muted_);
        muted_ = {};
    }
}

Transcript::State Transcript::state() const {
    return {whole_.output.size(), whole_.trace.size(), whole_.warnings.size(), told_terminal_ferr_};
}

void Transcript::restore(const State& s, const Whole* whole) {
    told_terminal_ferr_ = s.told_terminal_ferr;
    if (whole == nullptr) return;
    whole_.output.assign(whole->output, 0, std::min(whole->output.size(), s.output));
    whole_.output_times = first(whole->output_times, s.output);
    whole_.trace = first(whole->trace, s.trace);
    whole_.warnings = first(whole->warnings, s.warnings);
}

}  // namespace sim
