#include "sim/chip/gpio.hpp"

#include <stdexcept>

namespace sim {

namespace {
// Port A's MODEL: MODEn in bits 4n+3..4n (EFR32xG12 reference manual,
// GPIO_Px_MODEL).
constexpr std::array<Field, Gpio::kModelPins> kModelFields{{
    {"MODE0", 0, 4}, {"MODE1", 4, 4}, {"MODE2", 8, 4}, {"MODE3", 12, 4},
    {"MODE4", 16, 4}, {"MODE5", 20, 4}, {"MODE6", 24, 4}, {"MODE7", 28, 4},
}};

// Name, offset, widths, reset value, fields.
constexpr std::array kRegisters{
    RegisterInfo{"PA_MODEL", Gpio::kPaModel, kWord, 0, true, kModelFields},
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

Gpio::Gpio(Diagnostics& diagnostics, const Cmu& cmu) : ChipPeripheral("GPIO", kBase, diagnostics), cmu_(cmu) {
    reset();
}

std::span<const RegisterInfo> Gpio::registers() const { return kRegisters; }

void Gpio::reset() {
    Peripheral::reset();
    decode_modes();
}

void Gpio::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    Peripheral::on_write(reg, value, now);
    decode_modes();
}

void Gpio::decode_modes() {
    const std::uint32_t model = stored(kRegisters[0]);
    for (unsigned pin = 0; pin < kModelPins; ++pin) modes_[pin] = static_cast<std::uint8_t>(kModelFields[pin].get(model));
}

unsigned Gpio::mode(unsigned pin) const {
    if (pin >= kModelPins) throw std::out_of_range("GPIO port A pin " + std::to_string(pin) + " is not modelled");
    return modes_[pin];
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
