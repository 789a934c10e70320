// The processor alone: instruction timings against sequences whose cycles
// were worked out by hand (timing_cases.S), where and when an access
// happened (access_cases.S), what the decoder says of a loop
// (block_cases.S), a run stopped and resumed counting the same time as
// one that was not, and the instructions the core does in this Unicorn's
// place (a STREX after the monitor was cleared, VCVT from fixed point) and
// the branch that clears the Thumb bit.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "sim/cpu/core.hpp"
#include "sim/cpu/exceptions.hpp"
#include "tests/support/images.hpp"

namespace {

using sim::Core;
using sim::Cycles;

constexpr std::uint32_t kRam = 0x20000000, kPeripheral = 0x40000000;

struct Quiet final : sim::CoreListener {
    void at_block_boundary(const sim::CodeBlock&, unsigned) override {}
};

// Sends the core the long way at every boundary: every step between blocks
// is worked out afresh instead of taken from what the core kept.
struct Attentive final : sim::CoreListener {
    void at_block_boundary(const sim::CodeBlock&, unsigned) override { core->attend(); }
    sim::Core* core = nullptr;
};

struct Seen {
    std::uint32_t offset, pc;
    Cycles when;
    bool write;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << (s.write ? "write +" : "read +") << s.offset << " by " << std::hex << s.pc << std::dec << " at " << s.when;
}

// A peripheral region that keeps every access and reads as its offset.
struct Recording final : sim::MmioHandler {
    std::uint32_t mmio_read(std::uint32_t offset, unsigned, const sim::Site& site) override {
        seen.push_back({offset, site.pc, site.when, false});
        return offset;
    }
    void mmio_write(std::uint32_t offset, unsigned, std::uint32_t, const sim::Site& site) override {
        seen.push_back({offset, site.pc, site.when, true});
    }
    std::vector<Seen> seen;
};

// A core with an image in its flash and the registers the cases expect.
struct Rig {
    Rig(const elf::Image& image, unsigned wait_states, sim::CoreListener* listener = nullptr)
        : core(listener != nullptr ? *listener : quiet, config(wait_states)) {
        test_support::load_segments(image, [this](std::uint32_t at, const std::uint8_t* data, std::size_t size) {
            core.write(at, data, size);
        });
        core.map_mmio(kPeripheral, 0x1000, region);
        const std::pair<int, std::uint32_t> regs[] = {
            {UC_ARM_REG_R1, kRam}, {UC_ARM_REG_R2, kRam + 0x100}, {UC_ARM_REG_R3, 1},
            {UC_ARM_REG_R4, 2},    {UC_ARM_REG_SP, kRam + 0x2000}, {UC_ARM_REG_XPSR, 0x01000000}};
        for (const auto& [r, v] : regs) core.set_reg(r, v);
    }
    static Core::Config config(unsigned wait_states) {
        Core::Config c;
        c.flash_wait_states = wait_states;
        return c;
    }
    Quiet quiet;
    Recording region;
    Core core;
};

const elf::Image& TimingCases() { return test_support::image_at(TIMING_CASES_ELF); }
const elf::Image& AccessCases() { return test_support::image_at(ACCESS_CASES_ELF); }

std::uint32_t At(const elf::Image& image, const char* symbol) { return test_support::code_of(image, symbol); }

// ---- the table of sequences ----------------------------------------------------

struct TimingCase {
    std::string name;
    std::uint32_t start, end;
    Cycles cycles;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// The cases as timing_cases.S lists them in its .cases section.
std::vector<TimingCase> Cases() {
    const elf::Image& image = TimingCases();
    const elf::Section* table = image.section(".cases");
    std::vector<TimingCase> cases;
    if (table == nullptr) return cases;
    for (std::uint32_t at = table->addr; at + 16 <= table->addr + table->size; at += 16) {
        cases.push_back({image.read_cstring(image.read_word(at + 12)), image.read_word(at) & ~1u,
                         image.read_word(at + 4) & ~1u, image.read_word(at + 8)});
    }
    return cases;
}

class Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Timing, CyclesAsTheManualCountsThem) {
    const TimingCase& c = GetParam();
    const bool flash = c.name.rfind("flash_", 0) == 0;
    Rig rig(TimingCases(), flash ? 1 : 0);
    rig.core.set_reg(UC_ARM_REG_PC, c.start);
    const Core::Exit x = rig.core.run(c.end);
    ASSERT_EQ(x.why, Core::Halt::Until) << x.fault.detail;
    EXPECT_EQ(rig.core.pc(), c.end);
    EXPECT_EQ(rig.core.now(), c.cycles);
}

TEST_P(Timing, TheSameWhenEveryStepIsWorkedOutAfresh) {
    const TimingCase& c = GetParam();
    const unsigned ws = c.name.rfind("flash_", 0) == 0 ? 1 : 0;
    Rig kept(TimingCases(), ws);
    kept.core.set_reg(UC_ARM_REG_PC, c.start);
    ASSERT_EQ(kept.core.run(c.end).why, Core::Halt::Until);
    Attentive attentive;
    Rig afresh(TimingCases(), ws, &attentive);
    attentive.core = &afresh.core;
    afresh.core.set_reg(UC_ARM_REG_PC, c.start);
    ASSERT_EQ(afresh.core.run(c.end).why, Core::Halt::Until);
    EXPECT_EQ(afresh.core.now(), c.cycles);
    EXPECT_EQ(afresh.core.instructions(), kept.core.instructions());
}

INSTANTIATE_TEST_SUITE_P(Sequences, Timing, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TimingCase>& i) { return i.param.name; });

TEST(Timing, EveryCaseIsInTheTable) {
    // A case the macro did not record would be a case never checked.
    std::size_t labels = 0;
    for (const elf::Symbol& s : TimingCases().symbols()) labels += s.name.rfind("case_", 0) == 0;
    EXPECT_EQ(Cases().size(), labels);
    EXPECT_GT(labels, 0u);
}

// ---- what the decoder says of a loop ---------------------------------------------------

struct BlockCase {
    std::string name;
    std::uint32_t start, end;
    bool counts, sets_priority;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const elf::Image& BlockCases() { return test_support::image_at(BLOCK_CASES_ELF); }

// The cases as block_cases.S lists them in its .blocks section.
std::vector<BlockCase> Blocks() {
    const elf::Image& image = BlockCases();
    const elf::Section* table = image.section(".blocks");
    std::vector<BlockCase> cases;
    if (table == nullptr) return cases;
    for (std::uint32_t at = table->addr; at + 20 <= table->addr + table->size; at += 20) {
        cases.push_back({image.read_cstring(image.read_word(at + 16)), image.read_word(at) & ~1u,
                         image.read_word(at + 4) & ~1u, image.read_word(at + 8) != 0, image.read_word(at + 12) != 0});
    }
    return cases;
}

class Decoded : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Decoded, CountsAndPriorityAsTheInstructionsSay) {
    const BlockCase& c = GetParam();
    const sim::Decoder decoder(0, 0x00100000);
    const sim::CodeBlock b = decoder.decode(c.start, BlockCases().read(c.start, c.end - c.start));
    EXPECT_EQ(b.counts, c.counts);
    EXPECT_EQ(b.sets_priority, c.sets_priority);
}

INSTANTIATE_TEST_SUITE_P(Loops, Decoded, ::testing::ValuesIn(Blocks()),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return i.param.name; });

TEST(Decoded, EveryBlockIsInTheTable) {
    std::size_t labels = 0;
    for (const elf::Symbol& s : BlockCases().symbols()) labels += s.name.rfind("block_", 0) == 0;
    EXPECT_EQ(Blocks().size(), labels);
    EXPECT_GT(labels, 0u);
}

// ---- where and when an access happened ----------------------------------------------

TEST(AccessSite, EachPeripheralReadIsFoundAtItsInstructionAndTime) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_R1, kPeripheral);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "sequence"));
    ASSERT_EQ(rig.core.run(At(image, "sequence_end")).why, Core::Halt::Until);
    const std::vector<Seen> want = {
        {0, At(image, "sequence_a"), 0, false}, {4, At(image, "sequence_b"), 3, false},
        {8, At(image, "sequence_c"), 6, false}, {8, At(image, "sequence_d"), 9, false},
        {8, At(image, "sequence_e"), 10, false}, {12, At(image, "sequence_e"), 10, false},
    };
    EXPECT_EQ(rig.region.seen, want);
    EXPECT_EQ(rig.core.now(), 13u);
}

TEST(AccessSite, AReadWhoseAddressWentStaleIsNotTakenForALaterOne) {
    // The first load's base is overwritten with the peripheral's address
    // before the peripheral read: only a fence after the first load keeps
    // the locator from taking the read for the first load's.
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_R1, kPeripheral);
    rig.core.set_reg(UC_ARM_REG_R5, kRam);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "stale"));
    ASSERT_EQ(rig.core.run(At(image, "stale_end")).why, Core::Halt::Until);
    ASSERT_EQ(rig.region.seen.size(), 1u);
    EXPECT_EQ(rig.region.seen[0].pc, At(image, "stale_read"));
    EXPECT_EQ(rig.region.seen[0].when, 3u);  // LDR 2, MOV 1
}

TEST(AccessSite, AReadAfterAFencedBlockIsFoundAtItsInstructionEveryPass) {
    const elf::Image& image = AccessCases();
    auto reads = [&](sim::CoreListener* listener, Attentive* attentive) {
        Rig rig(image, 0, listener);
        if (attentive != nullptr) attentive->core = &rig.core;
        rig.core.set_reg(UC_ARM_REG_R1, kPeripheral);
        rig.core.set_reg(UC_ARM_REG_R5, kRam);
        rig.core.set_reg(UC_ARM_REG_PC, At(image, "fenced_loop"));
        EXPECT_EQ(rig.core.run(At(image, "fenced_loop_end")).why, Core::Halt::Until);
        return rig.region.seen;
    };
    const std::vector<Seen> kept = reads(nullptr, nullptr);
    ASSERT_EQ(kept.size(), 3u);
    for (const Seen& s : kept) EXPECT_EQ(s.pc, At(image, "fenced_loop_read"));
    Attentive attentive;
    EXPECT_EQ(kept, reads(&attentive, &attentive)) << "the times of the reads, each step worked out afresh";
}

TEST(AccessSite, AFaultCountsUpToTheFaultingInstruction) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_R6, 0x100);  // flash: the store faults
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "faulting"));
    const Core::Exit x = rig.core.run();
    ASSERT_EQ(x.why, Core::Halt::Fault);
    EXPECT_EQ(x.fault.pc, At(image, "faulting_store"));
    EXPECT_EQ(x.fault.address, 0x100u);
    EXPECT_EQ(rig.core.now(), 2u);
    EXPECT_EQ(rig.core.instructions(), 2u);
}

TEST(AccessSite, UndefinedInstructionAtABranchTargetCountsWhatRanBefore) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "undefined"));
    const Core::Exit x = rig.core.run();
    ASSERT_TRUE(x.why == Core::Halt::Fault || x.why == Core::Halt::Exception);
    EXPECT_EQ(rig.core.pc(), At(image, "undefined_at"));
    EXPECT_EQ(rig.core.instructions(), 2u);
    EXPECT_EQ(rig.core.now(), 3u);
}

// ---- alignment traps ---------------------------------------------------------------------
// An access that must be aligned faults before it runs, and the fault says
// what the access was: an LDRD is a doubleword, an LDM several words.

struct UnalignedCase {
    const char* name;
    const char* label;
    const char* kind;
};

class Unaligned : public ::testing::TestWithParam<UnalignedCase> {};

TEST_P(Unaligned, IsAUsageFaultNamedAfterItsAccess) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_R7, kRam + 0x102);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, GetParam().label));
    const Core::Exit x = rig.core.run();
    ASSERT_EQ(x.why, Core::Halt::Fault);
    EXPECT_EQ(x.fault.cause, sim::CoreFault::Cause::Unaligned);
    EXPECT_EQ(x.fault.pc, At(image, GetParam().label));
    EXPECT_EQ(x.fault.detail,
              std::string("unaligned ") + GetParam().kind + " at 0x20000102, which this form never allows");
}

INSTANTIATE_TEST_SUITE_P(
    Core, Unaligned,
    ::testing::Values(UnalignedCase{"ldrd", "unaligned_ldrd", "doubleword access (LDRD)"},
                      UnalignedCase{"strd", "unaligned_strd", "doubleword access (STRD)"},
                      UnalignedCase{"ldm", "unaligned_ldm", "multiple-word access (LDM)"},
                      UnalignedCase{"stm", "unaligned_stm", "multiple-word access (STM)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stops ------------------------------------------------------------------------------

TEST(Stops, AWfiEndsTheRunRightAfterIt) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "sleeping"));
    EXPECT_EQ(rig.core.run().why, Core::Halt::Wait);
    EXPECT_EQ(rig.core.pc(), At(image, "sleeping_after"));
    EXPECT_EQ(rig.core.now(), 2u);
    EXPECT_EQ(rig.core.reg(UC_ARM_REG_R0), 1u);
}

TEST(Stops, AWfeIsASleepAndTheUndefinedInstructionBehindItAFault) {
    const elf::Image& image = AccessCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "sleeping"));
    EXPECT_FALSE(rig.core.run().event);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "waiting"));
    const Core::Exit wfe = rig.core.run();
    EXPECT_EQ(wfe.why, Core::Halt::Wait);
    EXPECT_TRUE(wfe.event);
    EXPECT_EQ(rig.core.pc(), At(image, "waiting_after"));
    EXPECT_EQ(rig.core.now(), 4u);
    const Core::Exit udf = rig.core.run();
    ASSERT_EQ(udf.why, Core::Halt::Fault);
    EXPECT_EQ(udf.fault.cause, sim::CoreFault::Cause::Undefined);
    EXPECT_EQ(udf.fault.pc, At(image, "waiting_after"));
}

// Stopped before an instruction in the middle of a block and resumed, a run
// counts what an unbroken one does: the instructions before the stop, and
// the pipelining across it.
TEST(Stops, ABreakpointInsideABlockSplitsItsTimeExactly) {
    const elf::Image& image = TimingCases();
    for (const char* name : {"ldr_pipelined", "address_just_computed", "flash_warm_second_pass"}) {
        SCOPED_TRACE(name);
        const std::uint32_t start = At(image, (std::string("case_") + name).c_str());
        const std::uint32_t end = At(image, (std::string("end_") + name).c_str());
        const unsigned ws = std::string(name).rfind("flash_", 0) == 0 ? 1 : 0;
        Rig whole(image, ws);
        whole.core.set_reg(UC_ARM_REG_PC, start);
        ASSERT_EQ(whole.core.run(end).why, Core::Halt::Until);

        Rig broken(image, ws);
        broken.core.set_reg(UC_ARM_REG_PC, start);
        broken.core.add_breakpoint(start + 2);
        ASSERT_EQ(broken.core.run(end).why, Core::Halt::Breakpoint);
        EXPECT_EQ(broken.core.pc(), start + 2);
        EXPECT_EQ(broken.core.instructions(), 1u);
        const Cycles at_break = broken.core.now();
        EXPECT_LT(at_break, whole.core.now());
        broken.core.remove_breakpoint(start + 2);
        ASSERT_EQ(broken.core.run(end).why, Core::Halt::Until);
        EXPECT_EQ(broken.core.now(), whole.core.now());
        EXPECT_EQ(broken.core.instructions(), whole.core.instructions());
    }
}

// The same at the start of a block the core reaches by a step it has taken
// before: the load there still pipelines behind the one that ended the
// block before it.
TEST(Stops, ABreakpointAtABlockReachedTheUsualWaySplitsItsTimeExactly) {
    const elf::Image& image = TimingCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "case_loop_across_a_page"));
    rig.core.add_breakpoint(At(image, "page_start"));
    unsigned stops = 0;
    for (;;) {
        const Core::Exit x = rig.core.run(At(image, "end_loop_across_a_page"));
        if (x.why != Core::Halt::Breakpoint) {
            ASSERT_EQ(x.why, Core::Halt::Until);
            break;
        }
        ++stops;
    }
    EXPECT_EQ(stops, 4u);
    EXPECT_EQ(rig.core.now(), 29u);
    EXPECT_EQ(rig.core.instructions(), 2u + 4 * 5);
}

TEST(Stops, AStepIsOneInstructionAndItsCycles) {
    const elf::Image& image = TimingCases();
    Rig rig(image, 0);
    rig.core.set_reg(UC_ARM_REG_PC, At(image, "case_ldr_pipelined"));
    ASSERT_EQ(rig.core.step().why, Core::Halt::Step);
    EXPECT_EQ(rig.core.pc(), At(image, "case_ldr_pipelined") + 2);
    EXPECT_EQ(rig.core.instructions(), 1u);
    EXPECT_EQ(rig.core.now(), 2u);
    ASSERT_EQ(rig.core.step().why, Core::Halt::Step);
    EXPECT_EQ(rig.core.now(), 3u) << "the second load still pipelines behind the first";
}

// ---- what the core does in this Unicorn's place ----------------------------------------
// Code written into RAM at kCode, run to its last instruction.

constexpr std::uint32_t kCode = kRam + 0x1000, kData = kRam + 0x800;

struct Told final : sim::CoreListener {
    void at_block_boundary(const sim::CodeBlock&, unsigned) override {}
    void not_done_in_it_block(std::uint32_t pc, sim::Insn::Special what) override { told.push_back({pc, what}); }
    std::vector<std::pair<std::uint32_t, sim::Insn::Special>> told;
};

std::uint32_t Load(Rig& rig, std::vector<std::uint16_t> code, std::uint32_t at = kCode) {
    code.push_back(0xE7FE);  // b .
    rig.core.write(at, code.data(), 2 * code.size());
    rig.core.set_reg(UC_ARM_REG_PC, at);
    return at + static_cast<std::uint32_t>(2 * (code.size() - 1));
}

std::uint32_t Word(Rig& rig, std::uint32_t address) {
    std::uint32_t v = 0;
    rig.core.read(address, &v, 4);
    return v;
}

// VCVT.F32.<type> Sd, Sd, #fbits rounds to nearest, ties to even, whatever
// FPSCR.RMode says (Armv7-M A7.7.32, FixedToFP with round_to_nearest), and
// sets FPSCR.IXC when it rounds; only the register's low 16 bits count for
// the 16-bit forms.  The expected bits were worked out by hand.
struct ConvertCase {
    const char* name;
    std::uint16_t hw1, hw2;
    int sd;
    std::uint32_t operand, nearest;
    bool inexact;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class FixedToFloat : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(FixedToFloat, RoundsToNearestWhateverTheRoundingMode) {
    const ConvertCase& c = GetParam();
    for (std::uint32_t rmode = 0; rmode < 4; ++rmode) {
        SCOPED_TRACE("RMode " + std::to_string(rmode));
        Rig rig(AccessCases(), 0);
        const std::uint32_t end = Load(rig, {c.hw1, c.hw2});
        rig.core.set_reg(UC_ARM_REG_CONTROL, sim::kControlFpca);  // an active FP context
        rig.core.set_reg(UC_ARM_REG_FPSCR, rmode << 22);
        rig.core.set_reg(UC_ARM_REG_S0 + c.sd, c.operand);
        ASSERT_EQ(rig.core.run(end).why, Core::Halt::Until);
        EXPECT_EQ(rig.core.reg(UC_ARM_REG_S0 + c.sd), c.nearest);
        EXPECT_EQ(rig.core.reg(UC_ARM_REG_FPSCR), (rmode << 22) | (c.inexact ? 0x10u : 0u));
        EXPECT_EQ(rig.core.instructions(), 1u);
        EXPECT_EQ(rig.core.now(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FixedToFloat,
    ::testing::Values(
        // -0x12345679 / 16 = -19088743.5625, between floats 2 apart
        ConvertCase{"s32_fbits4", 0xEEFA, 0x0ACE, 1, 0xEDCBA987, 0xCB91A2B4, true},
        // 0xFFFFFFFF / 2 = 2147483647.5: up to 2^31, not down to 2^31 - 128
        ConvertCase{"u32_fbits1", 0xEEBB, 0x0AEF, 0, 0xFFFFFFFF, 0x4F000000, true},
        // 0x2000002 / 2 = 2^24 + 1, halfway: to the even 2^24
        ConvertCase{"u32_tie_to_even", 0xEEBB, 0x0AEF, 0, 0x02000002, 0x4B800000, true},
        // (2^31 - 1) / 2^32 rounds up to 0.5, in S31 (Vd 15, D 1)
        ConvertCase{"s32_fbits32_s31", 0xEEFA, 0xFAC0, 31, 0x7FFFFFFF, 0x3F000000, true},
        // the low halfword 1 / 2^16, exact; the high one ignored
        ConvertCase{"u16_fbits16", 0xEEBB, 0x1A40, 2, 0xABCD0001, 0x37800000, false},
        // the low halfword 0xFFFF is -1 signed: -1/8
        ConvertCase{"s16_fbits3", 0xEEFA, 0x1A66, 3, 0x0000FFFF, 0xBE000000, false}),
    [](const ::testing::TestParamInfo<ConvertCase>& i) { return i.param.name; });

TEST(FixedToFloat, TheConversionToFixedPointStaysTowardsZero) {
    // vcvt.u32.f32 s3, s3, #1 of 1.75: 3.5 becomes 3 in every mode.
    for (std::uint32_t rmode = 0; rmode < 4; ++rmode) {
        Rig rig(AccessCases(), 0);
        const std::uint32_t end = Load(rig, {0xEEFF, 0x1AEF});
        rig.core.set_reg(UC_ARM_REG_CONTROL, sim::kControlFpca);
        rig.core.set_reg(UC_ARM_REG_FPSCR, rmode << 22);
        rig.core.set_reg(UC_ARM_REG_S3, 0x3FE00000);
        ASSERT_EQ(rig.core.run(end).why, Core::Halt::Until);
        EXPECT_EQ(rig.core.reg(UC_ARM_REG_S3), 3u) << "RMode " << rmode;
    }
}

TEST(FixedToFloat, InsideAnItBlockItIsToldAndLeftToThisUnicorn) {
    Told told;
    Rig rig(AccessCases(), 0, &told);
    // movs r0, #0; cmp r0, #0; it eq; vcvteq.f32.s32 s1, s1, #4
    const std::uint32_t end = Load(rig, {0x2000, 0x2800, 0xBF08, 0xEEFA, 0x0ACE});
    rig.core.set_reg(UC_ARM_REG_CONTROL, sim::kControlFpca);
    rig.core.set_reg(UC_ARM_REG_FPSCR, 3u << 22);  // towards zero
    rig.core.set_reg(UC_ARM_REG_S1, 0xEDCBA987);
    ASSERT_EQ(rig.core.run(end).why, Core::Halt::Until);
    EXPECT_EQ(rig.core.reg(UC_ARM_REG_S1), 0xCB91A2B3u) << "this Unicorn's rounding, towards zero";
    ASSERT_EQ(told.told.size(), 1u);
    EXPECT_EQ(told.told[0].first, kCode + 6);
    EXPECT_EQ(told.told[0].second, sim::Insn::Special::FixedToFloat);
}

// Exception entry and return clear the local monitor (ClearExclusiveLocal):
// a STREX after one fails, nothing stored and Rd 1, until an LDREX sets the
// monitor again.  The exception model says so through
// clear_exclusive_monitor(); the core is stopped at the STREX for it.
struct ExclusiveCase {
    const char* name;
    std::uint16_t load_hw2;  // the LDREX of the same size: ldrex r2, [r0]
    std::uint16_t hw1, hw2;
    int status;                 // Rd
    std::uint32_t stored;       // the word at kData after a STREX of 0x11223344 that succeeds
};

void PrintTo(const ExclusiveCase& c, std::ostream* os) { *os << c.name; }

class StoreExclusive : public ::testing::TestWithParam<ExclusiveCase> {
  protected:
    // ldrex{b,h} r2, [r0]; strex{b,h}: r1 into [r0], status into Rd.
    struct Ran {
        std::uint32_t status, word;
        Cycles cycles;
        std::uint64_t instructions;
    };
    // In RAM, or in flash with its wait state, whose cold words the failed
    // STREX must not count twice.
    static Ran run(bool cleared, bool flash) {
        const ExclusiveCase& c = GetParam();
        Rig rig(AccessCases(), flash ? 1 : 0);
        const std::uint32_t code = flash ? 0x8000 : kCode;
        const std::uint32_t end = Load(rig, {c.load_hw2 == 0x2F00 ? std::uint16_t{0xE850} : std::uint16_t{0xE8D0},
                                             c.load_hw2, c.hw1, c.hw2}, code);
        const std::uint32_t paint = 0xA5A5A5A5;
        rig.core.write(kData, &paint, 4);
        rig.core.set_reg(UC_ARM_REG_R0, kData);
        rig.core.set_reg(UC_ARM_REG_R1, 0x11223344);
        rig.core.set_reg(UC_ARM_REG_R3 + (c.status - 3), 0x77);
        rig.core.add_breakpoint(code + 4);
        EXPECT_EQ(rig.core.run(end).why, Core::Halt::Breakpoint);
        if (cleared) rig.core.clear_exclusive_monitor();
        EXPECT_EQ(rig.core.run(end).why, Core::Halt::Until);
        return {rig.core.reg(UC_ARM_REG_R3 + (c.status - 3)), Word(rig, kData), rig.core.now(),
                rig.core.instructions()};
    }
};

TEST_P(StoreExclusive, FailsAfterTheMonitorWasCleared) {
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "in flash" : "in RAM");
        const Ran kept = run(false, flash), cleared = run(true, flash);
        EXPECT_EQ(kept.status, 0u);
        EXPECT_EQ(kept.word, GetParam().stored);
        EXPECT_EQ(cleared.status, 1u);
        EXPECT_EQ(cleared.word, 0xA5A5A5A5u) << "nothing stored";
        EXPECT_EQ(cleared.cycles, kept.cycles) << "the failed STREX costs what a STREX costs";
        EXPECT_EQ(cleared.instructions, kept.instructions);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreExclusive,
                         ::testing::Values(ExclusiveCase{"strex", 0x2F00, 0xE840, 0x1300, 3, 0x11223344},
                                           ExclusiveCase{"strexb", 0x2F4F, 0xE8C0, 0x1F43, 3, 0xA5A5A544},
                                           ExclusiveCase{"strexh", 0x2F5F, 0xE8C0, 0x1F54, 4, 0xA5A53344}),
                         [](const ::testing::TestParamInfo<ExclusiveCase>& i) { return i.param.name; });

// Resumed at the STREX, it starts a block and pairs with the ADDS before it,
// which computed its address (+1): failed, it costs the same.
TEST(StoreExclusive, AFailedOneKeepsItsPairingWithTheInstructionBefore) {
    auto cycles = [](bool cleared) {
        Rig rig(AccessCases(), 0);
        // ldrex r2, [r0]; adds r6, r0, #0; strex r3, r1, [r6]
        const std::uint32_t end = Load(rig, {0xE850, 0x2F00, 0x1C06, 0xE846, 0x1300});
        rig.core.set_reg(UC_ARM_REG_R0, kData);
        rig.core.add_breakpoint(kCode + 6);
        EXPECT_EQ(rig.core.run(end).why, Core::Halt::Breakpoint);
        if (cleared) rig.core.clear_exclusive_monitor();
        EXPECT_EQ(rig.core.run(end).why, Core::Halt::Until);
        EXPECT_EQ(rig.core.reg(UC_ARM_REG_R3), cleared ? 1u : 0u);
        return rig.core.now();
    };
    const Cycles kept = cycles(false);
    EXPECT_EQ(kept, 2u + 1 + 2 + 1) << "LDREX, ADDS, STREX and the pairing";
    EXPECT_EQ(cycles(true), kept);
}

TEST(StoreExclusive, StaysFailingUntilAnLdrexSetsTheMonitorAgain) {
    Rig rig(AccessCases(), 0);
    // strex r3, r1, [r0]; strex r4, r1, [r0]; ldrex r2, [r0]; strex r5, r1, [r0]
    const std::uint32_t end = Load(rig, {0xE850, 0x2F00, 0xE840, 0x1300, 0xE840, 0x1400, 0xE850, 0x2F00, 0xE840, 0x1500});
    rig.core.set_reg(UC_ARM_REG_R0, kData);
    rig.core.set_reg(UC_ARM_REG_R1, 0x11223344);
    rig.core.add_breakpoint(kCode + 4);
    ASSERT_EQ(rig.core.run(end).why, Core::Halt::Breakpoint);
    rig.core.clear_exclusive_monitor();
    ASSERT_EQ(rig.core.run(end).why, Core::Halt::Until);
    EXPECT_EQ(rig.core.reg(UC_ARM_REG_R3), 1u);
    EXPECT_EQ(rig.core.reg(UC_ARM_REG_R4), 1u) << "no LDREX between: still open";
    EXPECT_EQ(rig.core.reg(UC_ARM_REG_R5), 0u);
    EXPECT_EQ(Word(rig, kData), 0x11223344u);
}

// BX, POP or LDR into the PC of an even address leaves the Thumb state,
// which an M-profile core cannot execute in: INVSTATE at the target.
TEST(InvalidState, ABranchToAnEvenAddressFaultsThere) {
    Rig rig(AccessCases(), 0);
    Load(rig, {0x4728});  // bx r5
    rig.core.set_reg(UC_ARM_REG_R5, kCode + 0x100);
    const Core::Exit x = rig.core.run();
    ASSERT_EQ(x.why, Core::Halt::Fault);
    EXPECT_EQ(x.fault.cause, sim::CoreFault::Cause::InvalidState) << x.fault.detail;
    EXPECT_EQ(x.fault.pc, kCode + 0x100);
    EXPECT_EQ(rig.core.instructions(), 1u);
}

// Traps the listener sets at a boundary (the board's, after an MSR that
// changed CONTROL.FPCA) are the next block's before it runs: its FP
// instruction is handed over on this very pass.
TEST(Stops, TrapsSetAtABoundaryHookTheBlockAboutToRun) {
    struct Arming final : sim::CoreListener {
        void at_block_boundary(const sim::CodeBlock& next, unsigned) override {
            if (next.address == target) core->set_traps({.fp = true});
            core->attend();  // at every boundary
        }
        sim::FpStep fp_instruction(std::uint32_t pc, bool) override {
            seen.push_back(pc);
            return {};
        }
        sim::Core* core = nullptr;
        std::uint32_t target = 0;
        std::vector<std::uint32_t> seen;
    } arming;
    Rig rig(AccessCases(), 0, &arming);
    arming.core = &rig.core;
    // b.n +0 (to the next halfword); vmov s0, r0
    const std::uint32_t end = Load(rig, {0xE7FF, 0xEE00, 0x0A10});
    arming.target = kCode + 2;
    ASSERT_EQ(rig.core.run(end).why, Core::Halt::Until);
    EXPECT_EQ(arming.seen, std::vector<std::uint32_t>{kCode + 2});
    EXPECT_EQ(rig.core.instructions(), 2u);
}

}  // namespace
