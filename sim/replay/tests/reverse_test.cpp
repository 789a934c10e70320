// The moves a debugger makes through the history of the real dialogue: back
// to the last change of n, back to a breakpoint, one instruction back and
// forth, and what the terminal sends while the board is in its past.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <vector>

#include "elf/elf.hpp"
#include "sim/board.hpp"
#include "sim/replay/history.hpp"

namespace sim::replay::test {
namespace {

using Kind = History::Moved::Kind;

const elf::Image& demo() {
    static const elf::Image image = elf::Image::load(FIRMWARE_ELF);
    return image;
}

std::uint32_t symbol(const char* name) { return demo().address_of(name) & ~1u; }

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

}  // namespace
}  // namespace sim::replay::test
