// The board's pin map: where parts attach, and the wiring mistakes it refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sim/wire/pins.hpp"

namespace sim::test {
namespace {

constexpr Pin PA0{'A', 0}, PA1{'A', 1}, PB15{'B', 15}, PA7{'A', 7};

// What a call throws, and its message.
template <typename E, typename F>
std::string Refusal(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(Pins, ANameIsPortAndNumber) {
    EXPECT_EQ(PA0.name(), "PA0");
    EXPECT_EQ(PB15.name(), "PB15");
}

TEST(Pins, EachPinIsALineOfItsOwnInPortOrder) {
    PinMap pins{PB15, PA1, PA0};
    EXPECT_EQ(pins.pins(), (std::vector<Pin>{PA0, PA1, PB15}));
    EXPECT_NE(&pins.line(PA0), &pins.line(PA1));
    pins.line(PA0).drive(10, false);
    EXPECT_FALSE(pins.line(PA0).level_at(10));
    EXPECT_TRUE(pins.line(PA1).level_at(10)) << "a line idles high";
}

TEST(Pins, PartsAttachAsDriverAndListeners) {
    PinMap pins{PA0, PA1};
    Line& tx = pins.drive(PA0, "USART0");
    Line& heard = pins.listen(PA0, "the terminal");
    pins.listen(PA0, "a logic analyser");
    EXPECT_EQ(&tx, &heard) << "both ends of one wire";
    EXPECT_EQ(pins.wiring(PA0).driver, "USART0");
    EXPECT_EQ(pins.wiring(PA0).listeners, (std::vector<std::string>{"the terminal", "a logic analyser"}));
    EXPECT_EQ(pins.wiring(PA1).driver, "");
}

struct Mistake {
    const char* name;
    void (*make)(PinMap&);
    const char* message;
};

class Refused : public ::testing::TestWithParam<Mistake> {};

TEST_P(Refused, AWiringMistakeIsRefusedWithThePinAndPartsNamed) {
    PinMap pins{PA0, PA1};
    pins.drive(PA0, "USART0");
    std::string what;
    try {
        GetParam().make(pins);
        what = "(nothing thrown)";
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_EQ(what, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, Refused,
    ::testing::Values(
        Mistake{"second_driver", [](PinMap& p) { p.drive(PA0, "the terminal"); },
                "PA0 is driven by USART0 already: the terminal cannot drive it too"},
        Mistake{"drive_an_absent_pin", [](PinMap& p) { p.drive(PA7, "TIMER0"); }, "PA7 is not wired on this board"},
        Mistake{"listen_to_an_absent_pin", [](PinMap& p) { p.listen(PB15, "the terminal"); },
                "PB15 is not wired on this board"},
        Mistake{"add_twice", [](PinMap& p) { p.add(PA1); }, "PA1 is on the board already"},
        Mistake{"no_such_port", [](PinMap& p) { p.add({'a', 0}); },
                "no such pin: port a, pin 0 (ports are A to Z, pins 0 to 15)"},
        Mistake{"no_such_number", [](PinMap& p) { p.add({'C', 16}); },
                "no such pin: port C, pin 16 (ports are A to Z, pins 0 to 15)"}),
    [](const ::testing::TestParamInfo<Mistake>& i) { return i.param.name; });

TEST(Pins, TheKindsOfRefusal) {
    PinMap pins{PA0};
    pins.drive(PA0, "USART0");
    EXPECT_THROW(pins.line(PA1), std::out_of_range);
    EXPECT_THROW(pins.drive(PA0, "x"), std::logic_error);
    EXPECT_THROW(pins.add(PA0), std::invalid_argument);
    EXPECT_FALSE(pins.has(PA1));
    EXPECT_NE(Refusal<std::out_of_range>([&] { (void)pins.wiring(PA1); }), "(nothing thrown)");
}

// A checkpoint holds every line's edges, and only fits the map it came from.
TEST(Pins, ACheckpointGivesBackEveryLine) {
    PinMap pins{PA0, PA1};
    pins.line(PA0).drive(100, false);
    pins.line(PA1).drive(200, false);
    const PinMap::Saved saved = pins.save();
    pins.line(PA0).cut(50);
    pins.line(PA1).cut(50);
    pins.restore(saved);
    EXPECT_FALSE(pins.line(PA0).level_at(150));
    EXPECT_TRUE(pins.line(PA1).level_at(150));
    EXPECT_FALSE(pins.line(PA1).level_at(250));

    PinMap other{PA0, PB15};
    EXPECT_EQ(Refusal<std::invalid_argument>([&] { other.restore(saved); }),
              "a checkpoint of another pin map: PA1");
    PinMap smaller{PA0};
    EXPECT_EQ(Refusal<std::invalid_argument>([&] { smaller.restore(saved); }), "a checkpoint of another pin map");
}

}  // namespace
}  // namespace sim::test
