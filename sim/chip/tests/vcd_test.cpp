// The waveform file's text: its time unit, the edges of a frame at their
// nanoseconds, the flags beside them, and a frame cut short by a reset.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/vcd.hpp"

namespace sim::test {
namespace {

struct Port {
    Recorder diag;
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    Usart usart{diag, cmu, gpio};
    std::ostringstream out;
    Port() {
        cmu.write(0x0B0, 4, 0x08, 0);
        cmu.write(0x0C0, 4, 0x10, 0);
        gpio.write(0x004, 4, 0x14, 0);
        usart.write(0x014, 4, 2376, 0);   // CLKDIV: 164.5 cycles a bit
        usart.write(0x074, 4, 0x3, 0);    // ROUTEPEN
        usart.write(0x00C, 4, 0x5, 0);    // RXEN, TXEN
    }
    // The lines after the header.
    std::string changes() const {
        const std::string s = out.str();
        return s.substr(s.find("$enddefinitions $end\n") + 21);
    }
};

TEST(Vcd, NanosecondsFromCyclesOfTheNineteenMegahertzClock) {
    EXPECT_EQ(cycles_to_ns(0), 0u);
    EXPECT_EQ(cycles_to_ns(1), 53u);     // 52.63
    EXPECT_EQ(cycles_to_ns(19), 1000u);
    EXPECT_EQ(cycles_to_ns(270'825), 14'253'947u);  // 14 253 947.4
    EXPECT_EQ(cycles_to_ns(19'000'000'000ull), 1'000'000'000'000ull);
}

// 'A' (0x41) from cycle 100: the start bit falls at 100 (5263 ns), bit 0 (1)
// rises at 100 + 164 = 264 (13 895 ns), bit 1 (0) falls at 100 + 329 = 429
// (22 579 ns), bit 6 (1) rises at 100 + 1151 = 1251 (65 842 ns), the stop
// bit rises at 100 + 1480 = 1580 (83 158 ns).
TEST(Vcd, AFrameIsItsEdgesAndTheFlagsBesideThem) {
    Port p;
    {
        VcdWriter vcd(p.out, p.usart);
        p.usart.write(0x034, 1, 'A', 100);
        p.usart.advance(10'000);
        vcd.finish(10'000);
    }
    const std::string head = p.out.str();
    EXPECT_NE(head.find("$timescale 1 ns $end"), std::string::npos);
    EXPECT_NE(head.find("$var wire 1 ! PA0 $end"), std::string::npos);
    EXPECT_NE(head.find("$scope module usart0 $end"), std::string::npos);
    EXPECT_EQ(p.changes(),
              "#0\n$dumpvars\n1!\n1\"\n1#\n0$\n0%\n0&\n0'\n0(\n$end\n"
              "#5263\n0!\n1&\n"      // start bit; one frame held
              "#13895\n1!\n"
              "#22579\n0!\n"
              "#65842\n1!\n"
              "#74526\n0!\n"        // bit 7 (0) at 100 + 1316 = 1416
              "#83158\n1!\n"
              "#91842\n0&\n"        // the frame done at 100 + 1645; nothing held
              "#526316\n");
}

TEST(Vcd, AResetTakesBackTheRestOfAFrame) {
    Port p;
    {
        VcdWriter vcd(p.out, p.usart);
        p.usart.write(0x034, 1, 0x00, 100);  // low from 100 to the stop bit
        p.usart.advance(500);
        p.usart.reset();                     // at 500: the pin idles high again
        p.usart.advance(10'000);
        vcd.finish(10'000);
    }
    EXPECT_EQ(p.changes(),
              "#0\n$dumpvars\n1!\n1\"\n1#\n0$\n0%\n0&\n0'\n0(\n$end\n"
              "#5263\n0!\n1&\n"
              "#26316\n1!\n0&\n"    // 500 cycles
              "#526316\n");
}

}  // namespace
}  // namespace sim::test
