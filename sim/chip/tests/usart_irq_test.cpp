// USART0's request lines from IF and IEN.  Bits written out from the
// reference manual: TXC 0, TXBL 1, RXDATAV 2, RXOF 4, RXUF 5, TXOF 6.
#include <gtest/gtest.h>

#include <map>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/tests/usart_wiring.hpp"
#include "sim/chip/usart_irq.hpp"

namespace sim::test {
namespace {

TEST(UsartLines, EachLineIsItsEnabledFlags) {
    struct Case {
        std::uint32_t if_flags, ien;
        UsartLines lines;
    };
    const Case cases[] = {
        {0x02, 0x04, {false, false}},  // TXBL set, only RXDATAV enabled: the firmware's own setting
        {0x06, 0x04, {true, false}},   // a byte received
        {0x02, 0x02, {false, true}},   // TXBL enabled: the transmit line is high while there is room
        {0x01, 0x01, {false, true}},   // TXC
        {0x40, 0x40, {false, true}},   // TXOF
        {0x10, 0x10, {true, false}},   // RXOF
        {0x20, 0x20, {true, false}},   // RXUF
        {0x77, 0x00, {false, false}},  // nothing enabled
        {0x00, 0x77, {false, false}},  // nothing raised
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usart_lines(c.if_flags, c.ien), c.lines) << "IF " << c.if_flags << " IEN " << c.ien;
    }
    EXPECT_EQ(kIrqUsart0Rx, 12u);
    EXPECT_EQ(kIrqUsart0Tx, 13u);
}

// What the NVIC's inputs see of the lines, with no board polling anything.
struct Inputs final : IrqInput {
    std::map<unsigned, bool> level;
    std::map<unsigned, bool> wired;
    int pushes = 0;
    void set_line(unsigned irq, bool high) override {
        level[irq] = high;
        ++pushes;
    }
    void wire(unsigned irq) override { wired[irq] = true; }
};

constexpr std::uint32_t IFS = 0x044, IFC = 0x048, IEN = 0x04C, CMD = 0x00C, TXDATA = 0x034, ROUTEPEN = 0x074;
constexpr std::uint32_t TXC = 0x01, TXBL = 0x02, RXOF = 0x10;

struct Pushed : ::testing::Test {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    Inputs nvic;

    Pushed() {
        cmu.write(0x0B0, 4, 0x08, 0);  // HFBUSCLKEN0: GPIO
        cmu.write(0x0C0, 4, 0x10, 0);  // HFPERCLKEN0: USART0
        gpio.write(0x004, 4, 0x14, 0);
        usart.write(ROUTEPEN, 4, 0x3, 0);
        usart.rx_irq().connect(nvic, kIrqUsart0Rx);
        usart.tx_irq().connect(nvic, kIrqUsart0Tx);
    }
    bool rx() { return nvic.level.at(kIrqUsart0Rx); }
    bool tx() { return nvic.level.at(kIrqUsart0Tx); }
};

TEST_F(Pushed, ConnectingGivesTheInputTheLinesLevel) {
    EXPECT_TRUE(nvic.wired[kIrqUsart0Rx] && nvic.wired[kIrqUsart0Tx]);
    EXPECT_FALSE(rx());
    EXPECT_FALSE(tx());
    Inputs late;
    usart.write(IEN, 4, TXBL, 0);
    usart.tx_irq().connect(late, kIrqUsart0Tx);
    EXPECT_TRUE(late.level.at(kIrqUsart0Tx)) << "TXBL is set after reset";
}

TEST_F(Pushed, EveryWriteThatChangesIfOrIenMovesItsLine) {
    usart.write(IEN, 4, RXOF | TXC, 0);
    EXPECT_FALSE(rx());
    usart.write(IFS, 4, RXOF, 1);
    EXPECT_TRUE(rx()) << "IFS";
    EXPECT_FALSE(tx());
    usart.write(IFC, 4, RXOF, 2);
    EXPECT_FALSE(rx()) << "IFC";
    usart.write(IFS, 4, RXOF, 3);
    usart.write(IEN, 4, TXC, 4);
    EXPECT_FALSE(rx()) << "IEN";
    usart.write(IEN, 1, RXOF, 5);
    EXPECT_TRUE(rx()) << "a byte write of IEN";
}

TEST_F(Pushed, AFrameThatEndsByItselfRaisesTxcWithoutAnyAccess) {
    usart.write(CMD, 4, 0x4, 0);  // TXEN
    usart.write(IEN, 4, TXC, 0);
    usart.write(TXDATA, 1, 'A', 0);
    EXPECT_FALSE(tx());
    const auto done = usart.next_event();
    ASSERT_TRUE(done);
    usart.advance(*done);
    EXPECT_TRUE(tx()) << "TXC at the end of the frame, pushed by the model's own time";
}

TEST_F(Pushed, ARestoredCheckpointBringsItsLevelsBack) {
    usart.write(IEN, 4, RXOF, 0);
    usart.write(IFS, 4, RXOF, 1);
    const Usart::Saved high = usart.save();
    usart.write(IFC, 4, RXOF, 2);
    ASSERT_FALSE(rx());
    usart.restore(high);
    EXPECT_TRUE(rx()) << "the line follows the restored flags";
    const Usart::Saved saved_low = [&] {
        usart.write(IFC, 4, RXOF, 3);
        return usart.save();
    }();
    usart.restore(high);
    usart.restore(saved_low);
    EXPECT_FALSE(rx());
}

}  // namespace
}  // namespace sim::test
