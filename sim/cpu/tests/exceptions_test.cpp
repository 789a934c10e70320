// The exception model against a fake core: the frame and EXC_RETURN the
// architecture prescribes, the choice of the next exception, tail-chaining,
// escalation, lockup and the fault status bits.  Expected values are worked
// out from the Armv7-M rules (B1.5), not taken from the model.
#include <gtest/gtest.h>

#include <vector>

#include "sim/base/tests/recorder.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/tests/fake_core.hpp"

namespace sim::test {
namespace {

constexpr unsigned kIrq0 = 16;
using Kind = Outcome::Kind;

// Table cases print as their names, not as bytes.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

struct ExceptionsTest : ::testing::Test {
    Recorder diag;
    Exceptions exc{diag};
    FakeCore core;

    // Registers with values that show up in the frame.
    void fill_registers() {
        core.s.r0 = 0xA0;
        core.s.r1 = 0xA1;
        core.s.r2 = 0xA2;
        core.s.r3 = 0xA3;
        core.s.r12 = 0xAC;
        core.s.lr = 0x0000031B;
        core.s.pc = 0x00000250;
        core.s.xpsr = 0x81000000;  // N set, Thumb
    }
    std::vector<std::uint32_t> frame_at(std::uint32_t a) const {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i < 8; ++i) v.push_back(core.at(a + 4 * i));
        return v;
    }
    void enable_irq(unsigned irq, std::uint8_t priority) {
        exc.set_enabled(kIrq0 + irq, true);
        exc.set_priority_field(kIrq0 + irq, priority);
    }
};

// ---- entry: frame, alignment, EXC_RETURN, stack ------------------------------

struct EntryCase {
    const char* name;
    std::uint32_t msp, psp, control;
    unsigned active_ipsr;  // 0: interrupted in Thread mode
    bool stkalign;
    std::uint32_t frame;   // where R0 lands
    bool bit9;
    std::uint32_t lr;
    bool on_psp;
};

class Entry : public ExceptionsTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, FrameAndReturnValue) {
    const EntryCase& c = GetParam();
    fill_registers();
    core.s.msp = c.msp;
    core.s.psp = c.psp;
    core.s.control = c.control;
    if (c.active_ipsr != 0) {
        core.s.xpsr |= c.active_ipsr;
        exc.set_active(c.active_ipsr, true);
        exc.set_priority_field(c.active_ipsr, 0x80);
    }
    exc.set_ccr(c.stkalign ? kCcrStkalign : 0);
    enable_irq(3, 0x40);
    exc.set_pending(kIrq0 + 3);
    const std::uint32_t stacked_xpsr = core.s.xpsr;

    const Outcome o = exc.take_pending(core, 7);
    ASSERT_EQ(o.kind, Kind::Entered);
    EXPECT_EQ(o.exception, kIrq0 + 3);
    EXPECT_EQ(frame_at(c.frame), (std::vector<std::uint32_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xAC, 0x31B, 0x250,
                                                              stacked_xpsr | (c.bit9 ? 1u << 9 : 0u)}));
    EXPECT_EQ(c.on_psp ? core.s.psp : core.s.msp, c.frame);
    EXPECT_EQ(c.on_psp ? core.s.msp : core.s.psp, c.on_psp ? c.msp : c.psp) << "the other stack is left alone";
    EXPECT_EQ(core.s.lr, c.lr);
    EXPECT_EQ(core.s.pc, FakeCore::handler(kIrq0 + 3));
    EXPECT_EQ(core.s.xpsr, 0x80000000u | kXpsrThumb | (kIrq0 + 3)) << "APSR kept, T from the vector, IPSR set";
    EXPECT_EQ(core.s.control & kControlSpsel, 0u) << "handlers run on MSP";
    EXPECT_TRUE(exc.active(kIrq0 + 3));
    EXPECT_FALSE(exc.pending(kIrq0 + 3));
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Entry,
    ::testing::Values(
        EntryCase{"ThreadMspAligned", 0x20001000, 0, 0, 0, true, 0x20000FE0, false, 0xFFFFFFF9, false},
        EntryCase{"ThreadMspOffByFour", 0x20000FFC, 0, 0, 0, true, 0x20000FD8, true, 0xFFFFFFF9, false},
        EntryCase{"ThreadMspOffByFourNoStkalign", 0x20000FFC, 0, 0, 0, false, 0x20000FDC, false, 0xFFFFFFF9, false},
        EntryCase{"ThreadPsp", 0x20001000, 0x20000804, kControlSpsel, 0, true, 0x200007E0, true, 0xFFFFFFFD, true},
        EntryCase{"NestedInHandler", 0x20000F00, 0x20000804, 0, 15, true, 0x20000EE0, false, 0xFFFFFFF1, false}),
    [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

TEST_F(ExceptionsTest, ReturnUnstacksToTheExactStateBeforeEntry) {
    fill_registers();
    core.s.msp = 0x20000FFC;  // realigned on entry, so bit 9 must give the 4 bytes back
    core.s.primask = 0;
    const CoreState before = core.s;
    enable_irq(0, 0);
    exc.set_pending(kIrq0);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    core.s.r0 = core.s.r1 = core.s.r2 = core.s.r3 = core.s.r12 = 0x55;  // the handler uses them

    const Outcome o = exc.exception_return(core, core.s.lr, 0);
    EXPECT_EQ(o.kind, Kind::Returned);
    EXPECT_EQ(core.s, before);
    EXPECT_FALSE(exc.active(kIrq0));
    EXPECT_EQ(exc.current(), 0u);
}

TEST_F(ExceptionsTest, ReturnToThreadOnPspSetsSpselAndRestoresPsp) {
    core.s.control = kControlSpsel;
    core.s.psp = 0x20000800;
    exc.set_pending(kExcPendsv);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_EQ(core.s.lr, 0xFFFFFFFDu);
    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFFD, 0).kind, Kind::Returned);
    EXPECT_EQ(core.s.psp, 0x20000800u);
    EXPECT_EQ(core.s.control, kControlSpsel);
    EXPECT_EQ(core.s.pc, 0x200u);
}

// ---- which exception is taken --------------------------------------------------

struct Pend {
    unsigned n;
    std::uint8_t priority;  // field value; ignored for NMI and HardFault
};

struct ChoiceCase {
    const char* name;
    std::vector<Pend> pending;
    unsigned prigroup;
    std::uint32_t primask, basepri, faultmask;
    std::optional<Pend> active;  // already in its handler
    std::optional<unsigned> taken;
};

class Choice : public ExceptionsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, TakenWhenItPreempts) {
    const ChoiceCase& c = GetParam();
    exc.set_prigroup(c.prigroup);
    for (const Pend& p : c.pending) {
        exc.set_enabled(p.n, true);
        exc.set_priority_field(p.n, p.priority);
        exc.set_pending(p.n);
    }
    if (c.active) {
        exc.set_priority_field(c.active->n, c.active->priority);
        exc.set_active(c.active->n, true);
        core.s.xpsr |= c.active->n;
    }
    core.s.primask = c.primask;
    core.s.basepri = c.basepri;
    core.s.faultmask = c.faultmask;
    EXPECT_EQ(exc.preempting(core.s), c.taken);
    const Outcome o = exc.take_pending(core, 0);
    if (c.taken) {
        EXPECT_EQ(o.kind, Kind::Entered);
        EXPECT_EQ(o.exception, *c.taken);
    } else {
        EXPECT_EQ(o.kind, Kind::Nothing);
        EXPECT_EQ(core.stores, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(
        ChoiceCase{"LowerValueWins", {{kIrq0 + 5, 0x60}, {kIrq0 + 9, 0x20}}, 0, 0, 0, 0, {}, kIrq0 + 9},
        ChoiceCase{"EqualPriorityLowerNumberWins", {{kIrq0 + 9, 0x40}, {kIrq0 + 5, 0x40}, {kExcSystick, 0x40}}, 0,
                   0, 0, 0, {}, kExcSystick},
        ChoiceCase{"SameLevelDoesNotPreempt", {{kIrq0 + 1, 0x40}}, 0, 0, 0, 0, Pend{kIrq0 + 2, 0x40}, std::nullopt},
        ChoiceCase{"HigherPreempts", {{kIrq0 + 1, 0x20}}, 0, 0, 0, 0, Pend{kIrq0 + 2, 0x40}, kIrq0 + 1},
        // PRIGROUP 6: bit 7 is the group, bits 6..5 subpriority.
        ChoiceCase{"SubpriorityDoesNotPreempt", {{kIrq0 + 1, 0x20}}, 6, 0, 0, 0, Pend{kIrq0 + 2, 0x40},
                   std::nullopt},
        ChoiceCase{"OtherGroupPreempts", {{kIrq0 + 1, 0x60}}, 6, 0, 0, 0, Pend{kIrq0 + 2, 0x80}, kIrq0 + 1},
        ChoiceCase{"SubpriorityOrdersWithinAGroup", {{kIrq0 + 1, 0x60}, {kIrq0 + 7, 0x20}}, 6, 0, 0, 0, {},
                   kIrq0 + 7},
        // Three implemented bits: 0x1F reads as 0, the same level as 0.
        ChoiceCase{"UnimplementedBitsIgnored", {{kIrq0 + 1, 0x1F}}, 0, 0, 0, 0, Pend{kIrq0 + 2, 0x00},
                   std::nullopt},
        ChoiceCase{"BasepriMasksItsLevelAndBelow", {{kIrq0 + 1, 0x40}}, 0, 0, 0x40, 0, {}, std::nullopt},
        ChoiceCase{"BasepriLetsHigherThrough", {{kIrq0 + 1, 0x20}}, 0, 0, 0x40, 0, {}, kIrq0 + 1},
        // 0x1F has no implemented bit set: BASEPRI is off.
        ChoiceCase{"BasepriLowBitsIgnored", {{kIrq0 + 1, 0xE0}}, 0, 0, 0x1F, 0, {}, kIrq0 + 1},
        ChoiceCase{"PrimaskMasksPriorityZero", {{kIrq0 + 1, 0x00}, {kExcPendsv, 0x00}}, 0, 1, 0, 0, {},
                   std::nullopt},
        ChoiceCase{"PrimaskLeavesNmi", {{kIrq0 + 1, 0x00}, {kExcNmi, 0}}, 0, 1, 0, 0, {}, kExcNmi},
        ChoiceCase{"FaultmaskLeavesOnlyNmi", {{kExcNmi, 0}}, 0, 0, 0, 1, {}, kExcNmi},
        ChoiceCase{"NmiDoesNotPreemptItself", {{kExcNmi, 0}}, 0, 0, 0, 0, Pend{kExcNmi, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

TEST_F(ExceptionsTest, DisabledInterruptStaysPending) {
    exc.set_priority_field(kIrq0 + 4, 0);
    exc.set_pending(kIrq0 + 4);
    EXPECT_EQ(exc.take_pending(core, 0).kind, Kind::Nothing);
    EXPECT_TRUE(exc.pending(kIrq0 + 4));
    EXPECT_EQ(exc.highest_pending(), std::nullopt);
    exc.set_enabled(kIrq0 + 4, true);
    EXPECT_EQ(exc.take_pending(core, 0).exception, kIrq0 + 4);
}

// ---- checkpoints: a restore gives what a fresh run to the same state gives --------

// `reach` drives a model to the checkpoint's state; `diverge` moves it on
// from there, asking for the next exception so that whatever the model
// keeps of its last answer is about the diverged state, not the saved one.
struct RestoreCase {
    const char* name;
    void (*reach)(Exceptions&);
    void (*diverge)(Exceptions&);
};

class Restore : public ExceptionsTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(Restore, GivesTheNextExceptionOfAFreshRun) {
    const RestoreCase& c = GetParam();
    Exceptions fresh{diag};
    c.reach(fresh);
    c.reach(exc);
    const Exceptions::Saved saved = exc.save();
    c.diverge(exc);
    const auto diverged = exc.highest_pending();
    ASSERT_NE(diverged, fresh.highest_pending()) << "the case must leave the model with another answer";
    exc.restore(saved);

    EXPECT_EQ(exc.highest_pending(), fresh.highest_pending());
    EXPECT_EQ(exc.preempting(core.s), fresh.preempting(core.s));
    EXPECT_EQ(exc.any_irq_enabled(), fresh.any_irq_enabled());
    FakeCore fresh_core;
    const Outcome expected = fresh.take_pending(fresh_core, 0);
    const Outcome o = exc.take_pending(core, 0);
    EXPECT_EQ(o.kind, expected.kind);
    EXPECT_EQ(o.exception, expected.exception);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restore,
    ::testing::Values(
        RestoreCase{"AHigherInterruptPendedAfterwards",
                    [](Exceptions& e) {
                        e.set_enabled(kIrq0 + 3, true);
                        e.set_priority_field(kIrq0 + 3, 0x40);
                        e.set_pending(kIrq0 + 3);
                    },
                    [](Exceptions& e) {
                        e.set_enabled(kIrq0 + 5, true);
                        e.set_priority_field(kIrq0 + 5, 0x20);
                        e.set_pending(kIrq0 + 5);
                    }},
        RestoreCase{"ThePendingInterruptDisabledAfterwards",
                    [](Exceptions& e) {
                        e.set_enabled(kIrq0 + 3, true);
                        e.set_pending(kIrq0 + 3);
                    },
                    [](Exceptions& e) { e.set_enabled(kIrq0 + 3, false); }},
        RestoreCase{"NothingPendingAtTheCheckpoint", [](Exceptions& e) { e.set_enabled(kIrq0 + 1, true); },
                    [](Exceptions& e) { e.set_pending(kIrq0 + 1); }},
        RestoreCase{"APriorityChangedAfterwards",
                    [](Exceptions& e) {
                        e.set_enabled(kIrq0 + 2, true);
                        e.set_priority_field(kIrq0 + 2, 0x80);
                        e.set_pending(kIrq0 + 2);
                        e.set_priority_field(kExcPendsv, 0x40);
                        e.set_pending(kExcPendsv);
                    },
                    [](Exceptions& e) { e.set_priority_field(kIrq0 + 2, 0x00); }},
        RestoreCase{"NoInterruptEnabledAtTheCheckpoint",
                    [](Exceptions& e) {
                        e.set_priority_field(kIrq0 + 7, 0x20);
                        e.set_pending(kIrq0 + 7);
                    },
                    [](Exceptions& e) { e.set_enabled(kIrq0 + 7, true); }}),
    [](const ::testing::TestParamInfo<RestoreCase>& i) { return std::string(i.param.name); });

// Whoever follows trap_changes() to see CCR, CPACR and FPCCR must look again
// after a restore, even when the state it last looked at was reached by as
// many changes as the restored one.
TEST_F(ExceptionsTest, ARestoreIsAChangeOfTheTraps) {
    const Exceptions::Saved saved = exc.save();
    exc.set_cpacr(0x00F00000);
    const std::uint64_t seen = exc.trap_changes();  // with CP10 and CP11 open
    exc.restore(saved);
    EXPECT_NE(exc.trap_changes(), seen) << "CP10 and CP11 are closed again";
    exc.set_ccr(kCcrStkalign | kCcrDiv0Trp);
    EXPECT_NE(exc.trap_changes(), seen) << "as many changes since the checkpoint as before the restore";
}

// ---- return: tail-chaining and nesting -------------------------------------------

TEST_F(ExceptionsTest, PendSvTailChainsOnTheSameFrame) {
    fill_registers();
    exc.set_priority_field(kExcPendsv, 0xE0);
    enable_irq(2, 0x40);
    exc.set_pending(kIrq0 + 2);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    const std::uint32_t frame = core.s.msp;
    const auto stacked = frame_at(frame);
    exc.set_pending(kExcPendsv);  // the handler pends PendSV; it cannot preempt it
    EXPECT_EQ(exc.take_pending(core, 0).kind, Kind::Nothing);

    const Outcome o = exc.exception_return(core, 0xFFFFFFF9, 0);
    EXPECT_EQ(o.kind, Kind::TailChained);
    EXPECT_EQ(o.exception, kExcPendsv);
    EXPECT_EQ(core.s.msp, frame) << "no unstacking and no new frame";
    EXPECT_EQ(frame_at(frame), stacked);
    EXPECT_EQ(core.s.lr, 0xFFFFFFF9u);
    EXPECT_EQ(core.s.pc, FakeCore::handler(kExcPendsv));
    EXPECT_FALSE(exc.active(kIrq0 + 2));

    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::Returned);
    EXPECT_EQ(core.s.pc, 0x250u);
    EXPECT_EQ(core.s.msp, 0x20001000u);
}

TEST_F(ExceptionsTest, NestedReturnGoesBackToThePreemptedHandler) {
    enable_irq(1, 0x80);
    enable_irq(2, 0x20);
    exc.set_pending(kIrq0 + 1);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kIrq0 + 1);
    core.s.pc = FakeCore::handler(kIrq0 + 1) + 6;
    exc.set_pending(kIrq0 + 2);
    const Outcome o = exc.take_pending(core, 0);
    ASSERT_EQ(o.exception, kIrq0 + 2);
    EXPECT_EQ(core.s.lr, 0xFFFFFFF1u);
    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFF1, 0).kind, Kind::Returned);
    EXPECT_EQ(core.s.pc, FakeCore::handler(kIrq0 + 1) + 6);
    EXPECT_EQ(core.s.ipsr(), kIrq0 + 1);
    EXPECT_TRUE(exc.active(kIrq0 + 1));
    EXPECT_EQ(exc.current(), kIrq0 + 1);
}

TEST_F(ExceptionsTest, ALevelRequestStillHighPendsAgainOnReturn) {
    enable_irq(12, 0x40);
    exc.set_line(12, true);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kIrq0 + 12);
    EXPECT_FALSE(exc.pending(kIrq0 + 12)) << "entry clears it, the line notwithstanding";
    exc.clear_pending(kIrq0 + 12);
    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::TailChained)
        << "the handler left the line high: it is taken again";

    exc.set_line(12, false);
    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::Returned);
    EXPECT_FALSE(exc.pending(kIrq0 + 12));

    exc.set_line(12, true);
    exc.clear_pending(kIrq0 + 12);
    EXPECT_TRUE(exc.pending(kIrq0 + 12)) << "ICPR cannot clear a request that is still high";
}

struct BadReturnCase {
    const char* name;
    std::uint32_t exc_return;
    bool nested;                // a second exception is active underneath
    std::uint32_t stacked_ipsr;  // IPSR in the frame
};

class BadReturn : public ExceptionsTest, public ::testing::WithParamInterface<BadReturnCase> {};

TEST_P(BadReturn, IsAnInvpcUsageFault) {
    const BadReturnCase& c = GetParam();
    exc.set_enabled(kExcUsageFault, true);
    if (c.nested) {
        exc.set_priority_field(kExcSvcall, 0xC0);
        exc.set_active(kExcSvcall, true);
    }
    enable_irq(0, 0x40);
    exc.set_pending(kIrq0);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    const std::uint32_t frame = core.s.msp;
    core.words[frame + 28] = (core.words[frame + 28] & ~0x1FFu) | c.stacked_ipsr;

    const Outcome o = exc.exception_return(core, c.exc_return, 0);
    EXPECT_EQ(o.kind, Kind::TailChained);
    EXPECT_EQ(o.exception, kExcUsageFault);
    EXPECT_EQ(exc.status().cfsr, kCfsrInvpc);
    EXPECT_EQ(exc.status().hfsr, 0u);
    EXPECT_EQ(core.s.lr, c.exc_return) << "LR keeps the value that failed";
    EXPECT_EQ(core.s.msp, frame);
    EXPECT_FALSE(exc.active(kIrq0));
    EXPECT_TRUE(diag.has("UFSR.INVPC")) << diag.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadReturn,
                         ::testing::Values(BadReturnCase{"ReservedModeBits", 0xFFFFFFF5, false, 0},
                                           BadReturnCase{"ToThreadWhileNested", 0xFFFFFFF9, true, 0},
                                           BadReturnCase{"ToHandlerWithThreadFrame", 0xFFFFFFF1, false, 0},
                                           BadReturnCase{"ToThreadWithHandlerFrame", 0xFFFFFFF9, false, 11}),
                         [](const ::testing::TestParamInfo<BadReturnCase>& i) { return std::string(i.param.name); });

TEST_F(ExceptionsTest, SleepOnExitAfterTheLastReturnToThread) {
    exc.set_scr(kScrSleeponexit);
    exc.set_pending(kExcPendsv);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::SleepOnExit);
    EXPECT_EQ(core.s.pc, 0x200u);
}

// ---- faults -----------------------------------------------------------------------

struct FaultCase {
    const char* name;
    FaultCause cause;
    std::optional<std::uint32_t> address;
    std::uint32_t shcsr_enables;  // which of MemManage/BusFault/UsageFault are enabled: bit n-4
    unsigned interrupted;         // exception active when it happens (0: Thread mode)
    unsigned entered;
    FaultStatus status;
};

class Faults : public ExceptionsTest, public ::testing::WithParamInterface<FaultCase> {};

// Taken as the fault's own exception or escalated to HardFault, with the
// status bits set.
TEST_P(Faults, Routed) {
    const FaultCase& c = GetParam();
    for (unsigned n = 4; n <= 6; ++n) exc.set_enabled(n, (c.shcsr_enables >> (n - 4)) & 1u);
    exc.set_priority_field(kExcUsageFault, 0x40);
    if (c.interrupted != 0) {
        exc.set_priority_field(c.interrupted, 0x20);
        exc.set_active(c.interrupted, true);
        core.s.xpsr |= c.interrupted;
    }
    fill_registers();
    const Outcome o = exc.fault(core, Fault{c.cause, 0x2A4, c.address}, 0);
    ASSERT_EQ(o.kind, Kind::Entered) << diag.dump();
    EXPECT_EQ(o.exception, c.entered);
    EXPECT_EQ(exc.status(), c.status);
    EXPECT_EQ(core.at(core.s.msp + 24), 0x2A4u) << "the stacked PC is the faulting instruction";
    EXPECT_EQ(core.s.pc, FakeCore::handler(c.entered));
}

constexpr std::uint32_t kAllFaults = 7, kNoFaults = 0;

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"UndefinedWithUsageFaultOn", FaultCause::Undefined, {}, kAllFaults, 0, kExcUsageFault,
                  {kCfsrUndefinstr, 0, 0, 0, 0}},
        FaultCase{"UndefinedEscalates", FaultCause::Undefined, {}, kNoFaults, 0, kExcHardFault,
                  {kCfsrUndefinstr, kHfsrForced, 0, 0, 0}},
        FaultCase{"UsageFaultCannotPreemptAHigherHandler", FaultCause::DivideByZero, {}, kAllFaults, kIrq0 + 3,
                  kExcHardFault, {kCfsrDivbyzero, kHfsrForced, 0, 0, 0}},
        FaultCase{"PreciseBusFaultRecordsBfar", FaultCause::PreciseDataBus, 0x00200000u, kAllFaults, 0,
                  kExcBusFault, {kCfsrPreciserr | kCfsrBfarvalid, 0, 0, 0, 0x00200000}},
        FaultCase{"ImpreciseBusFaultHasNoAddress", FaultCause::ImpreciseDataBus, {}, kNoFaults, 0, kExcHardFault,
                  {kCfsrImpreciserr, kHfsrForced, 0, 0, 0}},
        FaultCase{"DataAccessViolationRecordsMmfar", FaultCause::DataAccess, 0xE0001000u, 1, 0, kExcMemManage,
                  {kCfsrDaccviol | kCfsrMmarvalid, 0, 0, 0xE0001000, 0}},
        FaultCase{"BreakpointIsADebugEvent", FaultCause::Breakpoint, {}, kAllFaults, 0, kExcHardFault,
                  {0, kHfsrDebugevt, kDfsrBkpt, 0, 0}}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(ExceptionsTest, AFaultInHardFaultLocksUp) {
    ASSERT_EQ(exc.fault(core, Fault{FaultCause::Undefined, 0x300, {}}, 5).exception, kExcHardFault);
    const Outcome o = exc.fault(core, Fault{FaultCause::Undefined, FakeCore::handler(3), {}}, 9);
    EXPECT_EQ(o.kind, Kind::Lockup);
    EXPECT_TRUE(exc.locked_up());
    EXPECT_NE(exc.lockup()->find("locks up"), std::string::npos);
    EXPECT_EQ(exc.take_pending(core, 10).kind, Kind::Lockup) << "nothing runs after a lockup";
}

TEST_F(ExceptionsTest, AFaultWithFaultmaskSetLocksUp) {
    core.s.faultmask = 1;
    EXPECT_EQ(exc.fault(core, Fault{FaultCause::Undefined, 0x300, {}}, 0).kind, Kind::Lockup);
}

TEST_F(ExceptionsTest, SvcBelowTheExecutionPriorityEscalates) {
    exc.set_priority_field(kExcSvcall, 0x80);
    EXPECT_EQ(exc.supervisor_call(core, 0x302, 0).exception, kExcSvcall);
    EXPECT_EQ(core.at(core.s.msp + 24), 0x302u) << "SVC returns to the instruction after it";
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    const Outcome o = exc.supervisor_call(core, FakeCore::handler(kExcSvcall) + 4, 0);  // SVC inside SVCall
    EXPECT_EQ(o.exception, kExcHardFault);
    EXPECT_EQ(exc.status().hfsr, kHfsrForced);
}

TEST_F(ExceptionsTest, StackingIntoNothingIsABusFault) {
    exc.set_enabled(kExcBusFault, true);
    core.s.msp = 0x10000000;  // no memory below it
    exc.set_pending(kExcPendsv);
    exc.set_priority_field(kExcPendsv, 0xE0);
    const Outcome o = exc.take_pending(core, 0);
    // BusFault (priority 0) preempts PendSV at its first instruction, and its
    // own frame goes to the same nowhere: it cannot preempt itself, so
    // HardFault, which stacks into nowhere too, and the core locks up.
    EXPECT_EQ(o.kind, Kind::Lockup);
    EXPECT_EQ(exc.status().cfsr, kCfsrStkerr);
    EXPECT_EQ(exc.status().hfsr, kHfsrForced);
}

TEST_F(ExceptionsTest, StackingErrorThenAGoodStackEntersBusFault) {
    exc.set_enabled(kExcBusFault, true);
    core.s.control = kControlSpsel;
    core.s.psp = 0x10000000;  // Thread mode's stack is bad, MSP is fine
    exc.set_pending(kExcPendsv);
    exc.set_priority_field(kExcPendsv, 0xE0);
    const Outcome o = exc.take_pending(core, 0);
    EXPECT_EQ(o.kind, Kind::Entered);
    EXPECT_EQ(o.exception, kExcBusFault);
    EXPECT_EQ(exc.status().cfsr, kCfsrStkerr);
    EXPECT_TRUE(exc.active(kExcPendsv));
    EXPECT_EQ(core.at(core.s.msp + 24), FakeCore::handler(kExcPendsv)) << "BusFault interrupted PendSV's first instruction";
}

TEST_F(ExceptionsTest, UnreadableVectorIsAHardFault) {
    exc.set_vtor(0x00000F00);  // from 0x1000 on the fake bus answers with an error
    enable_irq(50, 0);         // vector 66, at 0x1008
    exc.set_pending(kIrq0 + 50);
    core.words[0xF00 + 4 * kExcHardFault] = FakeCore::handler(kExcHardFault) | 1u;
    const Outcome o = exc.take_pending(core, 0);
    EXPECT_EQ(o.exception, kExcHardFault);
    EXPECT_EQ(exc.status().hfsr, kHfsrVecttbl);
    EXPECT_TRUE(exc.pending(kIrq0 + 50)) << "the interrupt that wanted the vector is still pending";
}

TEST_F(ExceptionsTest, VectorWithoutTheThumbBitFaultsAtTheHandler) {
    exc.set_enabled(kExcUsageFault, true);
    core.words[4 * kExcSystick] = FakeCore::handler(kExcSystick);  // bit 0 clear
    exc.set_priority_field(kExcSystick, 0x80);
    exc.set_pending(kExcSystick);
    const Outcome o = exc.take_pending(core, 0);
    EXPECT_EQ(o.exception, kExcUsageFault);
    EXPECT_EQ(exc.status().cfsr, kCfsrInvstate);
    EXPECT_EQ(core.at(core.s.msp + 24), FakeCore::handler(kExcSystick));
    EXPECT_EQ(core.at(core.s.msp + 28) & kXpsrThumb, 0u) << "the stacked xPSR shows T clear";
}

// ---- sleep --------------------------------------------------------------------------

// ClearExclusiveLocal() in ExceptionTaken and ExceptionReturn (B1.5.6,
// B1.5.8): every entry, tail-chain and return clears the local monitor, and
// nothing else does.
TEST_F(ExceptionsTest, EntryTailChainAndReturnClearTheExclusiveMonitor) {
    exc.set_priority_field(kExcPendsv, 0xE0);
    enable_irq(2, 0x40);
    EXPECT_EQ(exc.take_pending(core, 0).kind, Kind::Nothing);
    EXPECT_EQ(core.monitor_clears, 0u) << "no exception, no clearing";
    exc.set_pending(kIrq0 + 2);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_EQ(core.monitor_clears, 1u);
    exc.set_pending(kExcPendsv);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Nothing);
    EXPECT_EQ(core.monitor_clears, 1u);
    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::TailChained);
    EXPECT_EQ(core.monitor_clears, 2u);
    ASSERT_EQ(exc.exception_return(core, 0xFFFFFFF9, 0).kind, Kind::Returned);
    EXPECT_EQ(core.monitor_clears, 3u);
    ASSERT_EQ(exc.supervisor_call(core, 0x252, 0).kind, Kind::Entered);
    EXPECT_EQ(core.monitor_clears, 4u);
    ASSERT_EQ(exc.fault(core, Fault{FaultCause::Undefined, 0x400, std::nullopt}, 0).kind, Kind::Entered);
    EXPECT_EQ(core.monitor_clears, 5u) << "a fault's entry too";
}

TEST_F(ExceptionsTest, WfiWakesForWhatWouldPreemptIgnoringPrimaskOnly) {
    enable_irq(12, 0x40);
    core.s.primask = 1;
    EXPECT_FALSE(exc.wfi_wakes(core.s));
    exc.set_pending(kIrq0 + 12);
    EXPECT_TRUE(exc.wfi_wakes(core.s)) << "PRIMASK wakes the core without taking the interrupt";
    EXPECT_EQ(exc.take_pending(core, 0).kind, Kind::Nothing);
    core.s.primask = 0;
    core.s.basepri = 0x40;
    EXPECT_FALSE(exc.wfi_wakes(core.s)) << "BASEPRI does keep it asleep";
}

TEST_F(ExceptionsTest, WfeUsesTheEventRegister) {
    EXPECT_FALSE(exc.wfe(core.s)) << "no event since reset: sleep";
    exc.send_event();
    EXPECT_TRUE(exc.wfe(core.s));
    EXPECT_FALSE(exc.wfe(core.s)) << "the event was used up";
    exc.set_pending(kExcPendsv);
    ASSERT_EQ(exc.take_pending(core, 0).kind, Kind::Entered);
    EXPECT_TRUE(exc.wfe(core.s)) << "exception entry sets the event register";

    exc.set_scr(kScrSevonpend);
    core.s.primask = 1;
    exc.set_pending(kIrq0 + 7);  // disabled, masked: still an event with SEVONPEND
    EXPECT_TRUE(exc.wfe_wakes(core.s));
}

// ---- fault status in words ----------------------------------------------------------

struct WordsCase {
    FaultStatus status;
    const char* text;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class StatusWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(StatusWords, NameTheFaultFromItsBits) { EXPECT_EQ(describe_fault_status(GetParam().status), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWords,
    ::testing::Values(
        WordsCase{{}, ""},
        WordsCase{{kCfsrUndefinstr, kHfsrForced, 0, 0, 0},
                  "usage fault: undefined instruction (UFSR.UNDEFINSTR); escalated to HardFault (HFSR.FORCED)"},
        WordsCase{{kCfsrPreciserr | kCfsrBfarvalid, 0, 0, 0, 0x00200000},
                  "bus fault: precise data bus error (BFSR.PRECISERR) at 0x00200000 (BFAR)"},
        WordsCase{{kCfsrPreciserr, 0, 0, 0, 0x00200000}, "bus fault: precise data bus error (BFSR.PRECISERR)"},
        WordsCase{{kCfsrStkerr | kCfsrInvpc, 0, 0, 0, 0},
                  "bus fault: bus error while stacking (BFSR.STKERR); usage fault: invalid EXC_RETURN (UFSR.INVPC)"},
        WordsCase{{0, kHfsrVecttbl, 0, 0, 0}, "bus error reading the vector table (HFSR.VECTTBL)"}));

}  // namespace
}  // namespace sim::test
