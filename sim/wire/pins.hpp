// The board's pins: each pin something is wired to is a Line, found by its
// port and number, where the chip's models and the parts outside the chip
// attach.  A pin has at most one driver; any number of parts may listen.
// The map is the board's wiring, so a part attached to a pin that is not
// there, or a second driver on a pin, is refused when the board is built,
// with the pin and the parts named.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "sim/wire/line.hpp"

namespace sim {

// A GPIO pin by its port letter and number: PA0 is {'A', 0}.
struct Pin {
    char port;
    unsigned number;
    std::string name() const;  // "PA0"
    bool operator==(const Pin&) const = default;
    bool operator<(const Pin& o) const { return port != o.port ? port < o.port : number < o.number; }
};

class PinMap {
  public:
    static constexpr unsigned kPinsPerPort = 16;

    PinMap() = default;
    // The pins brought out on the board, each a line that idles high.
    explicit PinMap(std::initializer_list<Pin> pins);
    PinMap(const PinMap&) = delete;  // the parts attached hold its lines
    PinMap& operator=(const PinMap&) = delete;

    // Brings one more pin out.  std::invalid_argument for a pin that is
    // there already, or no pin (a port letter A to Z, a number below 16).
    Line& add(Pin pin);
    bool has(Pin pin) const { return pins_.count(pin) != 0; }
    // The pin's line; std::out_of_range when the board has no such pin.
    Line& line(Pin pin);
    const Line& line(Pin pin) const;

    // `who` drives the pin: its transmitter puts the edges on the line.
    // std::logic_error when another part drives it already.
    Line& drive(Pin pin, const std::string& who);
    // `who` reads the pin.
    Line& listen(Pin pin, const std::string& who);

    // Who drives a pin ("" for nobody) and who reads it, in the order they
    // attached.
    struct Wiring {
        Pin pin;
        std::string driver;
        std::vector<std::string> listeners;
    };
    const Wiring& wiring(Pin pin) const;
    // Every pin, in port and number order (PA0, PA1, ..., PB0, ...).
    std::vector<Pin> pins() const;

    // The edges of every line, for a checkpoint of the board; the wiring is
    // not part of it.  restore() takes only what save() of the same map
    // made (std::invalid_argument otherwise).
    struct Saved {
        std::vector<std::pair<Pin, Line::Saved>> lines;
    };
    Saved save() const;
    void restore(const Saved& s);

  private:
    struct Entry {
        Line line;
        Wiring wiring;
    };
    Entry& entry(Pin pin);
    const Entry& entry(Pin pin) const;

    std::map<Pin, Entry> pins_;  // node-based: a line stays where it is
};

}  // namespace sim
