#include "sim/wire/pins.hpp"

#include <stdexcept>

namespace sim {

std::string Pin::name() const { return std::string("P") + port + std::to_string(number); }

PinMap::PinMap(std::initializer_list<Pin> pins) {
    for (const Pin& p : pins) add(p);
}

Line& PinMap::add(Pin pin) {
    if (pin.port < 'A' || pin.port > 'Z' || pin.number >= kPinsPerPort) {
        throw std::invalid_argument("no such pin: port " + std::string(1, pin.port) + ", pin " +
                                    std::to_string(pin.number) + " (ports are A to Z, pins 0 to 15)");
    }
    const auto [it, added] = pins_.try_emplace(pin);
    if (!added) throw std::invalid_argument(pin.name() + " is on the board already");
    it->second.wiring.pin = pin;
    return it->second.line;
}

PinMap::Entry& PinMap::entry(Pin pin) {
    return const_cast<Entry&>(static_cast<const PinMap&>(*this).entry(pin));
}

const PinMap::Entry& PinMap::entry(Pin pin) const {
    const auto it = pins_.find(pin);
    if (it == pins_.end()) throw std::out_of_range(pin.name() + " is not wired on this board");
    return it->second;
}

Line& PinMap::line(Pin pin) { return entry(pin).line; }
const Line& PinMap::line(Pin pin) const { return entry(pin).line; }

Line& PinMap::drive(Pin pin, const std::string& who) {
    Entry& e = entry(pin);
    if (!e.wiring.driver.empty()) {
        throw std::logic_error(pin.name() + " is driven by " + e.wiring.driver + " already: " + who +
                               " cannot drive it too");
    }
    e.wiring.driver = who;
    return e.line;
}

Line& PinMap::listen(Pin pin, const std::string& who) {
    Entry& e = entry(pin);
    e.wiring.listeners.push_back(who);
    return e.line;
}

const PinMap::Wiring& PinMap::wiring(Pin pin) const { return entry(pin).wiring; }

std::vector<Pin> PinMap::pins() const {
    std::vector<Pin> out;
    out.reserve(pins_.size());
    for (const auto& [pin, e] : pins_) out.push_back(pin);
    return out;
}

PinMap::Saved PinMap::save() const {
    Saved s;
    s.lines.reserve(pins_.size());
    for (const auto& [pin, e] : pins_) s.lines.emplace_back(pin, e.line.save());
    return s;
}

void PinMap::restore(const Saved& s) {
    if (s.lines.size() != pins_.size()) throw std::invalid_argument("a checkpoint of another pin map");
    auto it = pins_.begin();
    for (const auto& [pin, saved] : s.lines) {
        if (it->first != pin) throw std::invalid_argument("a checkpoint of another pin map: " + pin.name());
        it->second.line.restore(saved);
        ++it;
    }
}

}  // namespace sim
