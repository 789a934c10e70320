// A Value Change Dump (IEEE 1364) of USART0's pins and state, for logic
// analyser software such as PulseView, sigrok-cli or GTKWave.
//
// The time unit is 1 ns.  A cycle of the 19 MHz clock is 52.63 ns, so each
// change is written at its cycle times 1000/19, rounded to the nearest ns;
// the rounding never adds up, as every time comes from the cycle count.
//
// Signals: the board's pins (PA0, USART0 TX, and PA1, USART0 RX) at the top, and in scope
// usart0 the TXBL and RXDATAV flags and the frames each direction holds
// (buffer plus shift register, 0 to 3) in binary: tx_frames_1 and
// tx_frames_0, rx_frames_1 and rx_frames_0.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sim/chip/usart.hpp"
#include "sim/wire/pins.hpp"

namespace sim {

// Nanoseconds at the 19 MHz clock, rounded to the nearest.
std::uint64_t cycles_to_ns(Cycles cycles);

class VcdWriter {
  public:
    // Writes the header at once; the changes follow as flush() allows.
    // Every pin of `pins` is a signal, named as the pin.
    VcdWriter(std::ostream& out, PinMap& pins, Usart& usart);
    // Lets go of the pins and USART0, which outlive it.
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Writes the changes before `before`.  Nothing can still change there:
    // pins are driven from the present on, flags change in the present, and
    // the terminal's queued frames are put on PA1 up to `before` first.
    void flush(Cycles before);
    // Writes everything, and a last time stamp at `end`.  The file ends
    // there: the pins and USART0 are no longer followed.
    void finish(Cycles end);
    // While paused the pins and flags are not followed: the board replays
    // a stretch of its history that the file has already.
    void pause(bool paused) { paused_ = paused; }

  private:
    // The pins come first, then USART0's signals in this order.
    enum UsartSignal : unsigned { kTxbl, kRxdatav, kTxFrames1, kTxFrames0, kRxFrames1, kRxFrames0, kUsartSignals };
    using Signal = unsigned;
    struct SignalInfo {
        std::string id, name;
        bool in_usart0;
    };
    void change(Cycles when, Signal s, unsigned value);
    void take_back(Signal s, Cycles from);  // a pin's edges from `from` on
    void write_until(Cycles before);
    std::string value_text(Signal s, unsigned value) const;
    void detach();

    std::ostream& out_;
    std::vector<Line*> lines_;  // the pins'
    Usart* usart_ = nullptr;    // while followed
    std::vector<SignalInfo> signals_;
    std::multimap<Cycles, std::pair<Signal, unsigned>> pending_;
    std::vector<unsigned> last_;  // the value last recorded per signal
    std::uint64_t last_ns_ = 0;
    bool stamped_ = false;
    bool paused_ = false;
};

}  // namespace sim
