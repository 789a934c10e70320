// The core's checkpoint, by experiment: what Unicorn's context and the core's
// own state bring back, and what they leave to the board (memory).  And the
// stops a replay needs: at an instruction count inside a block, and the
// debugger's breakpoints told rather than stopping below the floor.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <vector>

#include "sim/cpu/core.hpp"

namespace sim::test {
namespace {

struct Quiet final : CoreListener {
    void at_block_boundary(const CodeBlock&, unsigned) override {}
};

struct Hits final : HitListener {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> breakpoints;
    void breakpoint_hit(std::uint32_t address, std::uint64_t count) override { breakpoints.emplace_back(address, count); }
    void watch_hit(const WatchHit&, std::uint64_t) override {}
};

// 0x00: movs r1, #0
// 0x02: adds r1, #1      <- the loop
// 0x04: cmp r1, #10
// 0x06: bne 0x02
// 0x08: b .
constexpr std::uint16_t kLoop[] = {0x2100, 0x3101, 0x290A, 0xD1FC, 0xE7FE};
constexpr std::uint32_t kCmp = 0x04, kEnd = 0x08;

class CoreCheckpoint : public ::testing::Test {
  protected:
    CoreCheckpoint() : core(listener, Core::Config{}) {
        core.write(0, kLoop, sizeof kLoop);
        core.set_reg(UC_ARM_REG_SP, 0x20001000);
        core.set_reg(UC_ARM_REG_PC, 0);
    }
    Quiet listener;
    Core core;
};

std::vector<int> registers() {
    std::vector<int> r = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                          UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR,  UC_ARM_REG_MSP,
                          UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FPSCR};
    for (int s = UC_ARM_REG_S0; s <= UC_ARM_REG_S31; ++s) r.push_back(s);
    return r;
}

// A value each register can hold as written (the masks keep their
// implemented bits, FPSCR its flags and modes).
std::uint32_t value_for(int reg, std::uint32_t salt) {
    if (reg == UC_ARM_REG_PRIMASK) return salt & 1u;
    if (reg == UC_ARM_REG_BASEPRI) return (salt & 7u) << 5;
    if (reg == UC_ARM_REG_FPSCR) return (salt & 0xFu) << 28;
    if (reg == UC_ARM_REG_MSP || reg == UC_ARM_REG_PSP) return 0x20000000u + ((salt * 8u) & 0xFFF8u);
    return 0x9E3779B9u * (salt + static_cast<std::uint32_t>(reg));
}

TEST_F(CoreCheckpoint, BringsBackEveryRegisterTheFpOnesIncluded) {
    const std::vector<int> regs = registers();
    for (std::size_t i = 0; i < regs.size(); ++i) core.set_reg(regs[i], value_for(regs[i], 1 + static_cast<std::uint32_t>(i)));
    std::vector<std::uint32_t> saved_values;
    for (int r : regs) saved_values.push_back(core.reg(r));
    const Core::Saved saved = core.save();
    for (std::size_t i = 0; i < regs.size(); ++i) core.set_reg(regs[i], value_for(regs[i], 77 + static_cast<std::uint32_t>(i)));
    core.restore(saved);
    for (std::size_t i = 0; i < regs.size(); ++i) EXPECT_EQ(core.reg(regs[i]), saved_values[i]) << "register " << regs[i];
}

TEST_F(CoreCheckpoint, BringsBackTheTimeAndTheColdFlashCacheButNotMemory) {
    const Core::Saved at_reset = core.save();
    ASSERT_EQ(core.run(kEnd).why, Core::Halt::Until);
    const Cycles cycles = core.now();
    const std::uint64_t instructions = core.instructions();
    ASSERT_EQ(instructions, 1u + 3u * 10u);

    const std::uint32_t marker = 0xC0FFEE00;
    core.write(0x20000100, &marker, 4);
    core.restore(at_reset);
    EXPECT_EQ(core.now(), 0u);
    EXPECT_EQ(core.instructions(), 0u);
    EXPECT_EQ(core.pc(), 0u);
    // The flash cache is cold again: the same run costs the same wait states.
    ASSERT_EQ(core.run(kEnd).why, Core::Halt::Until);
    EXPECT_EQ(core.now(), cycles);
    EXPECT_EQ(core.instructions(), instructions);
    // Memory is the board's to bring back: the checkpoint leaves it alone.
    std::uint32_t v = 0;
    core.read(0x20000100, &v, 4);
    EXPECT_EQ(v, marker);
}

TEST_F(CoreCheckpoint, StopsBeforeTheInstructionAtACountInsideTheLoop) {
    Hits hits;
    core.replay_hits(&hits, ~std::uint64_t{0});
    // The fourth cmp: movs, then three passes of adds, cmp, bne, then adds.
    const std::uint64_t count = 1 + 3 * 3 + 1;
    ASSERT_TRUE(core.stop_before(kCmp, count, Core::Halt::Step));
    core.add_breakpoint(0x02);
    EXPECT_EQ(core.run().why, Core::Halt::Step);
    EXPECT_EQ(core.instructions(), count);
    EXPECT_EQ(core.pc(), kCmp);
    EXPECT_EQ(core.reg(UC_ARM_REG_R1), 4u);
    // The breakpoint on the loop was passed four times, each told with its count.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> told = {{0x02, 1}, {0x02, 4}, {0x02, 7}, {0x02, 10}};
    EXPECT_EQ(hits.breakpoints, told);
}

TEST_F(CoreCheckpoint, PastTheFloorTheDebuggersBreakpointStops) {
    Hits hits;
    core.replay_hits(&hits, 5);
    core.add_breakpoint(0x02);
    EXPECT_EQ(core.run().why, Core::Halt::Breakpoint);
    EXPECT_EQ(core.instructions(), 7u);  // the hit with count 7, the first past 5
    EXPECT_EQ(core.pc(), 0x02u);
}

}  // namespace
}  // namespace sim::test
