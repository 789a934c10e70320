// The serial terminal at the other end of the cable from a UART: it drives
// one line (the UART's RX pin) with 8N1 frames at its own baud rate and
// reads the other (its TX pin) the way a UART does, finding each start bit
// and sampling every bit once, in the middle of where its own clock puts
// the bit.  It is outside the chip: a reset of the chip does not touch it.
// The UART it faces handles its events in order with its own (handle_next),
// since a byte sent in burst mode goes straight into that UART's receiver.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/wire/line.hpp"

namespace sim {

class Terminal : private LineSource {
  public:
    static constexpr double kDefaultBaud = 115'200.0;

    // A byte the terminal read from PA0: when its stop bit was sampled, and
    // whether that stop bit was low.
    using Sink = std::function<void(std::uint8_t byte, Cycles when, bool framing_error)>;

    // A frame the terminal sent.  `index` counts the terminal's bytes from 0.
    struct Sent {
        std::uint8_t byte;
        Cycles start, end;
        std::size_t index;
        bool burst;  // put straight into the receiver, not on the line
    };

    Terminal(Line& out, Line& in);
    ~Terminal();
    Terminal(const Terminal&) = delete;  // the line it drives knows it
    Terminal& operator=(const Terminal&) = delete;

    void on_receive(Sink sink) { sink_ = std::move(sink); }

    void set_baud(double baud);  // > 0; std::invalid_argument otherwise
    double baud() const { return st_.baud; }
    long double bit_cycles() const;
    // An 8N1 frame at the terminal's rate, rounded to the nearest cycle.
    Cycles frame_cycles() const;
    const Framing& framing() const { return st_.framing; }

    // Sends each of `bytes` in a frame that starts at the latest of
    // `not_before`, the end of the previous frame and `now`.  Back-to-back
    // frames continue one stream of bit times.  In burst mode there is no
    // frame on the line: the byte is handed to the receiver at that start
    // time.  The frames go on the line as it is looked at (see LineSource),
    // each as it would have at once: with the rate and mode of now.
    void send(std::string bytes, Cycles not_before, Cycles now);
    void set_burst(bool burst) {
        st_.burst = burst;
        ++changes_;
    }
    bool burst() const { return st_.burst; }

    // Frames on the line not yet over, oldest first (the first of those
    // still to go is always among them); the bytes sent and not yet over,
    // and all the bytes sent so far.
    const std::deque<Sent>& sending() const { return st_.sending; }
    std::size_t pending() const { return st_.sending.size() + st_.queued_bytes; }
    std::size_t sent_count() const { return st_.sent; }
    // The frame whose start bit began at or before `t`, latest first, among
    // those still remembered.
    std::optional<Sent> frame_at(Cycles t) const;

    // The next cycle at which the terminal finishes a frame, sent or read,
    // and the next at which one it sent is over.
    std::optional<Cycles> next_event() const;
    std::optional<Cycles> next_sent_end() const;
    // Handles that one event: a frame of its own that is over goes to
    // `done_sending`, a frame read goes to the sink.
    void handle_next(const std::function<void(const Sent&)>& done_sending);

    // What the terminal keeps besides its sampler, the lines and the sink
    // (its wiring); a checkpoint copies it whole, so whatever is added to
    // the terminal goes in here.
    // Bytes sent and not yet on the line, with what their frames depend on.
    // A checkpoint shares the bytes: they never change once sent.
    struct Queued {
        std::shared_ptr<const std::string> bytes;
        std::size_t next = 0;  // the first not yet on the line
        Cycles earliest = 0;   // the latest of not_before and the present when sent
        double baud = kDefaultBaud;
        bool burst = false;
        std::size_t first_index = 0;  // Sent::index of bytes[0]
    };

    struct State {
        Framing framing{};
        double baud = kDefaultBaud;
        bool burst = false;
        // The stream of back-to-back frames being sent: its first start edge and
        // the half bit times since.
        Cycles origin = 0, line_free_at = 0;
        std::uint64_t halves = 0;
        double stream_baud = kDefaultBaud;  // the rate its bit times count at
        bool streaming = false;  // the last frame went on the line and the next may follow it
        std::deque<Sent> sending;
        std::deque<Sent> history;  // frames over, for frame_at()
        std::deque<Queued> queued;
        std::size_t queued_bytes = 0;
        std::size_t sent = 0;
    };

    struct Saved {
        Sampler::Saved sampler;
        State state;
    };
    Saved save() const;
    void restore(const Saved& s);

    // Changes with each send, rate or mode set and restore: what a receiver
    // that keeps its next event worked out cannot see on the line.
    std::uint64_t changes() const { return changes_; }

  private:
    Cycles final_before() const override;
    bool put_more() override;
    // Puts the next queued byte's frame on the line (or hands it over, in
    // burst mode).
    void put_next();

    Samples sample_points(unsigned index) const;
    std::uint64_t timing() const;  // what the sample points depend on

    Line& out_;
    Line& in_;
    Sampler sampler_;
    Sink sink_;
    std::uint64_t changes_ = 0;

    State st_;
};

}  // namespace sim
