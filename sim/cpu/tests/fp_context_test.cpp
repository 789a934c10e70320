// The FP context through exceptions, on the fake core: the extended frame,
// its lazy preservation, EXC_RETURN's bit 4, the checks of an FP instruction,
// nesting and the cycles of each step.  Held to the Armv7-M Architecture
// Reference Manual (B1.5.6 PushStack and UpdateFPCCR, B1.5.8 PopStack, the FP
// extension's ExecuteFPCheck and PreserveFPState); the values are worked out
// from its rules, not taken from the model.  The same cases on QEMU's
// mps2-an386, where it follows the architecture, are the fp_context image's
// (sim/tests/images/peer/fp_checks.cpp).
#include <gtest/gtest.h>

#include "sim/base/tests/recorder.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/tests/fake_core.hpp"
#include "sim/cpu/timing.hpp"

namespace sim::test {
namespace {

using Kind = Outcome::Kind;
constexpr unsigned kIrq3 = kExcFirstIrq + 3, kIrq4 = kExcFirstIrq + 4;
constexpr std::uint32_t kPainted = 0x5A5A5A5A;  // what the frame's FP words hold before stacking

struct FpContext : ::testing::Test {
    Recorder diag;
    Exceptions exc{diag};
    FakeCore core;

    FpContext() {
        exc.set_cpacr(0x00F00000);  // CP10 and CP11 full access
        for (unsigned i = 0; i < 16; ++i) core.fp.s[i] = 0x3F800000u + i;  // 1.0 and a bit more
        core.fp.fpscr = 0x80000010;  // N and IXC
        for (std::uint32_t a = 0x20000F00; a < 0x20001000; a += 4) core.words[a] = kPainted;
        exc.set_enabled(kIrq3, true);
        exc.set_priority_field(kIrq3, 0x80);
        exc.set_enabled(kIrq4, true);
        exc.set_priority_field(kIrq4, 0x40);
    }
    FpRegisters thread_fp() const {
        FpRegisters r;
        for (unsigned i = 0; i < 16; ++i) r.s[i] = 0x3F800000u + i;
        r.fpscr = 0x80000010;
        return r;
    }
    // The FP words of a frame at `frame`: S0-S15, FPSCR and the padding word.
    std::vector<std::uint32_t> fp_words(std::uint32_t frame) const {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i < 18; ++i) v.push_back(core.at(frame + 0x20 + 4 * i));
        return v;
    }
    static std::vector<std::uint32_t> saved(const FpRegisters& r) {
        std::vector<std::uint32_t> v(r.s.begin(), r.s.end());
        v.push_back(r.fpscr);
        v.push_back(kPainted);  // the padding is space only
        return v;
    }
    // What a handler does with the FP registers once it has them.
    void handler_uses_fp() {
        const FpCheck c = exc.fp_check(core, core.s, 0);
        ASSERT_TRUE(c.enabled);
        if (c.new_context) exc.fp_new_context(core);
        for (unsigned i = 0; i < 16; ++i) core.fp.s[i] = 0xC0000000u + i;
        core.fp.fpscr = 0x00000001;
    }
};

// ---- one exception: the table of FPCA, ASPEN and LSPEN, FP used or not ---------------

struct FrameCase {
    const char* name;
    bool fpca;          // the interrupted code has an FP context
    std::uint32_t fpccr;
    bool handler_fp;    // the handler runs an FP instruction
    std::uint32_t lr;   // EXC_RETURN in the handler
    std::uint32_t sp;   // the frame's address
    bool fp_stored_at_entry;
    bool lazy;          // FPCCR.LSPACT after entry
    Cycles entry, ret;  // the cycles of entry and return
};

class Frames : public FpContext, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, EntryAndReturnKeepTheInterruptedFpState) {
    const FrameCase& c = GetParam();
    exc.set_fpccr(c.fpccr);
    core.s.control = c.fpca ? kControlFpca : 0;
    exc.set_pending(kIrq3);

    const Outcome in = exc.take_pending(core, 0);
    ASSERT_EQ(in.kind, Kind::Entered);
    EXPECT_EQ(core.s.lr, c.lr);
    EXPECT_EQ(core.s.msp, c.sp);
    EXPECT_EQ(core.s.control & kControlFpca, 0u) << "a handler starts without an FP context";
    EXPECT_EQ(in.cycles, c.entry);
    EXPECT_EQ((exc.fp().fpccr & kFpccrLspact) != 0, c.lazy);
    if (c.fpca) {
        const auto expected = c.fp_stored_at_entry ? saved(thread_fp()) : std::vector<std::uint32_t>(18, kPainted);
        EXPECT_EQ(fp_words(c.sp), expected);
    }
    if (c.lazy) {
        EXPECT_EQ(exc.fp().fpcar, c.sp + 0x20) << "FPCAR names the S0 slot";
        EXPECT_EQ(exc.fp().fpccr & (kFpccrThread | kFpccrUser | kFpccrHfrdy), kFpccrThread | kFpccrHfrdy)
            << "privileged Thread mode was interrupted, and HardFault could have been pended";
    }

    if (c.handler_fp) {
        handler_uses_fp();
        if (c.lazy) {
            EXPECT_EQ(fp_words(c.sp), saved(thread_fp())) << "the deferred save at the first FP instruction";
            EXPECT_EQ(exc.fp().fpccr & kFpccrLspact, 0u);
        }
    }

    const Outcome out = exc.exception_return(core, core.s.lr, 0);
    ASSERT_EQ(out.kind, Kind::Returned);
    EXPECT_EQ(out.cycles, c.ret);
    EXPECT_EQ(core.s.msp, 0x20001000u);
    EXPECT_EQ(core.s.control & kControlFpca, c.fpca ? kControlFpca : 0u) << "FPCA is NOT EXC_RETURN[4]";
    EXPECT_EQ(exc.fp().fpccr & kFpccrLspact, 0u);
    // With an FP context the interrupted code gets its registers back; without
    // one, they were never its to keep.
    if (c.fpca) {
        EXPECT_EQ(core.fp, thread_fp());
    }
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

constexpr Cycles kIn = kExceptionEntryCycles, kOut = kExceptionReturnCycles, kFp = kFpStateCycles;

INSTANTIATE_TEST_SUITE_P(
    Cases, Frames,
    ::testing::Values(
        FrameCase{"NoContext", false, kFpccrReset, false, 0xFFFFFFF9, 0x20000FE0, false, false, kIn, kOut},
        FrameCase{"NoContextHandlerUsesFp", false, kFpccrReset, true, 0xFFFFFFF9, 0x20000FE0, false, false, kIn, kOut},
        FrameCase{"LazyUnused", true, kFpccrReset, false, 0xFFFFFFE9, 0x20000F98, false, true, kIn, kOut},
        FrameCase{"LazyUsed", true, kFpccrReset, true, 0xFFFFFFE9, 0x20000F98, false, true, kIn, kOut + kFp},
        FrameCase{"EagerUnused", true, kFpccrAspen, false, 0xFFFFFFE9, 0x20000F98, true, false, kIn + kFp, kOut + kFp},
        FrameCase{"EagerUsed", true, kFpccrAspen, true, 0xFFFFFFE9, 0x20000F98, true, false, kIn + kFp, kOut + kFp},
        // ASPEN only sets FPCA; a context that has it is stacked either way.
        FrameCase{"NoAspenLazy", true, kFpccrLspen, true, 0xFFFFFFE9, 0x20000F98, false, true, kIn, kOut + kFp},
        FrameCase{"NoAspenEager", true, 0, false, 0xFFFFFFE9, 0x20000F98, true, false, kIn + kFp, kOut + kFp}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// The lazy save's cycles are the FP instruction's, not the return's: they
// come with fp_check.
TEST_F(FpContext, TheDeferredSaveCostsItsWordsWhenItHappens) {
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).cycles, kExceptionEntryCycles);
    const FpCheck first = exc.fp_check(core, core.s, 0);
    EXPECT_EQ(first.cycles, kFpStateCycles);
    EXPECT_TRUE(first.new_context);
    exc.fp_new_context(core);
    const FpCheck second = exc.fp_check(core, core.s, 0);
    EXPECT_EQ(second.cycles, 0u) << "saved once";
    EXPECT_FALSE(second.new_context);
}

// ---- alignment, tail-chaining, EXC_RETURN values ------------------------------------

TEST_F(FpContext, TheExtendedFrameIsAlwaysEightByteAligned) {
    exc.set_ccr(0);  // STKALIGN clear: a basic frame would not be realigned
    core.s.msp = 0x20000FFC;
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_EQ(core.s.msp, 0x20000F90u) << "0x20000FFC - 0x68, down to a multiple of 8";
    EXPECT_NE(core.at(0x20000F90 + 28) & kXpsrAlign, 0u) << "bit 9: four bytes skipped";
    ASSERT_EQ(exc.exception_return(core, core.s.lr, 0).kind, Kind::Returned);
    EXPECT_EQ(core.s.msp, 0x20000FFCu);
}

TEST_F(FpContext, TailChainingKeepsTheExtendedFrameAndItsLazySave) {
    core.s.control = kControlFpca;
    exc.set_priority_field(kExcPendsv, 0xE0);
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    const std::uint32_t frame = core.s.msp;
    exc.set_pending(kExcPendsv);  // lower: waits for the return

    const Outcome chained = exc.exception_return(core, 0xFFFFFFE9, 0);
    ASSERT_EQ(chained.kind, Kind::TailChained);
    EXPECT_EQ(chained.cycles, kTailChainCycles);
    EXPECT_EQ(core.s.lr, 0xFFFFFFE9u) << "the frame on the stack is still the extended one";
    EXPECT_NE(exc.fp().fpccr & kFpccrLspact, 0u) << "the first handler used no FP: the save is still pending";
    handler_uses_fp();  // PendSV does
    EXPECT_EQ(fp_words(frame), saved(thread_fp()));

    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFE9, 0).kind, Kind::Returned);
    EXPECT_EQ(core.fp, thread_fp());
    EXPECT_EQ(core.s.msp, 0x20001000u);
}

// Thread code on PSP: the extended frame goes on PSP, EXC_RETURN 0xFFFFFFED,
// and the lazy save's FPCCR says unprivileged Thread mode.
TEST_F(FpContext, ThreadCodeOnPspGetsItsFrameThere) {
    core.s.control = kControlFpca | kControlSpsel | kControlNpriv;
    core.s.psp = 0x20000F80;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_EQ(core.s.lr, 0xFFFFFFEDu);
    EXPECT_EQ(core.s.psp, 0x20000F18u) << "0x20000F80 - 0x68";
    EXPECT_EQ(core.s.msp, 0x20001000u);
    EXPECT_EQ(exc.fp().fpcar, 0x20000F38u);
    EXPECT_EQ(exc.fp().fpccr & (kFpccrThread | kFpccrUser), kFpccrThread | kFpccrUser);
    handler_uses_fp();
    EXPECT_EQ(fp_words(0x20000F18), saved(thread_fp()));
    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFED, 0).kind, Kind::Returned);
    EXPECT_EQ(core.s.psp, 0x20000F80u);
    EXPECT_EQ(core.s.control, kControlFpca | kControlSpsel | kControlNpriv);
    EXPECT_EQ(core.fp, thread_fp());
}

struct ReturnValueCase {
    const char* name;
    std::uint32_t exc_return;
    bool valid;
};

class ReturnValues : public FpContext, public ::testing::WithParamInterface<ReturnValueCase> {};

// Bits 27..5 must be ones and bits 3..0 one of 0001, 1001, 1101; bit 4 picks
// the frame (B1.5.8).
TEST_P(ReturnValues, BitFourPicksTheFrame) {
    exc.set_enabled(kExcUsageFault, true);
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    const Outcome o = exc.exception_return(core, GetParam().exc_return, 0);
    EXPECT_EQ(o.kind, GetParam().valid ? Kind::Returned : Kind::TailChained);
    EXPECT_EQ(exc.status().cfsr, GetParam().valid ? 0u : kCfsrInvpc);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnValues,
                         ::testing::Values(ReturnValueCase{"ThreadMspExtended", 0xFFFFFFE9, true},
                                           ReturnValueCase{"ReservedModeExtended", 0xFFFFFFE5, false},
                                           ReturnValueCase{"Bit5Clear", 0xFFFFFFC9, false}),
                         [](const ::testing::TestParamInfo<ReturnValueCase>& i) { return std::string(i.param.name); });

// ---- nesting ---------------------------------------------------------------------------

// IRQ 3 interrupts FP code and uses no FP itself; IRQ 4 preempts it and does.
// The save IRQ 4's first FP instruction makes is of the Thread's state, into
// the frame of IRQ 3.
TEST_F(FpContext, ANestedHandlerSavesTheStateOfTheCodeThatOwnsIt) {
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    const std::uint32_t outer = core.s.msp;
    exc.set_pending(kIrq4);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kIrq4);
    EXPECT_EQ(core.s.lr, 0xFFFFFFF1u) << "IRQ 3 had no FP context: a basic frame";
    EXPECT_EQ(exc.fp().fpcar, outer + 0x20) << "the pending save still names the outer frame";
    handler_uses_fp();
    EXPECT_EQ(fp_words(outer), saved(thread_fp()));
    const FpRegisters irq4 = core.fp;

    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFF1, 0).kind, Kind::Returned);
    EXPECT_EQ(core.fp, irq4) << "a basic frame gives nothing back";
    EXPECT_EQ(core.s.control & kControlFpca, 0u);
    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFE9, 0).kind, Kind::Returned);
    EXPECT_EQ(core.fp, thread_fp());
}

// IRQ 3 uses FP; IRQ 4 preempts it then: the extended frame goes on MSP with
// EXC_RETURN 0xFFFFFFE1, and each return gives its level its own state.
TEST_F(FpContext, AHandlerWithAnFpContextIsStackedLikeThreadCode) {
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    handler_uses_fp();
    const FpRegisters irq3 = core.fp;
    exc.set_pending(kIrq4);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kIrq4);
    EXPECT_EQ(core.s.lr, 0xFFFFFFE1u);
    EXPECT_EQ(exc.fp().fpccr & (kFpccrThread | kFpccrLspact), kFpccrLspact) << "stacked in Handler mode";
    handler_uses_fp();
    for (unsigned i = 0; i < 16; ++i) core.fp.s[i] = 0xDEAD0000u + i;

    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFE1, 0).kind, Kind::Returned);
    EXPECT_EQ(core.fp, irq3);
    EXPECT_EQ(core.s.control & kControlFpca, kControlFpca);
    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFE9, 0).kind, Kind::Returned);
    EXPECT_EQ(core.fp, thread_fp());
}

// ---- the checks of an FP instruction -------------------------------------------------

struct AccessCase {
    const char* name;
    std::uint32_t cpacr;
    std::uint32_t control;
    unsigned ipsr;
    bool enabled;
};

class Access : public FpContext, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, CpacrDecidesByPrivilege) {
    exc.set_cpacr(GetParam().cpacr);
    core.s.control = GetParam().control;
    core.s.xpsr = kXpsrThumb | GetParam().ipsr;
    EXPECT_EQ(exc.fp_check(core, core.s, 0).enabled, GetParam().enabled);
    EXPECT_EQ(exc.fp_enabled(core.s), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Cases, Access,
                         ::testing::Values(AccessCase{"ResetDenies", 0, 0, 0, false},
                                           AccessCase{"Full", 0x00F00000, kControlNpriv, 0, true},
                                           AccessCase{"PrivilegedThread", 0x00500000, 0, 0, true},
                                           AccessCase{"PrivilegedOnlyUnprivileged", 0x00500000, kControlNpriv, 0, false},
                                           AccessCase{"PrivilegedOnlyHandler", 0x00500000, kControlNpriv, 11, true},
                                           AccessCase{"ReservedValue", 0x00A00000, 0, 0, false}),
                         [](const ::testing::TestParamInfo<AccessCase>& i) { return std::string(i.param.name); });

TEST_F(FpContext, ANewContextTakesItsModeFromFpdscr) {
    exc.set_fpdscr(0xFFFFFFFF);  // only AHP, DN, FZ and RMode exist
    EXPECT_EQ(exc.fp().fpdscr, kFpscrModeBits);
    core.fp.fpscr = 0x80000010;
    EXPECT_TRUE(exc.fp_check(core, core.s, 0).new_context);
    exc.fp_new_context(core);
    EXPECT_EQ(core.fp.fpscr, 0x87C00010u) << "the flags stay, the mode comes from FPDSCR";
    EXPECT_EQ(core.s.control, kControlFpca);
    EXPECT_EQ(core.fp.s, thread_fp().s);

    exc.set_fpccr(kFpccrLspen);  // without ASPEN no context is made
    core.s.control = 0;
    EXPECT_FALSE(exc.fp_check(core, core.s, 0).new_context);
}

// A lazy save into nothing sets LSPERR and pends BusFault, as BFRDY allows;
// the FP instruction goes on.
TEST_F(FpContext, ALazySaveThatFaultsPendsTheFault) {
    exc.set_enabled(kExcBusFault, true);
    core.s.control = kControlFpca;
    exc.set_pending(kIrq3);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_NE(exc.fp().fpccr & kFpccrBfrdy, 0u) << "BusFault was enabled and above the Thread's priority";
    exc.set_fpcar(0x60000000);  // software moved it somewhere without memory
    const FpCheck c = exc.fp_check(core, core.s, 0);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(exc.status().cfsr, kCfsrLsperr);
    EXPECT_TRUE(exc.pending(kExcBusFault));
    EXPECT_EQ(exc.fp().fpccr & kFpccrLspact, 0u);
    EXPECT_TRUE(diag.has("BFSR.LSPERR")) << diag.dump();
}

TEST_F(FpContext, TheControlRegistersKeepOnlyTheirBits) {
    exc.set_cpacr(0xFFFFFFFF);
    exc.set_fpccr(0xFFFFFFFF);
    exc.set_fpcar(0xFFFFFFFF);
    EXPECT_EQ(exc.fp().cpacr, 0x00F00000u);
    EXPECT_EQ(exc.fp().fpccr, 0xC000017Bu);
    EXPECT_EQ(exc.fp().fpcar, 0xFFFFFFF8u);
}

}  // namespace
}  // namespace sim::test
