// What the base class does for every model: access widths, offsets the model
// does not know, narrow writes, reset.  Register offsets are written out here
// rather than taken from the models' headers, so a wrong constant fails.
#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <utility>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/tests/usart_wiring.hpp"
#include "sim/chip/usart.hpp"

namespace sim::test {
namespace {

struct Board {
    Recorder diag;
    Emu emu{diag};
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    Board() {
        cmu.write(0x0B0, 4, 0x08, 0);  // GPIO clock
        cmu.write(0x0C0, 4, 0x10, 0);  // USART0 clock
        diag.clear();
    }
    Peripheral& block(const std::string& name) {
        if (name == "EMU") return emu;
        if (name == "CMU") return cmu;
        if (name == "GPIO") return gpio;
        return usart;
    }
};

TEST(Blocks, BaseAddresses) {
    Board b;
    EXPECT_EQ(b.emu.base(), 0x400E3000u);
    EXPECT_EQ(b.cmu.base(), 0x400E4000u);
    EXPECT_EQ(b.gpio.base(), 0x4000A000u);
    EXPECT_EQ(b.usart.base(), 0x40010000u);
}

struct WidthCase {
    const char* block;
    std::uint32_t offset;
    unsigned size;
    bool write;
    bool warned;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.block << " +" << hex(c.offset) << (c.write ? " write " : " read ") << c.size;
}

class Widths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(Widths, OnlyDisallowedSizesReported) {
    const WidthCase& c = GetParam();
    Board b;
    Peripheral& p = b.block(c.block);
    if (c.write) {
        p.write(c.offset, c.size, 0, 100);
    } else {
        (void)p.read(c.offset, c.size, 100);
    }
    const bool warned = b.diag.has(c.write ? " write of " : " read of ");
    EXPECT_EQ(warned, c.warned) << c.block << " " << p.register_name(c.offset) << " size " << c.size << "\n"
                                << b.diag.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Widths,
    ::testing::Values(WidthCase{"USART0", 0x040, 4, false, false},  // IF, word
                      WidthCase{"USART0", 0x040, 1, false, false},  // IF, byte
                      WidthCase{"USART0", 0x040, 2, false, true},   // IF, halfword
                      WidthCase{"USART0", 0x014, 1, true, true},    // CLKDIV, byte
                      WidthCase{"USART0", 0x014, 4, true, false},   // CLKDIV, word
                      WidthCase{"USART0", 0x034, 1, true, false},   // TXDATA, byte
                      WidthCase{"USART0", 0x01C, 1, false, false},  // RXDATA, byte
                      WidthCase{"USART0", 0x00C, 1, true, true},    // CMD, byte
                      WidthCase{"CMU", 0x090, 1, false, true},      // STATUS, byte
                      WidthCase{"EMU", 0x040, 2, true, true},       // DCDCCTRL, halfword
                      WidthCase{"GPIO", 0x004, 4, true, false}),    // PA_MODEL, word
    [](const ::testing::TestParamInfo<WidthCase>& i) {
        const WidthCase& c = i.param;
        return std::string(c.block) + "_" + hex(c.offset) + (c.write ? "_write" : "_read") + std::to_string(c.size);
    });

TEST(Widths, NarrowWriteLandsOnItsBytes) {
    Board b;
    b.emu.write(0x03C, 4, 0x11223344, 0);  // PWRCTRL, plain storage
    b.emu.write(0x03D, 1, 0xAB, 0);
    EXPECT_EQ(b.emu.read(0x03C, 4, 0), 0x1122AB44u);
    b.emu.write(0x03E, 2, 0xCDEF, 0);
    EXPECT_EQ(b.emu.read(0x03C, 4, 0), 0xCDEFAB44u);
}

TEST(Widths, MisalignedWordKeepsOnlyTheBytesInsideTheRegister) {
    Board b;
    b.emu.write(0x040, 4, 0x11223344, 0);
    b.emu.write(0x042, 4, 0xAABBCCDD, 0);
    EXPECT_EQ(b.emu.read(0x040, 4, 0), 0xCCDD3344u);
    EXPECT_TRUE(b.diag.has("word write of DCDCCTRL at +0x42")) << b.diag.dump();
}

// The run goes on as on the chip, where such an offset is a register the
// model leaves out; the first access at each offset says so, by the
// register's name where the manual gives one (GPIO +0x200 is PK_PINLOCKN).
TEST(UnknownOffsets, ReadBackWhatWasWrittenAndAreReportedOnceEach) {
    Board b;
    const std::pair<Peripheral*, std::array<const char*, 3>> cases[] = {
        {&b.emu, {"+0x200", "+0x200", "+0x201"}},
        {&b.cmu, {"+0x200", "+0x200", "+0x201"}},
        {&b.gpio, {"PK_PINLOCKN", "PK_PINLOCKN (+0x200)", "PK_PINLOCKN+1 (+0x201)"}},
        {&b.usart, {"+0x200", "+0x200", "+0x201"}},
    };
    for (const auto& [p, says] : cases) {
        b.diag.clear();
        EXPECT_EQ(p->read(0x200, 4, 0), 0u) << p->name();
        p->write(0x200, 4, 0xDEADBEEF, 0);
        p->write(0x201, 1, 0x55, 0);
        EXPECT_EQ(p->read(0x200, 4, 0), 0xDEAD55EFu) << p->name();
        EXPECT_EQ(p->read(0x202, 2, 0), 0xDEADu) << p->name();
        EXPECT_EQ(p->register_name(0x200), says[0]);
        ASSERT_EQ(b.diag.messages.size(), 3u) << b.diag.dump();  // +0x200, +0x201, +0x202
        EXPECT_EQ(b.diag.messages[0].block, p->name());
        EXPECT_EQ(b.diag.messages[0].text, std::string(says[1]) + " is not modelled: a read gives what was last written there");
        EXPECT_EQ(b.diag.messages[1].text, std::string(says[2]) + " is not modelled: a write there is kept but does nothing");
    }
}

// An offset a model leaves out, named as the reference manual names it.
TEST(UnknownOffsets, AreNamedAfterTheManualsRegister) {
    Board b;
    const std::tuple<Peripheral*, std::uint32_t, const char*> cases[] = {
        {&b.gpio, 0x0F4, "PF_MODEL"},   {&b.gpio, 0x000, "PA_CTRL"},   {&b.gpio, 0x22C, "PL_DIN"},
        {&b.gpio, 0x41C, "IF"},         {&b.gpio, 0x454, "LOCK"},      {&b.cmu, 0x010, "HFRCOCTRL"},
        {&b.cmu, 0x0AC, "IEN"},         {&b.emu, 0x004, "STATUS"},     {&b.emu, 0x09C, "VMONIO0CTRL"},
    };
    for (const auto& [p, offset, name] : cases) {
        b.diag.clear();
        p->read(offset, 4, 0);
        EXPECT_EQ(p->register_name(offset), name);
        ASSERT_EQ(b.diag.messages.size(), 1u) << b.diag.dump();
        EXPECT_EQ(b.diag.messages[0].text, std::string(name) + " (+" + sim::hex(offset, 3) +
                                               ") is not modelled: a read gives what was last written there");
    }
}

TEST(UnknownOffsets, ARegisterTheModelOnlyStoresIsNamed) {
    Board b;
    b.usart.write(0x03C, 4, 0x4142, 0);  // TXDOUBLE
    b.usart.write(0x03C, 4, 0x4344, 10);
    EXPECT_EQ(b.usart.read(0x03C, 4, 20), 0x4344u);
    EXPECT_EQ(b.usart.tx_held(), 0u);
    ASSERT_EQ(b.diag.messages.size(), 1u) << b.diag.dump();
    EXPECT_EQ(b.diag.messages[0].text, "TXDOUBLE (+0x03C) is not modelled: the write of 0x4142 is kept but does nothing");
}

// A debugger's access says nothing and takes nothing from the firmware: the
// reports due at the firmware's own first access, to an offset the model
// does not know, a register it only stores, or a block whose clock is off,
// are still made there.
TEST(DebuggerAccesses, SayNothingAndLeaveTheFirmwaresReports) {
    Board b;
    b.cmu.write(0x0C0, 4, 0x00, 0);  // USART0's clock off again
    b.diag.clear();
    {
        const Diagnostics::DebuggerAccess debugger(b.diag);
        b.emu.read(0x200, 4, 0);
        b.usart.read(0x03C, 4, 0);   // TXDOUBLE
        b.usart.read(0x034, 1, 0);   // TXDATA, clock off
        b.usart.write(0x034, 4, 0x41, 0);
        b.emu.read(0x041, 2, 0);     // DCDCCTRL as a halfword
    }
    EXPECT_TRUE(b.diag.messages.empty()) << b.diag.dump();
    b.emu.read(0x200, 4, 1);
    b.usart.read(0x034, 1, 1);
    b.cmu.write(0x0C0, 4, 0x10, 1);
    b.usart.read(0x03C, 4, 2);
    EXPECT_EQ(b.diag.count("+0x200 is not modelled"), 1u) << b.diag.dump();
    EXPECT_EQ(b.diag.count("read of TXDATA while the clock is off"), 1u) << b.diag.dump();
    EXPECT_EQ(b.diag.count("TXDOUBLE (+0x03C) is not modelled"), 1u) << b.diag.dump();
}

// Reset values from the reference manual: the DC-DC converter starts off
// (DCDCCTRL.DCDCMODE = 3) with its other settings at their defaults.
TEST(Emu, RegistersAreWordStorageBackToTheirResetValues) {
    Board b;
    const std::uint32_t offsets[] = {0x038, 0x03C, 0x040, 0x04C, 0x054};
    const char* names[] = {"PWRCFG", "PWRCTRL", "DCDCCTRL", "DCDCMISCCTRL", "DCDCCLIMCTRL"};
    const std::uint32_t resets[] = {0, 0, 0x33, 0x03107706, 0x0100};
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(b.emu.register_name(offsets[i]), names[i]);
        EXPECT_EQ(b.emu.read(offsets[i], 4, 0), resets[i]) << names[i];
        b.emu.write(offsets[i], 4, 0x100 + i, 0);
    }
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(b.emu.read(offsets[i], 4, 0), 0x100 + i);
        EXPECT_EQ(b.emu.value(offsets[i]), 0x100 + i);
    }
    b.emu.reset();
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(b.emu.read(offsets[i], 4, 0), resets[i]) << names[i];
    EXPECT_TRUE(b.diag.messages.empty()) << b.diag.dump();
}

}  // namespace
}  // namespace sim::test
