// Going back in a recorded run: each image is run once in random pieces (runs
// to a cycle, steps, breakpoints, watchpoints), as a debugger would drive it,
// with the board's state taken at every stop.  Then the history is asked for
// those stops in random order, and for random instructions, and must give
// the board exactly as it was: every register, all of RAM, the output with
// its cycles, the trace of peripheral accesses.
//
// The visits to every stop meddle with the board in the past first (the
// scramble below, a byte typed, a resume at another address), and are made
// on a history with a checkpoint at every chance and on one with the first
// only.  The run then goes on from the present, with what was typed in the
// past, and the visits go back over both parts: nothing done in the past may
// be in the history.  Each part ends at a breakpoint where it can, and some
// visits continue from the past to a breakpoint at the present's PC.  The
// visits run on the optimised build too (sim.replay.fast.*).
//
// Random instructions are reached twice, on two boards that recorded the
// same run: one with a checkpoint at every chance, one with the first only.
// Before each visit the board in the past is scrambled through the
// debugger's writes to every model's registers, to RAM and the core's
// registers (changes that last until the board moves): a state that a
// checkpoint left out keeps the scramble, and shows.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "elf/elf.hpp"
#include "sim/board.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/usart.hpp"
#include "sim/cpu/dcb.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/fpu.hpp"
#include "sim/replay/history.hpp"
#include "tests/support/images.hpp"

namespace sim::replay::test {
namespace {

const elf::Image& image(const std::string& name) {
    return name == "demo" ? test_support::firmware() : test_support::test_image(name);
}

// Every register gdb or the firmware can see, the FP ones included.
std::vector<int> all_registers() {
    std::vector<int> r = {UC_ARM_REG_R0,   UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,       UC_ARM_REG_R4,
                          UC_ARM_REG_R5,   UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9,
                          UC_ARM_REG_R10,  UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_SP,       UC_ARM_REG_LR,
                          UC_ARM_REG_PC,   UC_ARM_REG_XPSR, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,      UC_ARM_REG_PRIMASK,
                          UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
    for (int s = UC_ARM_REG_S0; s <= UC_ARM_REG_S31; ++s) r.push_back(s);
    return r;
}

struct State {
    Cycles cycles;
    std::uint64_t instructions;
    std::vector<std::uint32_t> registers;
    std::vector<std::uint8_t> ram;
    std::string output;
    std::vector<Cycles> output_times;
    std::vector<std::string> trace;
    bool operator==(const State&) const = default;
};

State state_of(Board& b) {
    State s{b.now(), b.instructions(), {}, std::vector<std::uint8_t>(kRamSize), b.output(), b.output_times(), {}};
    for (int r : all_registers()) s.registers.push_back(b.reg(r));
    b.core().read(kRamBase, s.ram.data(), s.ram.size());
    for (const Access& a : b.trace()) s.trace.push_back(Board::describe(a));
    return s;
}

// Where two states differ, in words, for the failure message.
std::string difference(const State& want, const State& got) {
    if (want.cycles != got.cycles || want.instructions != got.instructions) {
        return "at cycle " + std::to_string(got.cycles) + " after " + std::to_string(got.instructions) +
               " instructions, not " + std::to_string(want.cycles) + " after " + std::to_string(want.instructions);
    }
    const std::vector<int> regs = all_registers();
    for (std::size_t i = 0; i < regs.size(); ++i)
        if (want.registers[i] != got.registers[i])
            return "register " + std::to_string(regs[i]) + " is " + hex(got.registers[i], 8) + ", not " +
                   hex(want.registers[i], 8);
    for (std::size_t i = 0; i < want.ram.size(); ++i)
        if (want.ram[i] != got.ram[i]) return "RAM at " + hex(kRamBase + static_cast<std::uint32_t>(i), 8) + " differs";
    if (want.output != got.output || want.output_times != got.output_times) return "the output differs";
    if (want.trace != got.trace) return "the trace differs (" + std::to_string(got.trace.size()) + " accesses, not " +
                                         std::to_string(want.trace.size()) + ")";
    return "nothing";
}

// Junk in every model, as a debugger's writes can put it there.
void scramble(Board& b, std::uint32_t salt) {
    const std::pair<std::uint32_t, std::uint32_t> writes[] = {
        {Emu::kBase + Emu::kDcdcctrl, 0x33},
        {Cmu::kBase + Cmu::kOscencmd, 0x155},
        {Cmu::kBase + Cmu::kHfperclken0, 0x1F},
        {Cmu::kBase + Cmu::kLfxoctrl, 0x01009000},
        {Gpio::kBase + Gpio::kPaModel, 0x44444444},
        {Usart::kBase + Usart::kClkdiv, 0x1230},
        {Usart::kBase + Usart::kIen, 0x1FF},
        {Usart::kBase + Usart::kCmd, Usart::kCmdTxdis | Usart::kCmdRxdis},
        {Usart::kBase + Usart::kIfs, 0x1FFF9},
        {SysTick::kBase + SysTick::kRvr, 0x123},
        {SysTick::kBase + SysTick::kCvr, 0},
        {SysTick::kBase + SysTick::kCsr, SysTick::kCsrEnable | SysTick::kCsrTickint},
        {Nvic::kBase + Nvic::kIser, 0xFFFFFFFF},
        {Nvic::kBase + Nvic::kIspr, 0x00003000},
        {Nvic::kBase + Nvic::kIpr, 0xE0E0E0E0},
        {Scb::kBase + Scb::kVtor, 0x20000000},
        {Scb::kBase + Scb::kScr, 0x16},
        {Scb::kBase + Scb::kCcr, 0x218},
        {Scb::kBase + Scb::kShpr3, 0xE0E00000},
        {Scb::kBase + Scb::kCpacr, 0},
        {Fpu::kBase + Fpu::kFpccr, 0x00000001},
        {Fpu::kBase + Fpu::kFpcar, 0x20000100},
        {Dcb::kBase + Dcb::kDemcr, Dcb::kDemcrTrcena},
        {Dwt::kBase + Dwt::kCtrl, Dwt::kCtrlCyccntena},
        {Dwt::kBase + Dwt::kCyccnt, 0x12345678},
        {0x40010400 + 0x10, 0xAA},  // USART1, a block without a model
    };
    for (const auto& [address, value] : writes) {
        const std::uint32_t v = value ^ (salt & 0x10u);
        b.write_memory(address, reinterpret_cast<const std::uint8_t*>(&v), 4);
    }
    std::vector<std::uint8_t> junk(4096, static_cast<std::uint8_t>(0xA5 ^ salt));
    b.write_memory(kRamBase, junk.data(), junk.size());
    for (int r : all_registers())
        if (r != UC_ARM_REG_PC) b.set_reg(r, 0x5A5A5A5A ^ salt);
}

struct Case {
    const char* image;
    const char* input;  // typed once the firmware waits for it
    Cycles piece;       // the longest run to a cycle
    // Typed live instead, a byte at a time from the board's periodic look,
    // with a pacer that ends some skips early, as the wall clock does.
    bool live = false;
    const char* name = image;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kLongInput =
    "a line of 224 bytes to echo, sent at once: 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ "
    "the quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps over the lazy dog. "
    "and the end of it.\r";

// The images and their inputs, with pieces short enough for many stops.
const Case kCases[] = {
    {"demo", "42\r", 3'000'000}, {"echo", "abc\r", 2'000},  {"systick", "", 9'000},   {"nested", "", 2'000},
    {"sysreset", "", 40'000},    {"itblock", "", 2'000},     {"sleeponexit", "", 9'000}, {"fault", "", 5'000},
    {"traps", "", 20'000},       {"bitband", "", 20'000},    {"dwt", "", 20'000},      {"fpsystick", "", 200'000},
    {"demo", "42\r", 3'000'000, true, "demo_live"},   {"echo", "abcdef\r", 2'000, true, "echo_live"},
    // Most of it still queued at the terminal at the early stops: what it
    // holds back from the line is part of every checkpoint.
    {"echo", kLongInput, 2'000, false, "echo_long_input"},
    {"systick", "", 9'000, true, "systick_paced"},
};

bool over(End end) {
    return end == End::Halted || end == End::Faulted || end == End::Asleep || end == End::WaitingForInput ||
           end == End::Stuck || end == End::InputWanted;
}

// Some instruction of the image's code: for a breakpoint.
std::uint32_t some_code(const elf::Image& img, std::mt19937& rng) {
    std::vector<std::uint32_t> starts;
    for (const elf::Symbol& s : img.symbols())
        if (s.is_function() && s.size >= 2) starts.push_back(s.value & ~1u);
    if (starts.empty()) return 0;
    return starts[std::uniform_int_distribution<std::size_t>(0, starts.size() - 1)(rng)];
}

// What the host does in a live run: a byte typed at some of the looks, and
// some skips ended early.  Its choices depend on nothing the board has, as
// the wall clock's do not.
void go_live(Board& b, const Case& c, unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    auto typed = std::make_shared<std::size_t>(0);
    const std::string input = c.input;
    b.set_live_input(true);
    b.set_periodic(
        [&b, rng, typed, input] {
            if (*typed < input.size() && (*rng)() % 3 == 0) b.type_live(std::string(1, input[(*typed)++]));
        },
        1000);
    b.set_pacer([rng](Cycles now, Cycles to) { return (*rng)() % 4 == 0 ? now + (to - now) / 3 : to; });
}

// The run in pieces, as a debugger would drive it; the state at every stop,
// and how the last piece ended.  `first`: from the start, with the case's
// input.
std::vector<State> record(Board& b, const Case& c, unsigned seed, int pieces = 400, bool first = true,
                          RunResult* last = nullptr) {
    std::mt19937 rng(seed);
    const elf::Image& img = b.image();
    if (first && c.live) {
        go_live(b, c, seed);
    } else if (first && *c.input != '\0') {
        b.input({InputChunk::When::WhenWaiting, 0, false, c.input});
    }
    std::vector<State> stops;
    for (int piece = 0; piece < pieces; ++piece) {
        RunResult r{};
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
            case 0:
            case 1: r = b.step(); break;
            case 2: {
                const std::uint32_t at = some_code(img, rng);
                b.add_breakpoint(at);
                r = b.run(Board::Until::Halt, b.now() + 4 * c.piece);
                b.remove_breakpoint(at);
                break;
            }
            case 3: {
                // The top of the stack: every call and return touches it.
                const std::uint32_t sp = b.reg(UC_ARM_REG_SP) & ~3u;
                const std::uint32_t at = sp - 8;
                b.add_watchpoint(at, 4, 'w');
                r = b.run(Board::Until::Halt, b.now() + 4 * c.piece);
                b.remove_watchpoint(at, 4, 'w');
                break;
            }
            default:
                r = b.run(Board::Until::Cycles,
                          b.now() + std::uniform_int_distribution<Cycles>(1, c.piece)(rng));
                break;
        }
        stops.push_back(state_of(b));
        if (last != nullptr) *last = r;
        if (over(r.end)) break;
    }
    return stops;
}

History::Config dense() {
    History::Config c;
    c.work_between = 0;       // a checkpoint at every chance
    c.look_every = 997;       // and chances often, at odd cycles
    c.budget = std::size_t{1} << 30;
    return c;
}

History::Config sparse() {
    History::Config c;
    c.work_between = 1e9;  // the first checkpoint only
    c.budget = std::size_t{1} << 30;
    return c;
}

class Going : public ::testing::TestWithParam<Case> {};

// What a debugger does in the past, at random: the scramble, a byte typed
// (it waits for the present), or a resume at another address, which goes on
// as recorded (`c ADDR`) and so ends at the present.
void meddle(Board& b, History& h, std::mt19937& rng, std::uint32_t salt, const State& present) {
    switch (rng() % 4) {
        case 0: scramble(b, salt); break;
        case 1: b.type(std::string(1, static_cast<char>('0' + salt % 10))); break;
        case 2: {
            b.set_reg(UC_ARM_REG_PC, some_code(b.image(), rng));
            const History::Moved m = h.continue_forward();
            ASSERT_EQ(m.kind, History::Moved::Kind::Present) << m.note;
            ASSERT_EQ(state_of(b), present) << difference(present, state_of(b));
            break;
        }
        default: break;
    }
}

// Visits of random stops, meddled with before each, and a continue from some
// of them that meets a breakpoint at the present's PC.
void visit(Board& b, History& h, const std::vector<State>& stops, const State& present, bool present_is_a_stop,
           std::mt19937& rng, int visits, const char* image) {
    for (int visit = 0; visit < visits; ++visit) {
        std::size_t i = std::uniform_int_distribution<std::size_t>(0, stops.size() - 1)(rng);
        // Now and then the stop one step before the present: its first hit
        // of the present's PC is the present itself.
        if (present_is_a_stop && visit % 5 == 0) i = stops.size() - 2;
        if (h.in_past()) meddle(b, h, rng, static_cast<std::uint32_t>(visit), present);
        if (::testing::Test::HasFatalFailure()) return;
        History::Moved m = h.go_to_stop(i);
        ASSERT_NE(m.kind, History::Moved::Kind::Failed) << m.note;
        const State got = state_of(b);
        ASSERT_EQ(got, stops[i]) << image << ", stop " << i << ": " << difference(stops[i], got);
        if (!present_is_a_stop || visit % 3 != 0 || stops[i].instructions >= present.instructions) continue;
        // A forward run from here passes the present's PC at the latest
        // there: a continue stops at a breakpoint on it, never beyond.
        const std::uint32_t at = present.registers[15];
        b.add_breakpoint(at);
        m = h.continue_forward();
        b.remove_breakpoint(at);
        ASSERT_EQ(m.kind, History::Moved::Kind::Breakpoint) << image << ", from stop " << i << ": " << m.note;
        ASSERT_LE(b.instructions(), present.instructions);
        ASSERT_EQ(b.pc(), at);
        if (b.instructions() == present.instructions) {
            ASSERT_EQ(state_of(b), present) << difference(present, state_of(b));
        }
    }
}

// With a checkpoint at every chance, and with the first only: replays from
// far back cross whatever the log holds between the stops.
struct Recording {
    const char* name;
    History::Config (*config)();
};

class GoingBack : public ::testing::TestWithParam<std::tuple<Case, Recording>> {};

TEST_P(GoingBack, ToEveryStopGivesTheBoardAsItWas) {
    const Case& c = std::get<0>(GetParam());
    BoardConfig config;
    config.trace = true;
    Board b(image(c.image), config);
    History h(b, std::get<1>(GetParam()).config());
    RunResult last{};
    std::vector<State> stops = record(b, c, 1, 8, true, &last);  // a short first part: the run goes on
    // Ended where it can by a run that stopped at a breakpoint, or else by a
    // step: the present before an instruction, for the continue to a
    // breakpoint there.
    std::mt19937 code_rng(5);
    const auto step_last = [&] {
        for (int k = 0; k < 8 && !over(last.end); ++k) {
            const std::uint32_t at = some_code(b.image(), code_rng);
            b.add_breakpoint(at);
            last = b.run(Board::Until::Halt, b.now() + 4 * c.piece);
            b.remove_breakpoint(at);
            stops.push_back(state_of(b));
            if (last.end == End::Breakpoint && b.pc() == at) return;
        }
        if (over(last.end)) return;
        last = b.step();
        stops.push_back(state_of(b));
    };
    step_last();
    ASSERT_GT(stops.size(), 3u);
    if (std::get<1>(GetParam()).config == dense) {
        ASSERT_GT(h.checkpoints(), 2u) << "the run should leave checkpoints to start from";
    }
    std::mt19937 rng(7);
    for (int part = 0; part < 2; ++part) {
        const State present = state_of(b);
        visit(b, h, stops, present, last.end == End::Breakpoint, rng, 30, c.image);
        if (HasFatalFailure()) return;
        h.to_present();
        EXPECT_EQ(state_of(b), present);
        if (part == 1 || over(last.end)) break;
        // On from the present, what was typed in the past with it, and back
        // over both parts: nothing done in the past is in the history.
        const std::vector<State> more = record(b, c, 3, 200, false, &last);
        stops.insert(stops.end(), more.begin(), more.end());
        step_last();
    }
}

TEST_P(Going, ToAnyInstructionFromACheckpointOrFromTheStartGivesTheSame) {
    const Case& c = GetParam();
    BoardConfig config;
    config.trace = true;
    Board near(image(c.image), config), far(image(c.image), config);
    History dense_history(near, dense()), sparse_history(far, sparse());
    record(near, c, 2);
    record(far, c, 2);
    ASSERT_EQ(state_of(near), state_of(far)) << "the same run twice";

    std::mt19937 rng(11);
    const std::uint64_t last = near.instructions();
    for (int visit = 0; visit < 30; ++visit) {
        const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(0, last)(rng);
        if (dense_history.in_past()) scramble(near, static_cast<std::uint32_t>(visit));
        if (sparse_history.in_past()) scramble(far, static_cast<std::uint32_t>(visit) + 1);
        const History::Moved a = dense_history.go_to_count(count), b = sparse_history.go_to_count(count);
        ASSERT_NE(a.kind, History::Moved::Kind::Failed) << a.note;
        ASSERT_NE(b.kind, History::Moved::Kind::Failed) << b.note;
        const State from_start = state_of(far), from_checkpoint = state_of(near);
        ASSERT_EQ(from_checkpoint, from_start)
            << c.image << ", instruction " << count << ": " << difference(from_start, from_checkpoint);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Going, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

const Recording kRecordings[] = {{"dense", dense}, {"from_the_start", sparse}};

INSTANTIATE_TEST_SUITE_P(Images, GoingBack, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kRecordings)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Recording>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace sim::replay::test
