#include "sim/chip/gpio.hpp"

#include <array>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::array kRegisters{
    RegisterInfo{"PA_MODEL", Gpio::kPaModel, kWord, 0},
};

constexpr std::array<const char*, 16> kModeNames{
    "disabled",
    "input",
    "input with pull",
    "input with pull and filter",
    "push-pull",
    "push-pull alternate",
    "open-drain wired-or",
    "open-drain wired-or with pull-down",
    "open-drain wired-and",
    "open-drain wired-and with filter",
    "open-drain wired-and with pull-up",
    "open-drain wired-and with pull-up and filter",
    "open-drain wired-and alternate",
    "open-drain wired-and alternate with filter",
    "open-drain wired-and alternate with pull-up",
    "open-drain wired-and alternate with pull-up and filter",
};
}  // namespace

Gpio::Gpio(Diagnostics& diagnostics, const Cmu& cmu) : ChipPeripheral("GPIO", kBase, diagnostics), cmu_(cmu) {}

std::span<const RegisterInfo> Gpio::registers() const { return kRegisters; }

unsigned Gpio::mode(unsigned pin) const {
    if (pin >= kModelPins) throw std::out_of_range("GPIO port A pin " + std::to_string(pin) + " is not modelled");
    return (stored(kRegisters[0]) >> (4 * pin)) & 0xF;
}

bool Gpio::is_push_pull(unsigned pin) const {
    const unsigned m = mode(pin);
    return m == kPushPull || m == kPushPullAlt;
}

bool Gpio::is_input(unsigned pin) const {
    const unsigned m = mode(pin);
    return m >= kInput && m <= kInputPullFilter;
}

std::string Gpio::describe_mode(unsigned mode) {
    return std::string(kModeNames.at(mode)) + " (mode " + std::to_string(mode) + ")";
}

std::string Gpio::describe(unsigned pin) const { return describe_mode(mode(pin)); }

}  // namespace sim
