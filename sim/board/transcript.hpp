// What a run has said: the bytes the terminal showed and when, the trace of
// register accesses, the warnings; each handed to its sink as it comes, and
// none of them while the board replays what has been said already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/types.hpp"

namespace sim {

class Transcript {
  public:
    using OutputSink = std::function<void(std::uint8_t, Cycles)>;
    using TraceSink = std::function<void(const Access&)>;
    using WarningSink = std::function<void(const Warning&)>;

    // `keep_trace`: the accesses are kept, not only handed to the sink.
    explicit Transcript(bool keep_trace) : keep_trace_(keep_trace) {}

    void set_output_sink(OutputSink sink) { live_.output = std::move(sink); }
    void set_trace_sink(TraceSink sink) { live_.trace = std::move(sink); }
    void set_warning_sink(WarningSink sink) { live_.warning = std::move(sink); }
    // Whether an access is wanted at all: kept, or a sink waits for it.
    bool wants_trace() const { return keep_trace_ || live_.trace != nullptr; }

    // A byte the terminal showed.
    void output(std::uint8_t byte, Cycles when);
    // True the first time only: the terminal's first framing error is told,
    // the rest only show as garbled bytes.
    bool first_terminal_ferr() {
        const bool first = !told_terminal_ferr_;
        told_terminal_ferr_ = true;
        return first;
    }
    void access(Access a);
    void warn(Warning w);

    // While muted (the board replays its history) nothing reaches the
    // sinks; what is said is still kept.
    void mute(bool muted);

    const std::string& output() const { return whole_.output; }
    const std::vector<Cycles>& output_times() const { return whole_.output_times; }
    const std::vector<Access>& trace() const { return whole_.trace; }
    const std::vector<Warning>& warnings() const { return whole_.warnings; }

    // Everything said, so that a restore that shortened it can put it back.
    struct Whole {
        std::string output;
        std::vector<Cycles> output_times;
        std::vector<Access> trace;
        std::vector<Warning> warnings;
    };
    const Whole& whole() const { return whole_; }
    void restore_whole(Whole w) { whole_ = std::move(w); }

    // A checkpoint holds how much had been said, and the contents come back
    // from a later Whole of the same run (without one they stay as they are).
    struct State {
        std::size_t output = 0, trace = 0, warnings = 0;
        bool told_terminal_ferr = false;
    };
    State state() const;
    void restore(const State& s, const Whole* whole);

  private:
    struct Sinks {
        OutputSink output;
        TraceSink trace;
        WarningSink warning;
    };
    bool keep_trace_;
    Sinks live_, muted_;
    bool is_muted_ = false;
    bool told_terminal_ferr_ = false;
    Whole whole_;
};

}  // namespace sim
