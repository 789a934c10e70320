// A serial line as the pins see it: a wire that idles high, the frames a
// transmitter puts on it as edges in virtual time, and a receiver that finds
// a start bit's falling edge and samples each bit where its own clock says
// the middle is.
//
// A frame's edges are all known when its transmission starts, and a receiver
// samples a frame once, when its last sample is due: the line costs a few
// calculations per frame, never an event per bit, so skipping time stays as
// cheap as without it.  A transmitter with much queued (a terminal given a
// file) puts its frames on the line as they are looked at, not all at once:
// the line holds the frames around the present, whatever is still to come.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/time.hpp"

namespace sim {

enum class Parity { None, Even, Odd };

// The shape of a frame: a start bit, the data bits LSB first, an optional
// parity bit, then stop bits; lengths in half bit times, since a half and a
// one-and-a-half stop bit exist.
struct Framing {
    unsigned data_bits = 8;
    Parity parity = Parity::None;
    unsigned stop_halves = 2;
    // Stop bits a receiver checks: the chip verifies the first one only, and
    // none after a half stop bit.
    unsigned stop_bits_checked = 1;

    unsigned bits_before_stop() const { return 1 + data_bits + (parity == Parity::None ? 0 : 1); }
    std::uint64_t halves() const { return 2 * std::uint64_t{bits_before_stop()} + stop_halves; }
    std::string describe() const;  // "8N1", "7E2", "8O1.5"
    bool operator==(const Framing&) const = default;
};

// The parity bit sent with `data` (its low `bits` bits).
bool parity_bit(std::uint32_t data, unsigned bits, Parity parity);

// Where the rest of a line's edges come from when a transmitter does not
// put them all on at once.  The line as it stands is final before
// final_before(): no edge added later comes earlier.  put_more() adds the
// next piece (a frame), false when nothing more is queued.
class LineSource {
  public:
    virtual Cycles final_before() const = 0;
    virtual bool put_more() = 0;

  protected:
    ~LineSource() = default;
};

// One wire.  Edges are added in time order, possibly ahead of the present:
// a transmitter puts a whole frame on the line when it starts sending it.
// Every question about the line is answered as if its source had put all
// it holds on it: the line asks the source for more until the answer is
// final, so a question stays a question (const) even when edges come.
class Line {
  public:
    // Hears of each edge as it is added; `cut` true when edges after `when`
    // were taken back first (see cut()).
    using Observer = std::function<void(Cycles when, bool level, bool cut)>;

    void set_observer(Observer observer) { observer_ = std::move(observer); }
    // The source is wiring, like the observer: the one that drives the line.
    void set_source(LineSource* source) { source_ = source; }
    // Puts on what the source holds until the level at `t` is final.
    void reach(Cycles t) const;

    // From `at` on the line is at `level` (at >= the last edge).
    void drive(Cycles at, bool level);
    // The transmitter stops at `at`: edges from then on are taken back and the
    // line idles high from there, as when the chip resets mid-frame.
    void cut(Cycles at);
    // The level during cycle `t`: that of the last edge at or before t.
    bool level_at(Cycles t) const;
    // The same for times that only grow, from `hint` on: start it with
    // place(t0) for the first time t0, and it keeps the place between calls.
    bool level_at(Cycles t, std::size_t& hint) const;
    std::size_t place(Cycles t) const;  // the edges before t
    // The first high-to-low edge at or after `t`.
    std::optional<Cycles> falling_edge_from(Cycles t) const;
    // Edges before `t` are no longer asked about (the cost is the edges
    // dropped, however many follow).
    void forget_before(Cycles t);
    // Changes whenever an edge is added or taken back.
    std::uint64_t version() const { return version_; }

    // The wire's edges, for a checkpoint of the board: every member below
    // but the observer and the source, which are the wiring and not the
    // wire (the source saves what it has not put on yet).
    struct Saved {
        std::uint64_t version;
        bool before_first;
        std::deque<std::pair<Cycles, bool>> edges;
    };
    Saved save() const { return {version_, before_first_, edges_}; }
    // The observer hears nothing of it: it is told of edges as they come.
    void restore(const Saved& s);

  private:
    std::uint64_t version_ = 0;
    bool before_first_ = true;  // the level before the first edge kept
    std::deque<std::pair<Cycles, bool>> edges_;
    Observer observer_;
    LineSource* source_ = nullptr;
};

// Where a transmitter's bit boundaries fall: `boundary(h)` is the offset, in
// cycles, of the end of half bit `h` of a stream from the stream's first
// start edge.  Computing every boundary from the stream's origin keeps a
// fractional bit time from adding up rounding over a long stream.
using Boundaries = std::function<Cycles(std::uint64_t halves)>;

// Puts the frame for `data` on `line`, starting at half bit `first_half` of
// the stream that began at `origin`; returns the cycle its stop bits end.
Cycles put_frame(Line& line, const Framing& framing, std::uint32_t data, Cycles origin, std::uint64_t first_half,
                 const Boundaries& boundary);

// Where a receiver samples: the offsets, in cycles from the start bit's
// falling edge, of the samples it takes of bit `index` (0 is the start bit).
// One sample is read as it is; three are decided by majority vote.
struct Samples {
    std::array<Cycles, 3> at{};
    unsigned count = 0;
};
using SamplePoints = std::function<Samples(unsigned index)>;

struct Received {
    bool aborted = false;          // the start bit sampled high: a glitch, not a frame
    std::uint32_t data = 0;
    bool framing_error = false;    // a checked stop bit sampled low
    bool parity_error = false;
    Cycles edge = 0;               // the start bit's falling edge
    Cycles done = 0;               // the last sample taken
};

// A receiver's view of one line: it waits for a falling edge, then samples
// the frame that edge starts.  Idle again after its last sample, it looks
// for the next falling edge from there on; an edge that came while it was
// still busy with the previous frame is not seen.
class Sampler {
  public:
    explicit Sampler(Line& line) : line_(line) {}

    // Looks for a start edge at or after `t` (and never before an earlier
    // setting); what the line did before then is forgotten.
    void listen_from(Cycles t);
    Cycles listening_from() const { return from_; }

    // When the frame that follows on the line will have been sampled, as the
    // line stands now.  `timing` names the sample points: the answer is kept
    // until the line, the framing or the timing changes, since a model asks
    // at every register access.
    std::optional<Cycles> next_done(const Framing& framing, const SamplePoints& points, std::uint64_t timing) const;
    // Samples that frame (call once the present has reached next_done()).
    Received take(const Framing& framing, const SamplePoints& points, std::uint64_t timing);

    struct Saved;
    Saved save() const;
    void restore(const Saved& s);

  private:
    Received sample(Cycles edge, const Framing& framing) const;
    bool bit_at(Cycles edge, unsigned index, Cycles& last, std::size_t& hint) const;
    // The sample points of every bit of a frame, worked out once per timing.
    void tabulate(const Framing& framing, const SamplePoints& points, std::uint64_t timing) const;

    struct Answer {
        std::uint64_t version;
        Cycles from;
        Framing framing;
        std::uint64_t timing;
        std::optional<Received> frame;
    };
    // The frame that follows, sampled as the line stands (cached).
    const std::optional<Received>& following(const Framing& framing, const SamplePoints& points,
                                             std::uint64_t timing) const;

    Line& line_;
    Cycles from_ = 0;
    mutable std::optional<Answer> answer_;
    mutable std::vector<Samples> table_;
    mutable std::optional<std::pair<Framing, std::uint64_t>> tabulated_;

  public:
    // Where it listens, with what it worked out from the line as it stood
    // then: the answers are kept with the line's version they belong to.
    struct Saved {
        Cycles from;
        std::optional<Answer> answer;
        std::vector<Samples> table;
        std::optional<std::pair<Framing, std::uint64_t>> tabulated;
    };
};

inline Sampler::Saved Sampler::save() const { return {from_, answer_, table_, tabulated_}; }
inline void Sampler::restore(const Saved& s) {
    from_ = s.from;
    answer_ = s.answer;
    table_ = s.table;
    tabulated_ = s.tabulated;
}

}  // namespace sim
