// USART0's request lines from IF and IEN.  Bits written out from the
// reference manual: TXC 0, TXBL 1, RXDATAV 2, RXOF 4, RXUF 5, TXOF 6.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sim::test
