// The moves a debugger makes through the history of the real dialogue: back
// to the last change of n, back to a breakpoint, one instruction back and
// forth, and what the terminal sends while the board is in its past.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "sim/board.hpp"
#include "sim/chip/usart.hpp"
#include "sim/replay/history.hpp"
#include "tests/support/images.hpp"

namespace sim::replay::test {
namespace {

using Kind = History::Moved::Kind;

const elf::Image& demo() { return test_support::firmware(); }

std::uint32_t symbol(const char* name) { return test_support::code_of(demo(), name); }

std::uint32_t n_of(Board& b) { return b.read_word(symbol("n")); }

// The dialogue with 42, to its end.
class Dialogue : public ::testing::Test {
  protected:
    Dialogue() : history(board) {
        board.input({InputChunk::When::WhenWaiting, 0, false, "42\r"});
        end = board.run();
    }
    Board board{demo()};
    History history;
    RunResult end{};
};

TEST_F(Dialogue, WatchingNBackFromTheEndStopsAtTheStoreInFunctionThenAtTheReadInMain) {
    ASSERT_EQ(end.end, End::Halted) << end.message;
    ASSERT_EQ(n_of(board), 47u);
    const std::uint32_t n = symbol("n"), function = symbol("function");
    ASSERT_FALSE(board.add_watchpoint(n, 4, 'w'));

    // Right after the store through the reference (str r4, [r0] at +6).
    History::Moved m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    ASSERT_TRUE(board.watch_hit());
    EXPECT_EQ(board.watch_hit()->address, n);
    EXPECT_EQ(board.pc(), function + 8);
    EXPECT_EQ(n_of(board), 47u);
    EXPECT_TRUE(history.in_past());
    // One instruction back: the store not yet done, n is 42 again.
    m = history.step_back();
    ASSERT_EQ(m.kind, Kind::Stepped) << m.note;
    EXPECT_EQ(board.pc(), function + 6);
    EXPECT_EQ(n_of(board), 42u);
    EXPECT_EQ(board.reg(UC_ARM_REG_R0), n) << "the reference is in r0";

    // Further back, main stores what ReadInt returned; before that n holds
    // the power-on garbage.
    m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    EXPECT_EQ(n_of(board), 42u);
    const elf::Symbol* in = demo().symbol_at(board.pc());
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->name, "main");
    history.step_back();
    EXPECT_NE(n_of(board), 42u);
    EXPECT_EQ(history.continue_back().kind, Kind::Begin);
    EXPECT_EQ(board.now(), 0u);
    EXPECT_EQ(board.output(), "");

    // And forward: the same two stores, then the present.
    EXPECT_EQ(history.continue_forward().kind, Kind::Watchpoint);
    EXPECT_EQ(n_of(board), 42u);
    EXPECT_EQ(history.continue_forward().kind, Kind::Watchpoint);
    EXPECT_EQ(n_of(board), 47u);
    EXPECT_EQ(board.pc(), function + 8);
    EXPECT_EQ(history.continue_forward().kind, Kind::Present);
    EXPECT_FALSE(history.in_past());
    EXPECT_EQ(board.output(), "Enter a number: 42\r\nBefore calling function: n = 42\r\n   Within function: n = 47\r\n"
                              "After  calling function: n = 47\r\n\r\n");
}

TEST_F(Dialogue, BackToABreakpointAndStepByStepThroughTheStore) {
    const std::uint32_t function = symbol("function");
    board.add_breakpoint(function);
    ASSERT_EQ(history.continue_back().kind, Kind::Breakpoint);
    EXPECT_EQ(board.pc(), function);
    EXPECT_EQ(n_of(board), 42u);
    const std::uint64_t at_function = board.instructions();
    board.remove_breakpoint(function);

    // push, ldr, adds, str: after the fourth step n has changed.
    std::vector<std::uint32_t> pcs;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(history.step_forward().kind, Kind::Stepped);
        pcs.push_back(board.pc());
    }
    EXPECT_EQ(pcs, (std::vector<std::uint32_t>{function + 2, function + 4, function + 6, function + 8}));
    EXPECT_EQ(board.instructions(), at_function + 4);
    EXPECT_EQ(n_of(board), 47u);
    for (int i = 0; i < 4; ++i) history.step_back();
    EXPECT_EQ(board.pc(), function);
    EXPECT_EQ(board.instructions(), at_function);
    EXPECT_EQ(n_of(board), 42u);
}

TEST_F(Dialogue, WhatIsTypedInThePastWaitsForThePresent) {
    ASSERT_EQ(history.go_to(end.cycles / 2).kind, Kind::Stepped);
    const std::size_t delivered = history.deliveries().size();
    const bool pending = board.input_pending();
    board.type("7\r");
    EXPECT_EQ(board.input_pending(), pending) << "nothing reaches the board in the past";
    EXPECT_EQ(history.deliveries().size(), delivered);
    history.to_present();
    EXPECT_EQ(board.now(), end.cycles);
    EXPECT_TRUE(board.input_pending());
    EXPECT_EQ(history.deliveries().size(), delivered + 2) << "typed at the present";
}

TEST_F(Dialogue, AChangeInThePastLastsUntilTheBoardMoves) {
    const std::uint32_t function = symbol("function");
    board.add_breakpoint(function);
    ASSERT_EQ(history.continue_back().kind, Kind::Breakpoint);
    const std::uint32_t five = 5;
    ASSERT_TRUE(board.write_memory(symbol("n"), reinterpret_cast<const std::uint8_t*>(&five), 4));
    EXPECT_EQ(n_of(board), 5u);
    history.step_forward();
    EXPECT_EQ(n_of(board), 42u) << "the history replays as recorded";
    history.to_present();
    EXPECT_EQ(n_of(board), 47u);
}

TEST_F(Dialogue, ARunInThePastGoesBackToThePresentFirst) {
    board.add_breakpoint(symbol("function"));
    ASSERT_EQ(history.continue_back().kind, Kind::Breakpoint);
    board.remove_breakpoint(symbol("function"));
    const RunResult r = board.run(Board::Until::Cycles, end.cycles + 1000);
    EXPECT_FALSE(history.in_past());
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_GE(board.now(), end.cycles);
}

// The dialogue run to the breakpoint in function: the present is that hit.
class AtFunction : public ::testing::Test {
  protected:
    explicit AtFunction(History::Config config = {}) : history(board, config) {
        board.input({InputChunk::When::WhenWaiting, 0, false, "42\r"});
        board.add_breakpoint(function);
        hit = board.run();
    }
    const std::uint32_t function = symbol("function");
    Board board{demo()};
    History history;
    RunResult hit{};
};

// What a debugger does to the board in the past: changes, and reads with
// their side effects.
struct PastTouch {
    const char* name;
    void (*touch)(Board&);
};

void write_n(Board& b) {
    const std::uint32_t five = 5;
    ASSERT_TRUE(b.write_memory(symbol("n"), reinterpret_cast<const std::uint8_t*>(&five), 4));
}
void set_r0(Board& b) { b.set_reg(UC_ARM_REG_R0, 0x05000000); }
void set_pc(Board& b) { b.set_reg(UC_ARM_REG_PC, symbol("main")); }  // as `c ADDR` does before it resumes
void set_d0(Board& b) { b.set_reg64(UC_ARM_REG_D0, 0x4014000000000000ull); }
void read_usart(Board& b) {
    std::uint8_t word[4];
    ASSERT_TRUE(b.read_memory(Usart::kBase, word, 4));  // x/wx 0x40010000
}
void read_rxdata(Board& b) {
    std::uint8_t word[4];
    ASSERT_TRUE(b.read_memory(Usart::kBase + Usart::kRxdata, word, 4));  // takes a byte, if one is there
}

const PastTouch kTouches[] = {
    {"memory", write_n},        {"register", set_r0},           {"pc", set_pc},
    {"fp_register", set_d0},    {"peripheral_read", read_usart}, {"rxdata_read", read_rxdata},
};

class TouchedInThePast : public AtFunction, public ::testing::WithParamInterface<PastTouch> {};

// Done on the board where it stands, kept out of the recorded history: the
// board stays in its past, and every later move across that point replays
// the history as it was.
TEST_P(TouchedInThePast, StaysThereAndLeavesTheHistoryAsRecorded) {
    ASSERT_EQ(hit.end, End::Breakpoint) << hit.message;
    const std::uint64_t at_function = board.instructions();
    ASSERT_EQ(history.step_back().kind, Kind::Stepped);
    const Cycles back_at = board.now();
    GetParam().touch(board);
    EXPECT_TRUE(history.in_past()) << "a debugger's access does not bring the board back to the present";
    EXPECT_EQ(board.now(), back_at);
    EXPECT_EQ(board.instructions(), at_function - 1);

    // On to the end, then back across the point of the change.
    board.remove_breakpoint(function);
    const RunResult end = board.run();
    ASSERT_EQ(end.end, End::Halted) << end.message;
    EXPECT_EQ(n_of(board), 47u);
    const std::uint64_t d0 = board.reg64(UC_ARM_REG_D0);
    History::Moved m = history.step_back();
    ASSERT_EQ(m.kind, Kind::Stepped) << m.note;
    EXPECT_EQ(board.reg64(UC_ARM_REG_D0), d0) << "the firmware never touches d0";
    m = history.go_to_count(at_function);
    ASSERT_EQ(m.kind, Kind::Stepped) << m.note;
    EXPECT_EQ(board.pc(), function);
    EXPECT_EQ(n_of(board), 42u);
    EXPECT_EQ(board.reg(UC_ARM_REG_R0), symbol("n"));
    ASSERT_FALSE(board.add_watchpoint(symbol("n"), 4, 'w'));
    history.to_present();
    m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    EXPECT_EQ(board.pc(), function + 8) << "the store through the reference";
    EXPECT_EQ(board.output(), "Enter a number: 42\r\nBefore calling function: n = 42") << "what was sent by then";
}

INSTANTIATE_TEST_SUITE_P(Touches, TouchedInThePast, ::testing::ValuesIn(kTouches),
                         [](const ::testing::TestParamInfo<PastTouch>& i) { return std::string(i.param.name); });

// A continue from the past meets a breakpoint whose hit is the present, as
// a run would; past it, the next continue goes on for real.
struct PresentHit {
    const char* name;
    bool reset_first;  // the hit after a warm reset, with the dialogue typed again
};

class ContinuingToThePresent : public ::testing::TestWithParam<PresentHit> {};

TEST_P(ContinuingToThePresent, StopsAtItsBreakpoint) {
    Board board{demo()};
    History history(board);
    const std::uint32_t function = symbol("function");
    board.add_breakpoint(function);
    board.input({InputChunk::When::WhenWaiting, 0, false, "42\r"});
    ASSERT_EQ(board.run().end, End::Breakpoint);
    if (GetParam().reset_first) {
        board.warm_reset();
        board.input({InputChunk::When::WhenWaiting, 0, false, "43\r"});
        ASSERT_EQ(board.run().end, End::Breakpoint);
    }
    const Position present = position_of(board);
    const std::uint32_t n = n_of(board);
    for (int back : {1, 200}) {
        for (int i = 0; i < back; ++i) ASSERT_EQ(history.step_back().kind, Kind::Stepped);
        const History::Moved m = history.continue_forward();
        ASSERT_EQ(m.kind, Kind::Breakpoint) << back << " back: " << m.note;
        EXPECT_EQ(position_of(board), present);
        EXPECT_EQ(n_of(board), n);
    }
    // From there, on for real: to the end of the dialogue.
    board.remove_breakpoint(function);
    EXPECT_EQ(history.continue_forward().kind, Kind::Present);
    EXPECT_EQ(board.run().end, End::Halted);
}

INSTANTIATE_TEST_SUITE_P(Hits, ContinuingToThePresent,
                         ::testing::Values(PresentHit{"plain", false}, PresentHit{"after_a_reset", true}),
                         [](const ::testing::TestParamInfo<PresentHit>& i) { return std::string(i.param.name); });

// Right after a step over the store to n, the store is the last change.
TEST_F(AtFunction, WatchBackRightAfterTheStoreStopsAtIt) {
    board.remove_breakpoint(function);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(board.step().end, End::Breakpoint);  // push, ldr, adds, str
    ASSERT_EQ(board.pc(), function + 8);
    ASSERT_FALSE(board.add_watchpoint(symbol("n"), 4, 'w'));
    const History::Moved m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    EXPECT_EQ(board.pc(), function + 8);
    EXPECT_EQ(n_of(board), 47u);
    ASSERT_EQ(history.step_back().kind, Kind::Stepped);
    EXPECT_EQ(n_of(board), 42u);
}

// A run resumed from a breakpoint that is gone takes its checkpoints as any
// other run does.
class Dense : public AtFunction {
  protected:
    static History::Config config() {
        History::Config c;
        c.work_between = 0;
        c.look_every = 997;
        c.budget = std::size_t{1} << 30;
        return c;
    }
    Dense() : AtFunction(config()) {}
};

TEST_F(Dense, ARunResumedFromABreakpointTakesCheckpoints) {
    ASSERT_EQ(hit.end, End::Breakpoint);
    board.remove_breakpoint(function);
    const std::size_t before = history.checkpoints();
    const Cycles from = board.now();
    ASSERT_EQ(board.run().end, End::Halted);
    const std::size_t looks = static_cast<std::size_t>((board.now() - from) / 997);
    EXPECT_GT(history.checkpoints() - before, looks / 2) << looks << " looks at the work done";
}

// A checkpoint can be taken at the very count of a watchpoint's hit but
// after it: here after the debugger changed n at the present, by a run that
// ran nothing.  The move to the hit starts before it.
TEST_F(Dense, AWatchHitIsReplayedFromBeforeItsInstruction) {
    board.remove_breakpoint(function);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(board.step().end, End::Breakpoint);  // push, ldr, adds, str
    const std::uint64_t after_store = board.instructions();
    const std::uint32_t hundred = 100;
    ASSERT_TRUE(board.write_memory(symbol("n"), reinterpret_cast<const std::uint8_t*>(&hundred), 4));
    const std::size_t before = history.checkpoints();
    board.run(Board::Until::Cycles, board.now());
    ASSERT_EQ(board.instructions(), after_store) << "a run that ran nothing";
    ASSERT_GT(history.checkpoints(), before) << "and left a checkpoint there";

    ASSERT_FALSE(board.add_watchpoint(symbol("n"), 4, 'w'));
    const History::Moved m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    EXPECT_EQ(board.pc(), function + 8);
    EXPECT_EQ(board.instructions(), after_store);
    EXPECT_EQ(n_of(board), 47u) << "as the store left it, before the debugger's write";
}

// gdb's steps through the demo's wait for the transmitter (WriteChar of the
// prompt's third byte): the step watch sees the loop come back unchanged and
// skips the time to the byte's end, as a run would.  A move back (30
// instructions, replayed from the start past reads of the same register) and
// on to the present again (a forward step from the past starts there) must
// leave the watch as the present had it: the steps after the detour go as
// without it, the skip at the same step.
struct StepSeen {
    Cycles cycles, skipped;
    std::uint64_t instructions;
    std::uint32_t pc;
    bool operator==(const StepSeen&) const = default;
};

std::vector<StepSeen> steps_through_the_wait(bool back_and_on) {
    Board board(demo());
    History::Config from_the_start;
    from_the_start.work_between = 1e9;
    History history(board, from_the_start);
    board.input({InputChunk::When::WhenWaiting, 0, false, "42\r"});
    const std::uint32_t write_char = symbol("WriteChar");
    board.add_breakpoint(write_char);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(board.run().end, End::Breakpoint);
    board.remove_breakpoint(write_char);
    std::vector<StepSeen> seen;
    for (int i = 0; i < 40; ++i) {
        if (back_and_on && i == 6) {
            EXPECT_EQ(history.go_to_count(board.instructions() - 30).kind, Kind::Stepped);
        }
        EXPECT_EQ(board.step().end, End::Breakpoint);
        EXPECT_FALSE(history.in_past());
        seen.push_back({board.now(), board.skipped(), board.instructions(), board.pc()});
    }
    return seen;
}

TEST(Stepping, BackAndOnAgainLeavesTheWatchOnAPollingLoopAsItWas) {
    const std::vector<StepSeen> straight = steps_through_the_wait(false);
    ASSERT_GT(straight.back().skipped, straight.front().skipped) << "the steps should skip the wait";
    const std::vector<StepSeen> detour = steps_through_the_wait(true);
    ASSERT_EQ(detour.size(), straight.size());
    for (std::size_t i = 0; i < straight.size(); ++i) {
        EXPECT_EQ(detour[i], straight[i]) << "step " << i << ": at cycle " << detour[i].cycles << " ("
                                          << detour[i].skipped << " skipped) after " << detour[i].instructions
                                          << " instructions, not " << straight[i].cycles << " ("
                                          << straight[i].skipped << ") after " << straight[i].instructions;
    }
}

// What History says about the past, once each time the board goes there.
TEST_F(Dialogue, TheNoticesOfThePastComeOnceAVisit) {
    std::vector<std::string> said;
    history.set_say([&](const std::string& line) { said.push_back(line); });
    const auto count = [&](const char* words) {
        return std::count_if(said.begin(), said.end(),
                             [&](const std::string& l) { return l.find(words) != std::string::npos; });
    };
    const std::uint32_t five = 5;
    for (int visit = 1; visit <= 2; ++visit) {
        ASSERT_EQ(history.go_to(end.cycles / 2).kind, Kind::Stepped);
        for (int i = 0; i < 2; ++i) {
            board.type("7");
            board.write_memory(symbol("n"), reinterpret_cast<const std::uint8_t*>(&five), 4);
            ASSERT_EQ(history.step_back().kind, Kind::Stepped);
        }
        EXPECT_EQ(count("what the terminal sends waits"), visit);
        EXPECT_EQ(count("a change made in the recorded past"), visit);
        history.to_present();
    }
}

// ---- the budget ----------------------------------------------------------------------

Checkpoint synthetic(double work, std::size_t bytes) {
    Checkpoint c{};
    c.board.fixed_bytes = c.board.bytes = bytes;
    c.work = work;
    c.board.core.instructions = static_cast<std::uint64_t>(work);
    return c;
}

TEST(CheckpointBudget, ThinsOutWithAgeKeepingTheStartAndTheLatest) {
    Checkpoints store(100 * 1000);
    for (int i = 0; i < 2000; ++i) {
        store.add(synthetic(i, 1000));
        ASSERT_LE(store.bytes(), store.budget());
    }
    EXPECT_LE(store.count(), 100u);
    EXPECT_EQ(store.first().work, 0.0);
    EXPECT_EQ(store.last().work, 1999.0);
    // The gaps between neighbours grow with their distance from the present.
    std::vector<double> works;
    const auto all = [&](const Checkpoint& c) {
        works.push_back(c.work);
        return false;
    };
    store.latest(all);
    ASSERT_GT(works.size(), 20u);
    // latest() walks from the newest back.
    const double newest_gap = works[1] - works[2], oldest_gap = works[works.size() - 2] - works[works.size() - 1];
    EXPECT_GT(oldest_gap, 4 * newest_gap) << "newest " << newest_gap << ", oldest " << oldest_gap;
}

// The log of what came from outside counts in the budget, and is bounded by
// it: the debugger's reads of a peripheral page, many times over, move the
// history's start on, and the history from there stays whole.
TEST(HistoryBudget, TheLogCountsAndIsBounded) {
    Board board{demo()};
    History::Config config;
    config.budget = std::size_t{4} << 20;
    History history(board, config);
    std::vector<std::string> said;
    history.set_say([&](const std::string& line) { said.push_back(line); });
    std::uint8_t page[256];
    std::size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(board.read_memory(Usart::kBase, page, sizeof page));
        ASSERT_LE(history.bytes() + history.log_bytes(), history.budget()) << "after " << i + 1 << " reads";
        most = std::max(most, history.log_bytes());
    }
    EXPECT_GE(most, history.budget() / 2) << "the log is counted";
    board.input({InputChunk::When::WhenWaiting, 0, false, "42\r"});
    ASSERT_EQ(board.run().end, End::Halted);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& l) { return l.find("the history now starts at cycle") != std::string::npos; }),
              1) << "said once, at the next run";
    ASSERT_FALSE(board.add_watchpoint(symbol("n"), 4, 'w'));
    const History::Moved m = history.continue_back();
    ASSERT_EQ(m.kind, Kind::Watchpoint) << m.note;
    EXPECT_EQ(board.pc(), symbol("function") + 8);
    ASSERT_EQ(history.step_back().kind, Kind::Stepped);
    EXPECT_EQ(n_of(board), 42u);
}

// Inside one long run: what is typed live, a byte at a time from the board's
// periodic look, fills the log, and the start moves on at a checkpoint
// inside the run.  The demo's main is a loop of two blocks that never
// reads the line (adds r0, #1; cmp r0, r0; beq.n +0; b.n main): a block
// that repeats itself takes no checkpoint.
TEST(HistoryBudget, TypingMovesTheStartInsideARun) {
    Board board{demo()};
    const std::uint8_t loop[8] = {0x01, 0x30, 0x80, 0x42, 0xFF, 0xD0, 0xFB, 0xE7};
    ASSERT_TRUE(board.write_memory(symbol("main"), loop, sizeof loop));
    History::Config config;
    config.budget = std::size_t{1} << 20;
    config.work_between = 0.001;
    History history(board, config);
    constexpr std::size_t kBytes = 4000;
    std::size_t typed = 0;
    board.set_live_input(true);
    board.set_periodic([&] {
        if (typed < kBytes) board.type_live(std::string(1, static_cast<char>('a' + typed++ % 26)));
    }, 4000);
    const RunResult r = board.run(Board::Until::Cycles, 60'000'000);
    ASSERT_EQ(r.end, End::CycleLimit) << r.message;
    ASSERT_EQ(typed, kBytes);
    EXPECT_GT(history.start(), 0u) << "the start moved on";
    EXPECT_LT(history.start(), history.present()) << "to a checkpoint inside the run";
    EXPECT_LE(history.bytes() + history.log_bytes(), history.budget());
    const Position present = position_of(board);
    const std::uint32_t r0 = board.reg(UC_ARM_REG_R0);

    EXPECT_EQ(history.continue_back().kind, Kind::Begin);
    EXPECT_EQ(board.now(), history.start());
    History::Moved m = history.go_to(history.start() + (history.present() - history.start()) / 2);
    ASSERT_EQ(m.kind, Kind::Stepped) << m.note;
    m = history.go_to_count(present.count - 1);
    ASSERT_EQ(m.kind, Kind::Stepped) << m.note;
    EXPECT_EQ(history.continue_forward().kind, Kind::Present);
    EXPECT_EQ(position_of(board), present);
    EXPECT_EQ(board.reg(UC_ARM_REG_R0), r0);
}

// Checkpoints of replays beyond their number go, and give back what they held.
TEST(CheckpointBudget, NearOnesPastTheirNumberGiveTheirBytesBack) {
    Checkpoints store(std::size_t{1} << 30);
    store.add(synthetic(0, 1000));
    for (int i = 1; i <= 3 * static_cast<int>(Checkpoints::kNearCount); ++i) store.add_near(synthetic(i, 100));
    EXPECT_EQ(store.count(), 1 + Checkpoints::kNearCount);
    EXPECT_EQ(store.bytes(), 1000 + 100 * Checkpoints::kNearCount);
}

}  // namespace
}  // namespace sim::replay::test
