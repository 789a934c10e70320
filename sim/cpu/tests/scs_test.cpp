// The system control space register blocks alone: SCB, NVIC, SysTick and the
// FPU's over the exception model, and the DWT's cycle counter with the debug
// block's TRCENA.  Offsets and bits are written out here from Arm's
// documentation (Armv7-M B3.2 to B3.4, C1.6, C1.8; the Cortex-M4 TRM, DDI
// 0439, 7.3), not taken from the models' headers.
#include <gtest/gtest.h>

#include "sim/base/tests/recorder.hpp"
#include "sim/cpu/dcb.hpp"
#include "sim/cpu/dwt.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/fpu.hpp"
#include "sim/cpu/nvic.hpp"
#include "sim/cpu/scb.hpp"
#include "sim/cpu/systick.hpp"
#include "sim/cpu/tests/fake_core.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14,
                        SHPR1 = 0x18, SHPR2 = 0x1C, SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C,
                        DFSR = 0x30, MMFAR = 0x34, BFAR = 0x38;
constexpr std::uint32_t ISER0 = 0x000, ISER1 = 0x004, ICER0 = 0x080, ICER1 = 0x084, ISPR0 = 0x100, ISPR1 = 0x104, ICPR0 = 0x180, IABR0 = 0x200,
                        IPR0 = 0x300, IPR3 = 0x30C, IPR12 = 0x330;
constexpr std::uint32_t CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC;
constexpr std::uint32_t ENABLE = 1, TICKINT = 2, CLKSOURCE = 4, COUNTFLAG = 1u << 16;
constexpr unsigned kPendSv = 14, kSysTick = 15, kIrq0 = 16;

struct Scs : ::testing::Test {
    Recorder diag;
    Exceptions exc{diag};
    Scb scb{diag, exc};
    Nvic nvic{diag, exc};
    SysTick systick{diag, exc};
    Fpu fpu{diag, exc};
    FakeCore core;

    std::uint32_t scb_read(std::uint32_t off) { return scb.read(off, 4, 0); }
    void scb_write(std::uint32_t off, std::uint32_t v) { scb.write(off, 4, v, 0); }
};

TEST_F(Scs, BlocksSitWhereTheArchitecturePutsThem) {
    EXPECT_EQ(scb.base(), 0xE000ED00u);
    EXPECT_EQ(nvic.base(), 0xE000E100u);
    EXPECT_EQ(systick.base(), 0xE000E010u);
    EXPECT_EQ(fpu.base(), 0xE000EF34u);
}

// ---- FPU and CPACR ------------------------------------------------------------------

constexpr std::uint32_t CPACR = 0x88;                                            // in the SCB
constexpr std::uint32_t FPCCR = 0x0, FPCAR = 0x4, FPDSCR = 0x8, MVFR0 = 0xC, MVFR1 = 0x10;  // from 0xE000EF34

TEST_F(Scs, FpuResetValuesAreTheCortexM4Fs) {
    EXPECT_EQ(scb_read(CPACR), 0u) << "CP10 and CP11 denied after reset";
    EXPECT_EQ(fpu.read(FPCCR, 4, 0), 0xC0000000u) << "ASPEN and LSPEN";
    EXPECT_EQ(fpu.read(FPDSCR, 4, 0), 0u);
    EXPECT_EQ(fpu.read(MVFR0, 4, 0), 0x10110021u);
    EXPECT_EQ(fpu.read(MVFR1, 4, 0), 0x11000011u);
    EXPECT_EQ(exc.fp().fpccr, 0xC0000000u);
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

TEST_F(Scs, FpuRegistersReachTheModelWithTheirBitsOnly) {
    scb_write(CPACR, 0x00F00000);
    EXPECT_EQ(exc.fp().cpacr, 0x00F00000u);
    fpu.write(FPCCR, 4, 0x80000001, 0);  // ASPEN without LSPEN, and LSPACT as an RTOS might set it
    EXPECT_EQ(exc.fp().fpccr, 0x80000001u);
    fpu.write(FPCAR, 4, 0x20001237, 0);
    EXPECT_EQ(fpu.read(FPCAR, 4, 0), 0x20001230u) << "ADDRESS is bits 31..3";
    fpu.write(FPDSCR, 4, 0xFFFFFFFF, 0);
    EXPECT_EQ(fpu.read(FPDSCR, 4, 0), 0x07C00000u) << "AHP, DN, FZ, RMode";
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    fpu.write(MVFR0, 4, 0, 0);
    EXPECT_EQ(fpu.read(MVFR0, 4, 0), 0x10110021u);
    EXPECT_TRUE(diag.has("MVFR0 is read-only")) << diag.dump();
    fpu.write(FPCCR, 4, 0x40000000, 0);
    EXPECT_TRUE(diag.has("FPCCR.ASPEN cleared")) << diag.dump();
}

TEST_F(Scs, CpacrSaysWhatDoesNotExist) {
    scb_write(CPACR, 0x00500001);
    EXPECT_EQ(scb_read(CPACR), 0x00500000u);
    EXPECT_TRUE(diag.has("only CP10 and CP11")) << diag.dump();
    scb_write(CPACR, 0x00300000);
    EXPECT_TRUE(diag.has("different access")) << diag.dump();
}

TEST_F(Scs, ResetGivesTheFpuItsResetState) {
    scb_write(CPACR, 0x00F00000);
    fpu.write(FPCCR, 4, 0, 0);
    fpu.write(FPDSCR, 4, 0x00C00000, 0);
    scb.reset();
    fpu.reset();
    EXPECT_EQ(exc.fp(), (FpControl{0, 0xC0000000, 0, 0}));
}

// ---- DWT's cycle counter ----------------------------------------------------------------

constexpr std::uint32_t DWT_CTRL = 0x000, DWT_CYCCNT = 0x004, DWT_CPICNT = 0x008, DEMCR = 0xC;
constexpr std::uint32_t CYCCNTENA = 1u << 0, TRCENA = 1u << 24;

struct DwtTest : ::testing::Test {
    Recorder diag;
    Dwt dwt{diag};
    Dcb dcb{diag, dwt};
};

TEST_F(DwtTest, CountsTheCoreClockOnlyWithBothEnables) {
    EXPECT_EQ(dwt.base(), 0xE0001000u);
    EXPECT_EQ(dcb.base(), 0xE000EDF0u);
    EXPECT_EQ(dwt.read(DWT_CTRL, 4, 0), 0x40000000u) << "four comparators";
    dwt.write(DWT_CTRL, 4, CYCCNTENA, 100);
    EXPECT_EQ(dwt.read(DWT_CYCCNT, 4, 500), 0u) << "TRCENA clear: the unit is off";
    EXPECT_TRUE(diag.has("DEMCR.TRCENA")) << diag.dump();
    dcb.write(DEMCR, 4, TRCENA, 1000);
    EXPECT_EQ(dcb.read(DEMCR, 4, 1000), TRCENA);
    EXPECT_EQ(dwt.read(DWT_CYCCNT, 4, 1250), 250u);
    dwt.write(DWT_CYCCNT, 4, 0xFFFFFFF0, 2000);
    EXPECT_EQ(dwt.read(DWT_CYCCNT, 4, 2020), 4u) << "wraps at 2^32";
    dwt.write(DWT_CTRL, 4, 0, 3000);  // stop: it keeps its count
    EXPECT_EQ(dwt.read(DWT_CYCCNT, 4, 9000), static_cast<std::uint32_t>(0xFFFFFFF0u + 1000));
    dwt.write(DWT_CTRL, 4, CYCCNTENA, 10000);
    dcb.write(DEMCR, 4, 0, 10100);
    EXPECT_EQ(dwt.cycle_count(20000), static_cast<std::uint32_t>(0xFFFFFFF0u + 1100));
    EXPECT_EQ(dwt.read(DWT_CTRL, 4, 0) >> 28, 4u) << "NUMCOMP is read-only";
}

TEST_F(DwtTest, TheRestOfTheUnitIsStorageReportedOnce) {
    dwt.write(DWT_CPICNT, 4, 7, 0);
    EXPECT_EQ(dwt.read(DWT_CPICNT, 4, 0), 7u);
    EXPECT_EQ(diag.count("CPICNT (+0x008) is not modelled"), 1u) << diag.dump();
    dwt.write(DWT_CTRL, 4, CYCCNTENA | (1u << 12), 0);  // PCSAMPLENA
    EXPECT_TRUE(diag.has("only CYCCNTENA")) << diag.dump();
    dcb.write(DEMCR, 4, TRCENA | 1u, 0);  // VC_CORERESET
    EXPECT_TRUE(diag.has("only TRCENA")) << diag.dump();
}

// ---- Narrow writes keep the bytes they do not cover ----------------------------------

// A byte or halfword write changes the bytes it covers and leaves the rest
// of the register as software last left it, wherever the model keeps that
// value (for a register that takes only words the access is also reported,
// then carried out the same way).
struct NarrowWrite : ::testing::Test {
    Recorder diag;
    Exceptions exc{diag};
    Scb scb{diag, exc};
    SysTick systick{diag, exc};
    Fpu fpu{diag, exc};
    Dwt dwt{diag};
    Dcb dcb{diag, dwt};
};

TEST_F(NarrowWrite, OtherBytesKeepTheirValue) {
    enum Block { kScb, kFpu, kDwt, kSysTick };
    struct Case {
        const char* what;
        Block block;
        std::uint32_t reg, word;     // the register, and the word first written to it
        std::uint32_t at, size, value;  // then a narrow write at reg + at
        std::uint32_t expect;        // the register read back as a word
    };
    const Case cases[] = {
        {"DWT CTRL byte 0", kDwt, DWT_CTRL, 0x40001001, 0, 1, 0x01, 0x40001001},
        {"DWT CTRL byte 1", kDwt, DWT_CTRL, 0x40001001, 1, 1, 0x10, 0x40001001},
        {"DWT CTRL halfword 1", kDwt, DWT_CTRL, 0x40001001, 2, 2, 0x0040, 0x40401001},
        {"DWT CYCCNT byte 0", kDwt, DWT_CYCCNT, 0x12345600, 0, 1, 0x78, 0x12345678},
        {"FPCCR byte 0", kFpu, FPCCR, 0x80000001, 0, 1, 0x00, 0x80000000},
        {"FPCAR byte 0", kFpu, FPCAR, 0x20001230, 0, 1, 0x48, 0x20001248},
        {"FPDSCR byte 2", kFpu, FPDSCR, 0x03000000, 2, 1, 0xC0, 0x03C00000},
        {"CPACR byte 3", kScb, CPACR, 0x00F00000, 3, 1, 0x00, 0x00F00000},
        {"VTOR byte 1", kScb, VTOR, 0x00010200, 1, 1, 0x04, 0x00010400},
        {"CCR byte 1", kScb, CCR, 0x00000018, 1, 1, 0x02, 0x00000218},
        {"SCR byte 1", kScb, SCR, 0x00000012, 1, 1, 0x00, 0x00000012},
        {"SHCSR byte 0", kScb, SHCSR, 0x00050000, 0, 1, 0x00, 0x00050000},
        {"MMFAR byte 1", kScb, MMFAR, 0x00000011, 1, 1, 0x22, 0x00002211},
        {"BFAR halfword 1", kScb, BFAR, 0x00000011, 2, 2, 0x2000, 0x20000011},
        {"SysTick RVR byte 1", kSysTick, RVR, 99, 1, 1, 0x01, 0x163},
        {"SysTick CSR byte 2", kSysTick, CSR, ENABLE | TICKINT | CLKSOURCE, 2, 1, 0x00, ENABLE | TICKINT | CLKSOURCE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peripheral& block = c.block == kScb ? static_cast<Peripheral&>(scb)
                            : c.block == kFpu ? static_cast<Peripheral&>(fpu)
                            : c.block == kDwt ? static_cast<Peripheral&>(dwt)
                                              : static_cast<Peripheral&>(systick);
        block.write(c.reg, 4, c.word, 0);
        block.write(c.reg + c.at, c.size, c.value, 0);
        EXPECT_EQ(block.read(c.reg, 4, 0), c.expect);
    }
}

TEST_F(NarrowWrite, ByteWriteToDwtCtrlLeavesTheCounterRunning) {
    dcb.write(DEMCR, 4, TRCENA, 0);
    dwt.write(DWT_CTRL, 4, CYCCNTENA, 0);
    dwt.write(DWT_CTRL + 1, 1, 0x10, 100);  // PCSAMPLENA, bit 12
    EXPECT_EQ(dwt.read(DWT_CYCCNT, 4, 500), 500u);
}

// ---- SCB ------------------------------------------------------------------------

TEST_F(Scs, ScbResetValues) {
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {CPUID, 0x410FC241}, {ICSR, 0}, {VTOR, 0}, {AIRCR, 0xFA050000}, {SCR, 0}, {CCR, 0x00000200},
        {SHPR1, 0},          {SHPR2, 0}, {SHPR3, 0}, {SHCSR, 0}, {CFSR, 0}, {HFSR, 0}, {DFSR, 0}};
    for (const auto& [off, value] : expected) EXPECT_EQ(scb_read(off), value) << scb.register_name(off);
    EXPECT_EQ(exc.ccr(), 0x200u) << "the model starts from the table's CCR";
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

TEST_F(Scs, AircrNeedsItsKey) {
    std::vector<Cycles> requests;
    scb.on_reset_request([&](Cycles when) { requests.push_back(when); });
    scb.write(AIRCR, 4, 0x00000504, 70);  // PRIGROUP 5 and SYSRESETREQ, no key
    EXPECT_EQ(scb_read(AIRCR), 0xFA050000u);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(diag.has("without the key 0x05FA")) << diag.dump();

    scb.write(AIRCR, 4, 0x05FA0500, 80);
    EXPECT_EQ(scb_read(AIRCR), 0xFA050500u);
    EXPECT_EQ(exc.prigroup(), 5u);
    EXPECT_TRUE(requests.empty());
    scb.write(AIRCR, 4, 0x05FA0504, 90);
    EXPECT_EQ(requests, std::vector<Cycles>{90});
}

TEST_F(Scs, IcsrPendsAndShowsWhatIsPending) {
    scb_write(ICSR, 1u << 28);  // PENDSVSET
    EXPECT_TRUE(exc.pending(kPendSv));
    EXPECT_EQ(scb_read(ICSR), (1u << 28) | (kPendSv << 12));
    nvic.write(ISER0, 4, 1u << 12, 0);
    nvic.write(ISPR0, 4, 1u << 12, 0);
    exc.set_priority_field(kPendSv, 0x80);
    // The interrupt (priority 0) now comes first; ISRPENDING says an interrupt waits.
    EXPECT_EQ(scb_read(ICSR), (1u << 28) | (1u << 22) | ((kIrq0 + 12) << 12));
    scb_write(ICSR, 1u << 27);  // PENDSVCLR
    EXPECT_FALSE(exc.pending(kPendSv));
    scb_write(ICSR, (1u << 26) | (1u << 25));  // PENDSTSET and PENDSTCLR at once
    EXPECT_FALSE(exc.pending(kSysTick));
    EXPECT_TRUE(diag.has("PENDSTSET and PENDSTCLR")) << diag.dump();
    scb_write(ICSR, 1u << 26);
    EXPECT_TRUE(exc.pending(kSysTick));
    scb_write(ICSR, 1u << 31);
    EXPECT_TRUE(exc.pending(2));
}

TEST_F(Scs, IcsrShowsTheActiveExceptionAndReturnToBase) {
    scb_write(ICSR, 1u << 28);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kPendSv);
    EXPECT_EQ(scb_read(ICSR), (1u << 11) | kPendSv);
    EXPECT_EQ(scb_read(SHCSR), 1u << 10) << "PENDSVACT";
}

TEST_F(Scs, ShprBytesHoldThreeBitsAndMergeOnNarrowWrites) {
    scb.write(SHPR3 + 3, 1, 0xFF, 0);  // SysTick
    scb.write(SHPR3 + 2, 1, 0x47, 0);  // PendSV
    EXPECT_EQ(scb_read(SHPR3), 0xE0400000u);
    EXPECT_EQ(exc.priority(kSysTick), 0xE0);
    EXPECT_EQ(exc.priority(kPendSv), 0x40);
    scb.write(SHPR2, 4, 0xA0000000, 0);  // SVCall in bits 31..24
    EXPECT_EQ(exc.priority(11), 0xA0);
    scb.write(SHPR1, 4, 0xFFFFFFFF, 0);  // byte 3 is reserved (exception 7)
    EXPECT_EQ(scb_read(SHPR1), 0x00E0E0E0u);
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

TEST_F(Scs, ShcsrEnablesTheConfigurableFaults) {
    scb_write(SHCSR, (1u << 16) | (1u << 18));
    EXPECT_TRUE(exc.enabled(4));
    EXPECT_FALSE(exc.enabled(5));
    EXPECT_TRUE(exc.enabled(6));
    EXPECT_EQ(scb_read(SHCSR), (1u << 16) | (1u << 18));
}

TEST_F(Scs, FaultStatusIsWriteOneToClearByteByByte) {
    exc.status() = {kCfsrUndefinstr | kCfsrPreciserr | kCfsrBfarvalid | kCfsrDaccviol, kHfsrForced, kDfsrBkpt,
                    0x11, 0x22};
    EXPECT_EQ(scb_read(CFSR), 0x00018202u);
    EXPECT_EQ(scb.read(CFSR + 1, 1, 0), 0x82u) << "BFSR alone";
    EXPECT_EQ(scb.read(CFSR + 2, 2, 0), 0x0001u) << "UFSR alone";
    EXPECT_EQ(scb_read(MMFAR), 0x11u);
    EXPECT_EQ(scb_read(BFAR), 0x22u);
    scb.write(CFSR + 2, 2, 0x0001, 0);  // clears UNDEFINSTR, and only that
    EXPECT_EQ(scb_read(CFSR), 0x00008202u);
    scb.write(CFSR + 1, 1, 0x02, 0);  // PRECISERR; BFARVALID stays
    EXPECT_EQ(scb_read(CFSR), 0x00008002u);
    scb_write(CFSR, 0);
    EXPECT_EQ(scb_read(CFSR), 0x00008002u) << "zeros clear nothing";
    scb_write(HFSR, kHfsrForced);
    scb_write(DFSR, kDfsrBkpt);
    EXPECT_EQ(scb_read(HFSR), 0u);
    EXPECT_EQ(scb_read(DFSR), 0u);
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

// What each fault leaves in CFSR, HFSR and DFSR as software reads them, the
// bits written out from B3.2.15, B3.2.16 and C1.6: MMFSR IACCVIOL 0, DACCVIOL 1,
// MMARVALID 7; BFSR IBUSERR 8, PRECISERR 9, IMPRECISERR 10, UNSTKERR 11,
// STKERR 12, LSPERR 13, BFARVALID 15; UFSR UNDEFINSTR 16, INVSTATE 17,
// INVPC 18, NOCP 19, UNALIGNED 24, DIVBYZERO 25; HFSR VECTTBL 1, FORCED 30,
// DEBUGEVT 31; DFSR BKPT 1.
struct StatusCase {
    const char* name;
    void (*cause)(Exceptions&, FakeCore&);
    std::uint32_t cfsr, hfsr, dfsr;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusBits : public Scs, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusBits, SitWhereTheArchitecturePutsThem) {
    for (unsigned n = kExcMemManage; n <= kExcUsageFault; ++n) exc.set_enabled(n, true);
    GetParam().cause(exc, core);
    EXPECT_EQ(scb_read(CFSR), GetParam().cfsr);
    EXPECT_EQ(scb_read(HFSR), GetParam().hfsr);
    EXPECT_EQ(scb_read(DFSR), GetParam().dfsr);
}

template <FaultCause C, std::uint32_t Address = 0>
void fault_of(Exceptions& e, FakeCore& core) {
    e.fault(core, Fault{C, 0x200, Address != 0 ? std::optional<std::uint32_t>(Address) : std::nullopt}, 0);
}

// In Thread mode with a pending PendSV: what goes wrong is the entry's.
void stack_into_nothing(Exceptions& e, FakeCore& core) {
    core.s.msp = 0x10000000;
    e.set_pending(kPendSv);
    e.take_pending(core, 0);
}
void unstack_from_nothing(Exceptions& e, FakeCore& core) {
    e.set_pending(kPendSv);
    e.take_pending(core, 0);
    core.s.msp = 0x10000000;
    e.exception_return(core, 0xFFFFFFF9, 0);
}
void vector_from_nothing(Exceptions& e, FakeCore& core) {
    e.set_vtor(0x00000F00);  // the fake bus ends at 0x1000: HardFault's vector reads, IRQ 50's does not
    core.words[0xF00 + 4 * kExcHardFault] = FakeCore::handler(kExcHardFault) | 1u;
    e.set_enabled(kIrq0 + 50, true);
    e.set_pending(kIrq0 + 50);
    e.take_pending(core, 0);
}
void lazy_save_into_nothing(Exceptions& e, FakeCore& core) {
    e.set_cpacr(0x00F00000);
    core.s.control = kControlFpca;
    e.set_pending(kPendSv);
    e.take_pending(core, 0);
    e.set_fpcar(0x60000000);
    e.fp_check(core, core.s, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBits,
    ::testing::Values(
        StatusCase{"Iaccviol", fault_of<FaultCause::InstructionAccess>, 1u << 0, 0, 0},
        StatusCase{"DaccviolMmarvalid", fault_of<FaultCause::DataAccess, 0x20000100>, (1u << 1) | (1u << 7), 0, 0},
        StatusCase{"Ibuserr", fault_of<FaultCause::InstructionBus>, 1u << 8, 0, 0},
        StatusCase{"PreciserrBfarvalid", fault_of<FaultCause::PreciseDataBus, 0x00200000>, (1u << 9) | (1u << 15), 0,
                   0},
        StatusCase{"Impreciserr", fault_of<FaultCause::ImpreciseDataBus>, 1u << 10, 0, 0},
        StatusCase{"Unstkerr", unstack_from_nothing, 1u << 11, 0, 0},
        StatusCase{"StkerrForced", stack_into_nothing, 1u << 12, 1u << 30, 0},
        StatusCase{"Lsperr", lazy_save_into_nothing, 1u << 13, 0, 0},
        StatusCase{"Undefinstr", fault_of<FaultCause::Undefined>, 1u << 16, 0, 0},
        StatusCase{"Invstate", fault_of<FaultCause::InvalidState>, 1u << 17, 0, 0},
        StatusCase{"Invpc", fault_of<FaultCause::InvalidPc>, 1u << 18, 0, 0},
        StatusCase{"Nocp", fault_of<FaultCause::NoCoprocessor>, 1u << 19, 0, 0},
        StatusCase{"Unaligned", fault_of<FaultCause::Unaligned>, 1u << 24, 0, 0},
        StatusCase{"Divbyzero", fault_of<FaultCause::DivideByZero>, 1u << 25, 0, 0},
        StatusCase{"Vecttbl", vector_from_nothing, 0, 1u << 1, 0},
        StatusCase{"DebugevtBkpt", fault_of<FaultCause::Breakpoint>, 0, 1u << 31, 1u << 1}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

TEST_F(Scs, VtorAndCcrReachTheModel) {
    scb_write(VTOR, 0x00000200);
    EXPECT_EQ(exc.vtor(), 0x200u);
    scb_write(VTOR, 0x00000080);
    EXPECT_TRUE(diag.has("not a multiple of 512")) << diag.dump();
    scb_write(CCR, 0x201);  // NONBASETHRDENA
    EXPECT_EQ(exc.ccr(), 0x201u);
    scb_write(SCR, 0x12);  // SLEEPONEXIT, SEVONPEND
    EXPECT_EQ(exc.scr(), 0x12u);
}

TEST_F(Scs, ScbWrongWidthsAndUnknownRegistersAreReported) {
    (void)scb.read(CPUID, 1, 0);
    EXPECT_TRUE(diag.has("byte read of CPUID")) << diag.dump();
    diag.clear();
    scb_write(CPUID, 0);
    EXPECT_TRUE(diag.has("CPUID is read-only")) << diag.dump();
    diag.clear();
    (void)scb.read(0x40, 4, 0);  // ID_PFR0
    (void)scb.read(0x40, 4, 0);
    EXPECT_EQ(diag.count("0xE000ED40: no register of the SCB is modelled there"), 1u) << diag.dump();
}

TEST_F(Scs, ResetClearsTheExceptionState) {
    scb_write(ICSR, 1u << 28);
    scb.write(SHPR3 + 3, 1, 0x80, 0);
    exc.status().cfsr = kCfsrInvpc;
    scb.reset();
    EXPECT_FALSE(exc.pending(kPendSv));
    EXPECT_EQ(exc.priority(kSysTick), 0);
    EXPECT_EQ(scb_read(CFSR), 0u);
}

// ---- NVIC ---------------------------------------------------------------------------

TEST_F(Scs, NvicEnableAndPendingBits) {
    nvic.write(ISER0, 4, (1u << 12) | (1u << 13), 0);  // USART0 RX and TX
    EXPECT_TRUE(exc.enabled(kIrq0 + 12));
    EXPECT_EQ(nvic.read(ISER0, 4, 0), 0x3000u);
    EXPECT_EQ(nvic.read(ICER0, 4, 0), 0x3000u);
    nvic.write(ICER0, 4, 1u << 13, 0);
    EXPECT_FALSE(exc.enabled(kIrq0 + 13));
    EXPECT_TRUE(exc.enabled(kIrq0 + 12)) << "a zero bit leaves the others alone";

    nvic.write(ISPR0, 4, 1u << 12, 0);
    EXPECT_TRUE(exc.pending(kIrq0 + 12));
    EXPECT_EQ(nvic.read(ICPR0, 4, 0), 1u << 12);
    ASSERT_EQ(exc.take_pending(core, 0).exception, kIrq0 + 12);
    EXPECT_EQ(nvic.read(IABR0, 4, 0), 1u << 12);
    EXPECT_EQ(nvic.read(ISPR0, 4, 0), 0u);
    nvic.write(IABR0, 4, 0, 0);
    EXPECT_TRUE(diag.has("IABR0 is read-only")) << diag.dump();
}

// The set and clear banks act on the ones written (B3.4.3 to B3.4.6), so a
// byte or halfword write acts on its own bytes only: the rest of the word
// is no write of ones that would enable, disable, pend or clear the others.
TEST_F(Scs, NvicSetAndClearWrittenNarrowActOnTheirOwnBytes) {
    struct Case {
        const char* what;
        std::uint32_t bank, start;  // ISER or ISPR of the word, and what it holds first
        std::uint32_t at, size, value;
        std::uint32_t expect;       // the set bank read back as a word
    };
    const Case cases[] = {
        {"ICER0 byte 1", ISER0, 0xFFFFFFFF, ICER0 + 1, 1, 0x10, 0xFFFFEFFF},
        {"ICPR0 byte 2", ISPR0, 0xFFFFFFFF, ICPR0 + 2, 1, 0x01, 0xFFFEFFFF},
        {"ICER1 halfword 0", ISER1, 0x0007FFFF, ICER1, 2, 0x8001, 0x00077FFE},
        {"ISER0 byte 3", ISER0, 0x00000001, ISER0 + 3, 1, 0x80, 0x80000001},
        {"ISPR1 byte 2", ISPR1, 0x00000100, ISPR1 + 2, 1, 0x04, 0x00040100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exc.reset();
        nvic.write(c.bank, 4, c.start, 0);
        nvic.write(c.at, c.size, c.value, 0);
        EXPECT_EQ(nvic.read(c.bank, 4, 0), c.expect);
    }
}

TEST_F(Scs, NvicKnowsTheChipHas51Interrupts) {
    nvic.write(ISER1, 4, 0xFFFFFFFF, 0);
    EXPECT_EQ(nvic.read(ISER1, 4, 0), 0x0007FFFFu) << "interrupts 32..50";
    EXPECT_TRUE(diag.has("names interrupts the chip does not have")) << diag.dump();
    EXPECT_TRUE(exc.enabled(kIrq0 + 50));
    diag.clear();
    (void)nvic.read(0x008, 4, 0);  // ISER2
    EXPECT_TRUE(diag.has("beyond the 51 interrupts")) << diag.dump();
    diag.clear();
    nvic.write(IPR12 + 3, 1, 0x40, 0);  // interrupt 51
    EXPECT_TRUE(diag.has("no interrupt 51")) << diag.dump();
}

TEST_F(Scs, NvicPrioritiesByteByByte) {
    nvic.write(IPR3, 4, 0x20406080, 0);  // interrupts 12..15
    nvic.write(IPR3 + 1, 1, 0xFF, 0);
    EXPECT_EQ(nvic.read(IPR3, 4, 0), 0x2040E080u);
    EXPECT_EQ(exc.priority(kIrq0 + 13), 0xE0);
    EXPECT_EQ(nvic.read(IPR3 + 2, 2, 0), 0x2040u);
    nvic.write(IPR0, 4, 0x1F1F1F1F, 0);
    EXPECT_EQ(nvic.read(IPR0, 4, 0), 0u) << "only the top three bits exist";
    nvic.write(ISER0, 1, 1, 0);
    EXPECT_TRUE(diag.has("byte write of ISER0")) << diag.dump();
}

// ---- SysTick -----------------------------------------------------------------------

struct SysTickTest : Scs {
    // RVR 99: a period of 100 cycles, enabled at cycle 1000.
    void start(std::uint32_t csr) {
        systick.write(RVR, 4, 99, 900);
        systick.write(CVR, 4, 0, 900);
        systick.write(CSR, 4, csr, 1000);
    }
};

TEST_F(SysTickTest, ResetValues) {
    EXPECT_EQ(systick.read(CSR, 4, 0), CLKSOURCE);
    EXPECT_EQ(systick.read(CALIB, 4, 0), 0xC0000000u);
    EXPECT_FALSE(systick.next_event());
}

TEST_F(SysTickTest, CountsRvrPlusOneCyclesAPeriod) {
    start(ENABLE | TICKINT | CLKSOURCE);
    const std::pair<Cycles, std::uint32_t> counter[] = {{1000, 0}, {1001, 99}, {1050, 50}, {1099, 1},
                                                        {1100, 0}, {1101, 99}, {1200, 0}, {1301, 99}};
    for (const auto& [t, v] : counter) EXPECT_EQ(systick.current(t), v) << "cycle " << t;
    EXPECT_EQ(systick.next_event(), Cycles{1100});
    systick.advance(1099);
    EXPECT_FALSE(exc.pending(kSysTick));
    systick.advance(1100);
    EXPECT_TRUE(exc.pending(kSysTick));
    EXPECT_EQ(systick.read(CVR, 4, 1100), 0u);
    exc.clear_pending(kSysTick);
    EXPECT_EQ(systick.next_event(), Cycles{1200});
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
}

TEST_F(SysTickTest, CountflagSetAtZeroAndClearedByReadingCsr) {
    start(ENABLE | CLKSOURCE);
    EXPECT_EQ(systick.read(CSR, 4, 1099) & COUNTFLAG, 0u);
    EXPECT_EQ(systick.read(CSR, 4, 1100) & COUNTFLAG, COUNTFLAG);
    EXPECT_EQ(systick.read(CSR, 4, 1101) & COUNTFLAG, 0u);
    EXPECT_FALSE(exc.pending(kSysTick)) << "no TICKINT, no exception";
    systick.advance(1200);
    EXPECT_FALSE(systick.next_event()) << "with the flag already set nothing visible happens";
    (void)systick.read(CSR, 4, 1250);
    EXPECT_EQ(systick.next_event(), Cycles{1300});
    systick.write(CVR, 4, 1234, 1260);  // any write clears the counter and the flag
    EXPECT_EQ(systick.current(1260), 0u);
    EXPECT_EQ(systick.current(1261), 99u);
    EXPECT_EQ(systick.next_event(), Cycles{1360});
}

TEST_F(SysTickTest, NewReloadTakesEffectAtTheNextWrap) {
    start(ENABLE | TICKINT | CLKSOURCE);
    systick.write(RVR, 4, 9, 1050);
    EXPECT_EQ(systick.current(1099), 1u);
    EXPECT_EQ(systick.current(1101), 9u);
    EXPECT_EQ(systick.current(1110), 0u);
    systick.write(CSR, 4, CLKSOURCE, 1105);  // stop: the counter holds
    EXPECT_EQ(systick.current(5000), 5u);
    EXPECT_FALSE(systick.next_event());
    EXPECT_EQ(systick.outlook(CSR).wake, Wake::Never);
}

TEST_F(SysTickTest, StoppingItSaysNothingOfTheClockSource) {
    start(ENABLE | TICKINT | CLKSOURCE);
    systick.write(CSR, 4, 0, 10);
    EXPECT_FALSE(diag.has("CLKSOURCE")) << diag.dump();
}

TEST_F(SysTickTest, ReferenceClockIsNotThere) {
    start(ENABLE | TICKINT);
    EXPECT_TRUE(diag.has("CLKSOURCE 0 selects an external reference clock")) << diag.dump();
    EXPECT_EQ(systick.read(CSR, 4, 1000) & CLKSOURCE, CLKSOURCE);
    systick.write(CALIB, 4, 0, 1000);
    EXPECT_TRUE(diag.has("CALIB is read-only")) << diag.dump();
}

}  // namespace
}  // namespace sim::test
