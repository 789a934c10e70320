// The waveform file's text: its time unit, the edges of a frame at their
// nanoseconds, the flags beside them, and a frame cut short by a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    PinMap pins{{'A', 0}, {'A', 1}};
    Terminal terminal{pins.line({'A', 1}), pins.line({'A', 0})};
    Usart usart{diag, cmu, gpio, pins.line({'A', 0}), pins.line({'A', 1}), terminal};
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
        VcdWriter vcd(p.out, p.pins, p.usart);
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
        VcdWriter vcd(p.out, p.pins, p.usart);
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

// The terminal puts its frames on PA1 as they are looked at; the file looks
// at them up to where it writes, even where USART0 has not caught up with
// the board's present (a run stopped by the debugger between accesses).
// The receiver is off here; PA0's frame is written past where the second of
// PA1's starts.  (Flags change as USART0 catches up, so only the pins are
// compared.)
TEST(Vcd, QueuedTerminalFramesAreWrittenWhereTheyLie) {
    auto dump = [](bool caught_up) {
        Port p;
        p.usart.write(0x00C, 4, 0x2, 0);  // RXDIS
        {
            VcdWriter vcd(p.out, p.pins, p.usart);
            p.terminal.send("AB", 100, p.usart.present());
            p.usart.write(0x034, 1, 'Z', 1000);  // on PA0 from 1000 to 2645
            if (caught_up) p.usart.advance(5000);
            vcd.flush(5000);
            p.usart.advance(20'000);
            vcd.finish(20'000);
        }
        return p.changes();
    };
    // The pins' changes in the file's order, each with its time stamp.
    auto pins = [](const std::string& text) {
        std::vector<std::pair<std::uint64_t, std::string>> changes;
        std::istringstream in(text);
        std::uint64_t ns = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 1 && line[0] == '#') ns = std::stoull(line.substr(1));
            if (line == "0!" || line == "1!" || line == "0\"" || line == "1\"") changes.emplace_back(ns, line);
        }
        return changes;
    };
    const std::string behind = dump(false), caught_up = dump(true);
    const auto seen = pins(behind);
    EXPECT_EQ(seen, pins(caught_up));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; }))
        << behind;
    // 'B' (0x42) starts at 100 + 1649 = 1749 (92 053 ns), its bit 1 rises
    // at 100 + round(13 * 82.465) = 2079 (109 421 ns).
    EXPECT_NE(caught_up.find("#92053\n0\"\n"), std::string::npos) << caught_up;
    EXPECT_NE(caught_up.find("#109421\n1\"\n"), std::string::npos) << caught_up;
}

// The file ends, and the line and USART0 go on: a byte sent after the
// writer has finished, or is gone, reaches neither the file nor the
// writer's memory (under the sanitizers, a use after free).
TEST(Vcd, EdgesAfterTheEndReachNoWriter) {
    Port p;
    auto vcd = std::make_unique<VcdWriter>(p.out, p.pins, p.usart);
    p.usart.write(0x034, 1, 'A', 100);
    p.usart.advance(5'000);
    vcd->finish(5'000);
    const std::string written = p.out.str();
    p.usart.write(0x034, 1, 'B', 6'000);
    p.usart.advance(10'000);
    vcd->flush(10'000);
    EXPECT_EQ(p.out.str(), written) << "the file goes on after its end";
    vcd.reset();
    p.usart.write(0x034, 1, 'C', 12'000);
    p.usart.advance(20'000);
    EXPECT_EQ(p.out.str(), written);
}

}  // namespace
}  // namespace sim::test
