// The test images on the simulated board: interrupt-driven echo, SysTick with
// WFI and in a busy loop, SLEEPONEXIT, nesting, an interrupt due inside an IT
// block, a fault handler that prints CFSR and the frame, a reset by
// SYSRESETREQ, the alignment traps, DWT's cycle counter with the cycles of
// exception entry and return, bit-banding, and floats in a SysTick handler
// and the main loop.  The bytes are what the architecture and the images
// prescribe (or, for cycles, the timing model's published figures).
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <bit>
#include <memory>

#include "elf/elf.hpp"
#include "sim/board.hpp"
#include "tests/support/images.hpp"
#include "tests/support/images.hpp"

namespace sim::test {
namespace {

const elf::Image& image(const std::string& name) { return test_support::test_image(name); }

// ---- how an address is named ----------------------------------------------------------
// After the symbol as the source wrote it (C++ names demangled), and, where
// a handler and its weak aliases share the address, after the handler: the
// aliases are the names an image may take over, not what runs there.

struct NamingCase {
    const char* name;
    const char* image;
    const char* symbol;
    std::uint32_t offset;
    const char* says;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class Naming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(Naming, WhereNamesTheSymbolAsTheSourceWroteIt) {
    const NamingCase& c = GetParam();
    Board b(image(c.image));
    const std::uint32_t at = (b.image().address_of(c.symbol) & ~1u) + c.offset;
    EXPECT_EQ(b.where(at), sim::hex(at, 8) + " (" + c.says + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Naming,
    ::testing::Values(NamingCase{"handler_not_its_weak_aliases", "fault", "Default_Handler", 0, "Default_Handler"},
                      NamingCase{"at_an_aliases_address", "systick", "USART0_RX_Handler", 0, "Default_Handler"},
                      NamingCase{"a_handler_of_its_own", "systick", "SysTick_Handler", 0, "SysTick_Handler"},
                      NamingCase{"cpp_function", "fpsystick", "_Z7computev", 4, "compute()+4"},
                      NamingCase{"anonymous_namespace", "fpsystick", "_ZN12_GLOBAL__N_110show_fixedEf", 0,
                                 "(anonymous namespace)::show_fixed(float)"},
                      NamingCase{"variable", "fpsystick", "_ZN12_GLOBAL__N_15ticksE", 0,
                                 "(anonymous namespace)::ticks"}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_P(ReadyForInput, UntilInputStopsWhereInputStarts) {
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
    EXPECT_GE(b->output_times()[first_echo], ready.cycles + b->terminal().frame_cycles());
    EXPECT_LT(b->output_times()[first_echo], ready.cycles + 3 * b->terminal().frame_cycles());
}

TEST_P(ReadyForInput, TypedAtPowerOnHeldUntilThen) {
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
    Image, ReadyForInput,
    ::testing::Values(ReadyCase{"asleep_only_input_wakes", "echo", false, "echo\r\nabc\r"},
                      ReadyCase{"asleep_between_ticks", "heartbeat", false, "heartbeat\r\nABC\r"},
                      ReadyCase{"running_never_asleep", "echo", true, "echo\r\nabc\r"}),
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
                              sim::hex(site, 8).substr(2) + " xPSR 01000000\r\n");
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

// The firmware's own reset stays part of its run, so that --max-cycles
// still ends one that resets itself for ever; a warm reset from outside
// starts a run of its own.
TEST(ExceptionImages, OnlyAWarmResetFromOutsideStartsARun) {
    Board b(image("sysreset"));
    ASSERT_EQ(b.run(Board::Until::Halt, 5'000'000).end, End::Halted);
    EXPECT_EQ(b.reset_at(), 0u) << "after SYSRESETREQ";
    const Cycles at = b.now();
    b.warm_reset();
    EXPECT_EQ(b.reset_at(), at);
}

// UNALIGN_TRP and the forms that are never unaligned (Armv7-M A3.2.1), LDM
// and LDRD among them, and DIV_0_TRP (B3.2.8): the faulting access or
// division does not happen, the stacked PC is its instruction.  The
// last line is this simulator's limit inside an IT block: the block runs to
// its end, and the fault is taken after it.
TEST(ExceptionImages, UnalignedAccessesTrapAsTheArchitectureSays) {
    Board b(image("traps"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(),
              "ldr, no trap: cfsr 00000000 hfsr 00000000 no fault value 04030201\r\n"
              "ldr, trap: cfsr 01000000 hfsr 00000000 pc at it value EEEEEEEE\r\n"
              "ldrh, trap: cfsr 01000000 hfsr 00000000 pc at it value EEEEEEEE\r\n"
              "ldrh aligned, trap: cfsr 00000000 hfsr 00000000 no fault value 00000302\r\n"
              "ldrb, trap: cfsr 00000000 hfsr 00000000 no fault value 00000003\r\n"
              "str, trap: cfsr 01000000 hfsr 00000000 pc at it value 07060504\r\n"
              "ldr escalated: cfsr 01000000 hfsr 40000000 pc at it value 00000000\r\n"
              "ldm, no trap: cfsr 01000000 hfsr 00000000 pc at it value 00000000\r\n"
              "ldrd, no trap: cfsr 01000000 hfsr 00000000 pc at it value EEEEEEEE\r\n"
              "ldrd word-aligned: cfsr 00000000 hfsr 00000000 no fault value 0B0A0908\r\n"
              "sdiv by 0, no trap: cfsr 00000000 hfsr 00000000 no fault value 00000000\r\n"
              "sdiv by 0, trap: cfsr 02000000 hfsr 00000000 pc at it value EEEEEEEE\r\n"
              "udiv by 0, trap: cfsr 02000000 hfsr 00000000 pc at it value EEEEEEEE\r\n"
              "udiv by 2, trap: cfsr 00000000 hfsr 00000000 no fault value 00000003\r\n"
              "sdiv escalated: cfsr 02000000 hfsr 40000000 pc at it value EEEEEEEE\r\n"
              "ldr in an IT block: cfsr 01000000 hfsr 00000000 pc at it value 00000000\r\n"
              "done\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
}

// CYCCNT, and the cycles the timing model gives: 3 a turn of the countdown
// and 2 for the last; an SVC round trip of SVC (1), entry (12) with the
// vector's flash wait state (1), BX (1) and return (12), less the NOP it is
// measured against (1); 17 more each way for S0-S15 and FPSCR stacked at
// entry, and for a lazy save at the handler's first FP instruction (a VMOV,
// 1) with its restore on return; none for a lazy frame nothing uses.  An SVC
// whose handler pends PendSV: SVC (1), entry (12 + 1), the STR to ICSR (1)
// and BX (1), the tail-chain (6) with its own vector's wait state (1), PendSV's
// BX (1) and the return (12), less the NOP (1).
TEST(ExceptionImages, DwtTimesRoutinesAndExceptionsByTheCycleModel) {
    Board b(image("dwt"));
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(),
              "CYCCNT off: 0\r\n"
              "countdown from 100: 299 cycles\r\n"
              "countdown from 1000: 2999 cycles\r\n"
              "SVC, no FP context: 26 cycles\r\n"
              "SVC, FP context stacked at entry: 60 cycles\r\n"
              "SVC, FP context stacked lazily, handler without FP: 26 cycles\r\n"
              "SVC, FP context stacked lazily, handler with one VMOV: 61 cycles\r\n"
              "SVC tail-chained into PendSV: 35 cycles\r\n"
              "done\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
}

TEST(ExceptionImages, BitBandingSetsAndReadsSingleBits) {
    BoardConfig config;
    config.trace = true;
    Board b(image("bitband"), config);
    const RunResult r = b.run(Board::Until::Halt, 5'000'000);
    EXPECT_EQ(b.output(),
              "sram: bit 5 set 00000020 bit 31 set 80000020 reads bit 5 00000001 bit 4 00000000 "
              "bit 5 cleared 80000000\r\n"
              "usart0: IEN.RXDATAV set 00000004 STATUS.TXENS reads 00000001 IEN.RXDATAV cleared 00000000\r\n"
              "done\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
    // The trace names the register and the bit an alias access stands for.
    bool seen = false;
    for (const Access& a : b.trace()) seen |= a.write && a.block == "USART0" && a.reg == "IEN[2]" && a.known;
    EXPECT_TRUE(seen);
    for (const Warning& w : b.warnings()) ADD_FAILURE() << w.block << ": " << w.message;
}

// The host works the same sums out in IEEE single precision, in the same
// order: the board's must be those bits, which the SysTick handler's FP
// instructions would spoil if the loop's FP registers were not kept.
TEST(ExceptionImages, AFloatInSysTickLeavesTheMainLoopsFloatsAlone) {
    Board b(image("fpsystick"));
    const RunResult r = b.run(Board::Until::Halt, 50'000'000);
    EXPECT_EQ(r.end, End::Halted) << r.message;
    volatile float sum = 0.0f;
    for (std::uint32_t k = 1; k <= 20000; ++k) {
        volatile float x = static_cast<float>(k);
        sum = sum + 1.0f / (x * x);
    }
    const std::string text = b.output();
    const std::string bits = sim::hex(std::bit_cast<std::uint32_t>(float{sum}), 8).substr(2);
    EXPECT_NE(text.find("sum of 1/k^2, k = 1..20000: 1.644725 (" + bits + ")"), std::string::npos)
        << text;
    // Ticks of 19000 cycles while the loop ran, each adding 0.001 to the handler's own float.
    const auto ticks_at = text.find("SysTick: ");
    ASSERT_NE(ticks_at, std::string::npos) << text;
    const unsigned ticks = static_cast<unsigned>(std::stoul(text.substr(ticks_at + 9)));
    const auto cycles_at = text.find("the loop took ");
    ASSERT_NE(cycles_at, std::string::npos) << text;
    const unsigned long cycles = std::stoul(text.substr(cycles_at + 14));
    EXPECT_GE(ticks, 20u);
    EXPECT_NEAR(static_cast<double>(ticks), static_cast<double>(cycles) / 19000.0, 1.0);
    volatile float elapsed = 0.0f;
    for (unsigned i = 0; i < ticks; ++i) elapsed = elapsed + 0.001f;
    const auto micro = static_cast<std::uint32_t>(float{elapsed} * 1e6f);
    char expected[64];
    std::snprintf(expected, sizeof expected, "its own float %u.%06u s", micro / 1000000, micro % 1000000);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(ExceptionImages, PeerChecksPrintTheArchitecturesLines) {
    Board b(image("peer_efr32"));
    const RunResult r = b.run(Board::Until::Halt, 20'000'000);
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_NE(b.output().find("done\r\n"), std::string::npos) << b.output();
}

}  // namespace
}  // namespace sim::test
