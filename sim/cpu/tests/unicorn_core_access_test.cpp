// The exception model driving a real Unicorn Cortex-M4: SVC in, EXC_RETURN
// out (Unicorn's interrupt 8), on MSP and on an unprivileged PSP, and a
// pended exception taken at a block boundary that tail-chains into another.
// The code is a few hand-assembled Thumb instructions; the handlers copy
// IPSR, LR and SP into r4-r7, which no frame touches.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <vector>

#include "sim/base/tests/recorder.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/unicorn_core_access.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t kRam = 0x20000000, kRamSize = 0x10000, kFlashSize = 0x10000;
constexpr std::uint32_t kThread = 0x100, kSvcHandler = 0x200, kPendSvHandler = 0x300, kSysTickHandler = 0x380;
constexpr std::uint32_t kEnd = 0x106;  // the `b .` after the SVC

struct Code {
    std::uint32_t at;
    std::vector<std::uint16_t> halfwords;
};

const Code kProgram[] = {
    {kThread, {0x2011,           // movs r0, #0x11
               0xDF00,           // svc #0
               0x2222,           // movs r2, #0x22
               0xE7FE}},         // b .
    {kSvcHandler, {0xF3EF, 0x8405,  // mrs r4, ipsr
                   0x4675,          // mov r5, lr
                   0x466E,          // mov r6, sp
                   0x2099,          // movs r0, #0x99: the return must bring 0x11 back
                   0x4770}},        // bx lr
    {kPendSvHandler, {0xF3EF, 0x8405,  // mrs r4, ipsr
                      0x4675,          // mov r5, lr
                      0xB500,          // push {lr}
                      0xBD00}},        // pop {pc}: an EXC_RETURN by load
    {kSysTickHandler, {0xF3EF, 0x8705,  // mrs r7, ipsr
                       0x466E,          // mov r6, sp
                       0x4770}},        // bx lr
};

struct UnicornExceptions : ::testing::Test {
    uc_engine* uc = nullptr;
    Recorder diag;
    Exceptions exc{diag};
    std::unique_ptr<UnicornCoreAccess> core;
    bool take_at_blocks = false;
    std::vector<unsigned> taken;

    UnicornExceptions() {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
        uc_mem_map(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc, kRam, kRamSize, UC_PROT_ALL);
        for (const Code& c : kProgram) uc_mem_write(uc, c.at, c.halfwords.data(), 2 * c.halfwords.size());
        const std::pair<unsigned, std::uint32_t> vectors[] = {{0, kRam + 0x1000},
                                                              {kExcSvcall, kSvcHandler | 1},
                                                              {kExcPendsv, kPendSvHandler | 1},
                                                              {kExcSystick, kSysTickHandler | 1}};
        for (const auto& [n, v] : vectors) uc_mem_write(uc, 4 * n, &v, 4);
        core = std::make_unique<UnicornCoreAccess>(
            uc, std::vector<UnicornCoreAccess::Range>{{0, kFlashSize, false}, {kRam, kRamSize, true}});

        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornExceptions::interrupt), this, 1, 0);
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&UnicornExceptions::block), this, 1, 0);
        set(UC_ARM_REG_MSP, kRam + 0x1000);
        set(UC_ARM_REG_XPSR, kXpsrThumb);
    }
    ~UnicornExceptions() override { uc_close(uc); }

    std::uint32_t get(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
    std::uint32_t word(std::uint32_t a) const {
        std::uint32_t v = 0;
        uc_mem_read(uc, a, &v, 4);
        return v;
    }

    static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
        auto* t = static_cast<UnicornExceptions*>(user);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        Outcome o;
        if (intno == 2) {
            o = t->exc.supervisor_call(*t->core, pc, 0);  // PC is past the SVC already
        } else if (intno == 8) {
            o = t->exc.exception_return(*t->core, pc | 1u, 0);  // PC holds EXC_RETURN, bit 0 dropped
        } else {
            ADD_FAILURE() << "interrupt " << intno << " at " << std::hex << pc;
            uc_emu_stop(uc);
            return;
        }
        if (o.kind == Outcome::Kind::Entered || o.kind == Outcome::Kind::TailChained) t->taken.push_back(o.exception);
    }
    static void block(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
        auto* t = static_cast<UnicornExceptions*>(user);
        if (!t->take_at_blocks) return;
        const Outcome o = t->exc.take_pending(*t->core, 0);
        if (o.kind == Outcome::Kind::Entered) t->taken.push_back(o.exception);
    }

    void run() { ASSERT_EQ(uc_emu_start(uc, kThread | 1u, kEnd, 0, 1000), UC_ERR_OK); }
};

TEST_F(UnicornExceptions, SvcEntersOnMspAndReturnsByBxLr) {
    run();
    EXPECT_EQ(get(UC_ARM_REG_PC), kEnd);
    EXPECT_EQ(get(UC_ARM_REG_R4), kExcSvcall) << "IPSR in the handler";
    EXPECT_EQ(get(UC_ARM_REG_R5), 0xFFFFFFF9u);
    EXPECT_EQ(get(UC_ARM_REG_R6), kRam + 0x0FE0) << "the handler's SP is the frame";
    EXPECT_EQ(word(kRam + 0x0FE0), 0x11u) << "stacked R0";
    EXPECT_EQ(word(kRam + 0x0FF8), 0x104u) << "stacked return address: after the SVC";
    EXPECT_EQ(get(UC_ARM_REG_R0), 0x11u) << "unstacked R0";
    EXPECT_EQ(get(UC_ARM_REG_R2), 0x22u) << "the thread went on after the return";
    EXPECT_EQ(get(UC_ARM_REG_IPSR), 0u);
    EXPECT_EQ(get(UC_ARM_REG_SP), kRam + 0x1000);
    EXPECT_EQ(taken, std::vector<unsigned>{kExcSvcall});
    EXPECT_FALSE(exc.active(kExcSvcall));
}

TEST_F(UnicornExceptions, UnprivilegedThreadOnPspComesBackOnPsp) {
    set(UC_ARM_REG_PSP, kRam + 0x0804);
    set(UC_ARM_REG_CONTROL, kControlNpriv | kControlSpsel);
    ASSERT_EQ(get(UC_ARM_REG_SP), kRam + 0x0804);
    run();
    EXPECT_EQ(get(UC_ARM_REG_R5), 0xFFFFFFFDu);
    EXPECT_EQ(get(UC_ARM_REG_R6), kRam + 0x1000) << "the handler ran on MSP";
    EXPECT_EQ(word(kRam + 0x07E0 + 28) & (kXpsrAlign | kXpsrThumb), kXpsrAlign | kXpsrThumb)
        << "frame realigned below 0x20000804, marked in xPSR bit 9";
    EXPECT_EQ(get(UC_ARM_REG_CONTROL), kControlNpriv | kControlSpsel);
    EXPECT_EQ(get(UC_ARM_REG_SP), kRam + 0x0804);
    // Unprivileged, the register reads of MSP and PSP give 0; load() gets them.
    EXPECT_EQ(get(UC_ARM_REG_MSP), 0u);
    const CoreState s = core->load();
    EXPECT_EQ(s.psp, kRam + 0x0804);
    EXPECT_EQ(s.msp, kRam + 0x1000);
    EXPECT_EQ(get(UC_ARM_REG_SP), kRam + 0x0804) << "load() left the core as it was";
    EXPECT_EQ(get(UC_ARM_REG_IPSR), 0u);
    EXPECT_EQ(get(UC_ARM_REG_R0), 0x11u);
}

TEST_F(UnicornExceptions, PendedAtABlockBoundaryThenTailChained) {
    exc.set_priority_field(kExcPendsv, 0x80);
    exc.set_priority_field(kExcSystick, 0xE0);
    exc.set_pending(kExcSystick);
    exc.set_pending(kExcPendsv);
    take_at_blocks = true;
    run();
    EXPECT_EQ(taken, (std::vector<unsigned>{kExcPendsv, kExcSystick, kExcSvcall}));
    EXPECT_EQ(get(UC_ARM_REG_R4), kExcSvcall);
    EXPECT_EQ(get(UC_ARM_REG_R7), kExcSystick);
    EXPECT_EQ(get(UC_ARM_REG_R6), kRam + 0x0FE0) << "SVC's frame where the first one was";
    EXPECT_EQ(get(UC_ARM_REG_R0), 0x11u);
    EXPECT_EQ(get(UC_ARM_REG_R2), 0x22u);
    EXPECT_EQ(get(UC_ARM_REG_SP), kRam + 0x1000);
    EXPECT_EQ(exc.active_count(), 0u);
}

// ---- the rules of this Unicorn (unicorn_core_access.hpp), measured ----------------------

// A bare core with a few instructions at 0x100 and a hook that can stop it
// before an instruction; what each rule says is what the core does.
struct UnicornRules : ::testing::Test {
    uc_engine* uc = nullptr;
    std::vector<std::uint32_t> interrupts;
    std::vector<std::uint32_t> hooked;  // addresses the code hook saw
    std::uint32_t stop_at = ~0u;

    UnicornRules() {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
        uc_mem_map(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc, kRam, kRamSize, UC_PROT_ALL);
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornRules::interrupt), this, 1, 0);
        set(UC_ARM_REG_MSP, kRam + 0x1000);
        set(UC_ARM_REG_XPSR, kXpsrThumb);
    }
    ~UnicornRules() override { uc_close(uc); }

    std::uint32_t get(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
    // The code, then `b .`; runs until the branch.
    uc_err run(std::vector<std::uint16_t> code) {
        code.push_back(0xE7FE);
        uc_mem_write(uc, kThread, code.data(), 2 * code.size());
        const auto end = static_cast<std::uint32_t>(kThread + 2 * (code.size() - 1));
        return uc_emu_start(uc, kThread | 1u, end, 0, 100);
    }
    void hook(std::uint32_t address) {
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornRules::code), this, address, address);
    }
    static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
        static_cast<UnicornRules*>(user)->interrupts.push_back(intno);
        uc_emu_stop(uc);
    }
    static void code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
        auto* t = static_cast<UnicornRules*>(user);
        t->hooked.push_back(static_cast<std::uint32_t>(address));
        if (address == t->stop_at) uc_emu_stop(uc);
    }
};

constexpr std::uint16_t kVmovS0One[] = {0xEEB7, 0x0A00};  // vmov.f32 s0, #1.0

TEST_F(UnicornRules, RunsFpInstructionsWhateverCpacrSaysAndCpacrCannotBeReached) {
    std::uint32_t cpacr = 0;
    EXPECT_EQ(uc_reg_write(uc, UC_ARM_REG_C1_C0_2, &cpacr), UC_ERR_ARG);
    ASSERT_EQ(run({kVmovS0One[0], kVmovS0One[1]}), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_S0), 0x3F800000u);
    EXPECT_TRUE(interrupts.empty()) << "no NOCP: the FPU is on, whatever CPACR would say";
}

TEST_F(UnicornRules, AnFpInstructionWithoutAnActiveContextMakesANewOne) {
    set(UC_ARM_REG_FPSCR, 0x07C00010);
    ASSERT_EQ(run({kVmovS0One[0], kVmovS0One[1]}), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_FPSCR), 0u) << "FPSCR from this core's own FPDSCR, which is 0";
    EXPECT_EQ(get(UC_ARM_REG_CONTROL), 0xCu) << "FPCA and Armv8-M's SFPA";
    set(UC_ARM_REG_CONTROL, kControlFpca);  // FPCA alone is not enough
    set(UC_ARM_REG_FPSCR, 0x07C00010);
    ASSERT_EQ(run({kVmovS0One[0], kVmovS0One[1]}), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_FPSCR), 0u);
}

TEST_F(UnicornRules, TheCoreAccessKeepsAContextActiveAndShowsTheM4sControl) {
    UnicornCoreAccess core(uc, {{0, kFlashSize, false}, {kRam, kRamSize, true}});
    CoreState s = core.load();
    s.control = kControlFpca;
    core.store(s);
    FpRegisters fp;
    fp.s[0] = 0x40490FDB;
    fp.s[15] = 0x12345678;
    fp.fpscr = 0x07C00010;
    core.store_fp(fp);
    ASSERT_EQ(run({kVmovS0One[0], kVmovS0One[1]}), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_FPSCR), 0x07C00010u) << "left alone in an active context";
    EXPECT_EQ(get(UC_ARM_REG_CONTROL), 0xCu);
    EXPECT_EQ(core.load().control, kControlFpca) << "bit 3 does not exist on the Cortex-M4";
    const FpRegisters back = core.load_fp();
    EXPECT_EQ(back.s[0], 0x3F800000u);
    EXPECT_EQ(back.s[15], 0x12345678u);
    EXPECT_EQ(back.fpscr, 0x07C00010u);
}

TEST_F(UnicornRules, AlignmentIsCheckedOnlyForExclusiveLoads) {
    set(UC_ARM_REG_R0, kRam + 0x102);
    EXPECT_EQ(run({0xE9D0, 0x2300}), UC_ERR_OK);  // ldrd r2, r3, [r0]
    EXPECT_EQ(run({0xE890, 0x000C}), UC_ERR_OK);  // ldm r0, {r2, r3}
    EXPECT_EQ(run({0xE840, 0x2400}), UC_ERR_OK);  // strex r4, r2, [r0]
    EXPECT_TRUE(interrupts.empty());
    EXPECT_EQ(run({0xE850, 0x2F00}), UC_ERR_OK);  // ldrex r2, [r0]
    EXPECT_EQ(interrupts, std::vector<std::uint32_t>{4}) << "EXCP_DATA_ABORT";
    EXPECT_EQ(get(UC_ARM_REG_PC), kThread) << "on the instruction";
}

TEST_F(UnicornRules, DivisionByZeroGivesZeroWithoutAnException) {
    set(UC_ARM_REG_R0, 7);
    set(UC_ARM_REG_R2, 0xAAAA);
    set(UC_ARM_REG_R5, 0);
    ASSERT_EQ(run({0xFB90, 0xF2F5}), UC_ERR_OK);  // sdiv r2, r0, r5
    EXPECT_EQ(get(UC_ARM_REG_R2), 0u);
    EXPECT_TRUE(interrupts.empty());
}

TEST_F(UnicornRules, AStopBeforeAnInstructionInsideAnItBlockComesAfterTheBlock) {
    // movs r0, #1; cmp r0, #1; ittt eq; moveq r1..r3; movs r4
    const std::vector<std::uint16_t> code = {0x2001, 0x2801, 0xBF02, 0x2111, 0x2222, 0x2333, 0x2444};
    hook(kThread + 8);
    stop_at = kThread + 8;
    ASSERT_EQ(run(code), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_PC), kThread + 12) << "past the IT block";
    EXPECT_EQ(get(UC_ARM_REG_R3), 0x33u);
    EXPECT_EQ(get(UC_ARM_REG_R4), 0u);
    // Outside an IT block the stop comes before the instruction.
    stop_at = kThread + 12;
    hook(kThread + 12);
    set(UC_ARM_REG_R4, 0);
    ASSERT_EQ(run(code), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_PC), kThread + 12);
    EXPECT_EQ(get(UC_ARM_REG_R4), 0u);
}

TEST_F(UnicornRules, AConditionFailedInstructionInsideAnItBlockRunsNoHook) {
    // movs r0, #1; cmp r0, #2; ite ge; movge r1; movlt r1
    hook(kThread + 6);
    ASSERT_EQ(run({0x2001, 0x2802, 0xBFAC, 0x2111, 0x2122}), UC_ERR_OK);
    EXPECT_TRUE(hooked.empty());
    EXPECT_EQ(get(UC_ARM_REG_R1), 0x22u);
}

TEST_F(UnicornRules, AHookDeletedFromAHookIsNotCalledAgain) {
    // adds r0, #1; cmp r0, #20; bne back: the hooked instruction runs 20 times.
    struct Once {
        uc_hook h = 0;
        unsigned calls = 0;
        static void code(uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
            auto* o = static_cast<Once*>(user);
            ++o->calls;
            uc_hook_del(uc, o->h);
        }
    } once;
    uc_hook_add(uc, &once.h, UC_HOOK_CODE, reinterpret_cast<void*>(&Once::code), &once, kThread + 2, kThread + 2);
    set(UC_ARM_REG_R0, 0);
    ASSERT_EQ(run({0x3001, 0x2814, 0xD1FC}), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_R0), 20u);
    EXPECT_EQ(once.calls, 1u);
}

TEST_F(UnicornRules, ARunStartedWithAnItStateInXpsrKeepsIt) {
    // The second instruction of `ittt eq` with Z clear: ITSTATE 0x04.
    const std::vector<std::uint16_t> code = {0x2222, 0x2333, 0x2444};
    uc_mem_write(uc, kThread, code.data(), 2 * code.size());
    set(UC_ARM_REG_XPSR, kXpsrThumb | (0x04u >> 2) << 10);
    ASSERT_EQ(uc_emu_start(uc, kThread | 1u, kThread + 6, 0, 10), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_R2), 0u);
    EXPECT_EQ(get(UC_ARM_REG_R3), 0u);
    EXPECT_EQ(get(UC_ARM_REG_R4), 0x44u);
}

TEST_F(UnicornRules, ExceptionEntryThroughTheRegistersLeavesTheExclusiveMonitorSet) {
    // ldrex r2, [r0]; strex r3, r1, [r0], with an SVC's entry and return
    // written into the registers between, as the exception model does.
    UnicornCoreAccess core(uc, {{0, kFlashSize, false}, {kRam, kRamSize, true}});
    set(UC_ARM_REG_R0, kRam + 0x100);
    set(UC_ARM_REG_R1, 0x55);
    hook(kThread + 4);
    stop_at = kThread + 4;
    ASSERT_EQ(run({0xE850, 0x2F00, 0xE840, 0x1300}), UC_ERR_OK);
    ASSERT_EQ(get(UC_ARM_REG_PC), kThread + 4);
    CoreState s = core.load();
    const CoreState thread = s;
    s.xpsr = kXpsrThumb | kExcSvcall;
    core.store(s);
    core.store(thread);
    stop_at = ~0u;
    ASSERT_EQ(uc_emu_start(uc, (kThread + 4) | 1u, kThread + 8, 0, 10), UC_ERR_OK);
    EXPECT_EQ(get(UC_ARM_REG_R3), 0u) << "the STREX succeeds: the core must fail it itself";
}

TEST_F(UnicornRules, VcvtFromFixedPointRoundsByFpscrRmode) {
    set(UC_ARM_REG_CONTROL, 0xC);  // an active context, as this core keeps it
    set(UC_ARM_REG_FPSCR, 3u << 22);  // towards zero
    set(UC_ARM_REG_S1, 0xEDCBA987);
    ASSERT_EQ(run({0xEEFA, 0x0ACE}), UC_ERR_OK);  // vcvt.f32.s32 s1, s1, #4
    EXPECT_EQ(get(UC_ARM_REG_S1), 0xCB91A2B3u) << "towards zero; the architecture rounds to nearest, CB91A2B4";
}

TEST_F(UnicornRules, ABranchToAnEvenAddressEndsTheRunAsAnInvalidInstructionThere) {
    set(UC_ARM_REG_R0, kThread + 0x40);
    EXPECT_EQ(run({0x4700}), UC_ERR_INSN_INVALID);  // bx r0
    EXPECT_EQ(get(UC_ARM_REG_PC), kThread + 0x40);
    EXPECT_EQ(get(UC_ARM_REG_XPSR) & kXpsrThumb, 0u);
    EXPECT_TRUE(interrupts.empty()) << "no INVSTATE interrupt (18)";
}

TEST_F(UnicornRules, AnMsrOfControlEndsTheTranslatedBlock) {
    // vmov s4, r1; msr control, r0; vmov s5, r1: the block ends after the
    // MSR, so that the board can look at CONTROL before the next FP
    // instruction.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    struct Blocks {
        static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
            static_cast<std::vector<std::pair<std::uint32_t, std::uint32_t>>*>(user)->push_back(
                {static_cast<std::uint32_t>(address), size});
        }
    };
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Blocks::block), &blocks, 1, 0);
    set(UC_ARM_REG_R0, 0);
    ASSERT_EQ(run({0xEE02, 0x1A10, 0xF380, 0x8814, 0xEE02, 0x1A90}), UC_ERR_OK);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (std::pair<std::uint32_t, std::uint32_t>{kThread, 8}));
    EXPECT_EQ(blocks[1].first, kThread + 8);
}

// ---- what Unicorn's reports mean ----------------------------------------------------

TEST(UnicornFaults, InterruptNumbersAsFaults) {
    const std::pair<std::uint32_t, std::optional<FaultCause>> cases[] = {
        {1, FaultCause::Undefined},  {4, FaultCause::Unaligned}, {7, FaultCause::Breakpoint},
        {17, FaultCause::NoCoprocessor}, {18, FaultCause::InvalidState}, {22, FaultCause::Unaligned},
        {2, std::nullopt}, {8, std::nullopt}, {5, std::nullopt}};
    for (const auto& [intno, cause] : cases) {
        const auto f = fault_from_interrupt(intno, 0x1234);
        EXPECT_EQ(f.has_value(), cause.has_value()) << "interrupt " << intno;
        if (f && cause) {
            EXPECT_EQ(f->cause, *cause) << "interrupt " << intno;
            EXPECT_EQ(f->return_address, 0x1234u);
        }
    }
}

TEST(UnicornFaults, RefusedAccessesAsBusFaults) {
    struct Case {
        bool fetch, write;
        std::uint32_t address;
        FaultCause cause;
        bool has_address;
    };
    const Case cases[] = {{true, false, 0x00200000, FaultCause::InstructionBus, false},
                          {false, false, 0x00200000, FaultCause::PreciseDataBus, true},
                          {false, true, 0x60000000, FaultCause::ImpreciseDataBus, false},
                          {false, true, 0x40020000, FaultCause::ImpreciseDataBus, false},
                          {false, true, 0xE0001000, FaultCause::PreciseDataBus, true},
                          {false, true, 0xE0100000, FaultCause::ImpreciseDataBus, false}};
    for (const Case& c : cases) {
        const Fault f = fault_from_access(c.fetch, c.write, c.address, 0x300);
        EXPECT_EQ(f.cause, c.cause) << std::hex << c.address;
        EXPECT_EQ(f.address.has_value(), c.has_address) << std::hex << c.address;
        if (c.has_address) {
            EXPECT_EQ(*f.address, c.address);
        }
    }
}

}  // namespace
}  // namespace sim::test
