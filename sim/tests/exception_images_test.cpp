// The test images on the simulated board: interrupt-driven echo, SysTick with
// WFI and in a busy loop, SLEEPONEXIT, nesting, an interrupt due inside an IT
// block, a fault handler that prints CFSR and the frame, and a reset by
// SYSRESETREQ.  The bytes are what the architecture and the images
// prescribe.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <map>
#include <memory>

#include "elf/elf.hpp"
#include "sim/board.hpp"

namespace sim::test {
namespace {

const elf::Image& image(const std::string& name) {
    static std::map<std::string, std::unique_ptr<elf::Image>> images;
    auto& slot = images[name];
    if (!slot) slot = std::make_unique<elf::Image>(elf::Image::load(std::string(TEST_IMAGES) + "/" + name + ".elf"));
    return *slot;
}

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

TEST(ExceptionImages, EchoFromTheReceiveInterrupt) {
    Board b(image("echo"));
    b.input({InputChunk::When::WhenWaiting, 0, false, "abc\r"});
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(), "echo\r\nabc\r");
    // Asleep in WFI, and only the terminal could wake it: the input has ended.
    EXPECT_EQ(r.end, End::WaitingForInput) << r.message;
}

// ---- ready for input ------------------------------------------------------------------
// Held input (a file, a script that waits, a live terminal's bytes) goes out
// when the firmware is ready for it: when it polls the receiver (the demo,
// board_test), or, taking it by interrupt, with RXDATAV enabled in IEN and
// USART0_RX in the NVIC, whether it sleeps between SysTick ticks, sleeps
// with nothing else to wake it, or keeps running.  run(Until::Input) stops
// at that same moment.

// The echo image with its main loop kept busy: its WFI becomes ADDS r0, #1,
// so that the core never sleeps and never repeats itself exactly.
void KeepBusy(Board& b) {
    const elf::Symbol* main = b.image().symbol("main");
    ASSERT_NE(main, nullptr);
    int patched = 0;
    for (std::uint32_t a = main->value & ~1u; a < (main->value & ~1u) + main->size; a += 2) {
        std::uint8_t h[2] = {};
        ASSERT_TRUE(b.read_memory(a, h, 2));
        if (h[0] == 0x30 && h[1] == 0xBF) {  // WFI
            const std::uint8_t adds[2] = {0x01, 0x30};
            ASSERT_TRUE(b.write_memory(a, adds, 2));
            ++patched;
        }
    }
    ASSERT_EQ(patched, 1);
}

struct ReadyCase {
    const char* name;
    const char* image;
    bool busy;
    std::string output;  // after "abc\r"
};
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyForInput : public ::testing::TestWithParam<ReadyCase> {
  protected:
    std::unique_ptr<Board> board() {
        auto b = std::make_unique<Board>(image(GetParam().image));
        if (GetParam().busy) KeepBusy(*b);
        return b;
    }
    static constexpr Cycles kLimit = 5'000'000;  // before the heartbeat's first dot
};

TEST_P(ReadyForInput, UntilInputStopsWhereHeldInputStarts) {
    const auto waiting = board();
    const RunResult ready = waiting->run(Board::Until::Input, kLimit);
    ASSERT_EQ(ready.end, End::InputWanted) << ready.message;

    const auto b = board();
    b->input({InputChunk::When::WhenWaiting, 0, false, "abc\r"});
    b->run(Board::Until::Halt, kLimit);
    EXPECT_EQ(b->output(), GetParam().output);
    // The first byte's frame takes 10 bit times from its start, which is the
    // moment the firmware was found ready: its echo comes after that.
    const std::size_t first_echo = GetParam().output.find('\n') + 1;
    ASSERT_GT(b->output_times().size(), first_echo);
    EXPECT_GE(b->output_times()[first_echo], ready.cycles + b->usart().terminal_frame_cycles());
    EXPECT_LT(b->output_times()[first_echo], ready.cycles + 3 * b->usart().terminal_frame_cycles());
}

TEST_P(ReadyForInput, LiveBytesTypedAtPowerOnAreHeldUntilThen) {
    // Typed before Terminal_setup turned the receiver on: sent at once, they
    // would be lost.
    const auto b = board();
    b->set_live_input(true);
    b->type_live("ab");
    b->type_live("c\r");
    b->run(Board::Until::Halt, kLimit);
    EXPECT_EQ(b->output(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, ReadyForInput,
    ::testing::Values(ReadyCase{"asleep_with_only_input_to_wake_it", "echo", false, "echo\r\nabc\r"},
                      ReadyCase{"asleep_between_systick_ticks", "heartbeat", false, "heartbeat\r\nABC\r"},
                      ReadyCase{"running_without_sleeping", "echo", true, "echo\r\nabc\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionImages, SysTickWakesWfiEveryMillisecond) {
    Board b(image("systick"));
    const RunResult r = b.run(Board::Until::Halt, 50'000'000);
    EXPECT_EQ(b.output(), "tick 1\r\ntick 2\r\ntick 3\r\ntick 4\r\ntick 5\r\n");
    EXPECT_NE(r.message.find("asleep, and nothing can wake it"), std::string::npos) << r.message;
    // Tick k comes RVR + 1 = 19000 cycles after tick k-1; its first byte goes
    // out a frame after that (each line takes 8 frames, far less than a tick).
    ASSERT_EQ(b.output_times().size(), 40u);
    for (std::size_t k = 1; k < 5; ++k) {
        const Cycles gap = b.output_times()[8 * k] - b.output_times()[8 * (k - 1)];
        EXPECT_NEAR(static_cast<double>(gap), 19'000.0, 200.0) << "tick " << k + 1;
    }
}

TEST(ExceptionImages, SysTickGetsIntoABusyLoopAndSleepOnExitKeepsTheCoreAsleep) {
    Board b(image("sleeponexit"));
    const RunResult r = b.run(Board::Until::Halt, 50'000'000);
    EXPECT_EQ(b.output(), "busy 3\r\ntick 6, SysTick off\r\n");
    EXPECT_EQ(r.end, End::Asleep) << r.message;
    // The third tick ends the busy loop three periods after SysTick started.
    EXPECT_NEAR(static_cast<double>(b.output_times().front()), 3 * 19'000.0 + 5'000.0, 5'000.0);
}

TEST(ExceptionImages, HigherPriorityPreemptsTheSameLevelWaits) {
    Board b(image("nested"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(), "order 3435 lr in 4 FFFFFFF1\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
}

TEST(ExceptionImages, AnInterruptDueInsideAnItBlockWaitsForItsEnd) {
    Board b(image("itblock"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(), "r2 1 it 00000000 taken outside the block\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
}

// A reset while a handler runs starts the chip again in Thread mode on MSP,
// nothing active or pending, the masks clear.
TEST(ExceptionImages, AWarmResetInsideAHandlerStartsAfresh) {
    const elf::Image& nested = image("nested");
    Board b(nested);
    b.add_breakpoint(nested.address_of("IRQ4_Handler"));
    ASSERT_EQ(b.run(Board::Until::Halt, 5'000'000).end, End::Breakpoint);
    ASSERT_EQ(b.reg(UC_ARM_REG_IPSR), 16u + 4u);
    b.remove_breakpoint(nested.address_of("IRQ4_Handler"));
    b.set_reg(UC_ARM_REG_PRIMASK, 1);
    b.warm_reset();
    EXPECT_EQ(b.reg(UC_ARM_REG_IPSR), 0u);
    EXPECT_EQ(b.reg(UC_ARM_REG_CONTROL), 0u);
    EXPECT_EQ(b.reg(UC_ARM_REG_PRIMASK), 0u);
    EXPECT_EQ(b.reg(UC_ARM_REG_SP), nested.read_word(0));
    EXPECT_EQ(b.read_word(0xE000E300), 0u);  // IABR0
    EXPECT_EQ(b.read_word(0xE000E200), 0u);  // ISPR0
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(), "order 3435 lr in 4 FFFFFFF1\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
}

TEST(ExceptionImages, HardFaultHandlerPrintsTheStatusAndTheFrame) {
    Board b(image("fault"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    const std::uint32_t site = image("fault").address_of("fault_site") & ~1u;
    EXPECT_EQ(b.output(), "fault\r\nCFSR 00010000 HFSR 40000000\r\n"
                          "R0 A0A0A0A0 R1 A1A1A1A1 R2 A2A2A2A2 R3 A3A3A3A3 R12 ACACACAC LR 0000BEEF PC " +
                              hex8(site) + " xPSR 01000000\r\n");
    // The end-state line names the fault from the status bits.
    EXPECT_NE(r.message.find("UFSR.UNDEFINSTR"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("HFSR.FORCED"), std::string::npos) << r.message;
}

TEST(ExceptionImages, SysresetreqResetsTheChipOnlyWithTheKey) {
    Board b(image("sysreset"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(), "boot 1\r\nno key, no reset\r\nboot 2\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
    bool warned = false;
    for (const Warning& w : b.warnings()) warned |= w.message.find("without the key 0x05FA") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(ExceptionImages, PeerChecksPrintTheArchitecturesLines) {
    Board b(image("peer_efr32"));
    const RunResult r = b.run(Board::Until::Halt, 20'000'000);
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_NE(b.output().find("done\r\n"), std::string::npos) << b.output();
}

}  // namespace
}  // namespace sim::test
