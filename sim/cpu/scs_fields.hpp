// The fields of the core's registers that the exception model and the system
// control space blocks act on, each declared once with its place and its
// access: the program status and CONTROL, the SCB's ICSR, VTOR, AIRCR, SCR,
// CCR, SHCSR, CFSR, HFSR, DFSR and CPACR, the FP extension's FPCCR, FPCAR,
// FPDSCR (and FPSCR's fields that FPDSCR gives a new context), the debug
// block's DEMCR, the DWT's CTRL and SysTick's registers.
//
// Places from the Armv7-M Architecture Reference Manual (DDI 0403): B1.4
// (xPSR, CONTROL), B3.2 (the SCB, CPACR, and FPCCR, FPCAR, FPDSCR in
// B3.2.20 to B3.2.23), B3.3 (SysTick), C1.6 (DFSR, DEMCR), C1.8 (DWT_CTRL);
// and the Cortex-M4 TRM (DDI 0439) 7.3 for the FP registers as this core
// has them.
//
// The fields are the register-block framework's (sim/mmio/field.hpp), as the
// chip's blocks declare theirs.  Each register's fields sit in a namespace
// named after it (aircr::kPrigroup, xpsr::kIpsr), with kFields listing them
// all, so that the bits a register has are worked out from one list.
#pragma once

#include <array>
#include <cstdint>

#include "sim/mmio/field.hpp"

namespace sim {

// The bits that some field of `fields` covers.
template <std::size_t N>
constexpr std::uint32_t mask_of(const std::array<Field, N>& fields) {
    std::uint32_t m = 0;
    for (const Field& f : fields) m |= f.mask();
    return m;
}

// Whether no two of `fields` share a bit, for the static checks below.
template <std::size_t N>
constexpr bool disjoint(const std::array<Field, N>& fields) {
    std::uint32_t seen = 0;
    for (const Field& f : fields) {
        if ((seen & f.mask()) != 0 || f.width == 0 || f.shift + f.width > 32) return false;
        seen |= f.mask();
    }
    return true;
}

// A register after the write of `value` over `old`, by each field's access:
// read-write fields take the value written, read-only ones keep theirs, a 1
// clears a write-one-to-clear bit; write-only and write-one-to-set fields
// read as 0 (what they ask for is the model's to do), and so do the bits no
// field covers.
template <std::size_t N>
constexpr std::uint32_t after_write(const std::array<Field, N>& fields, std::uint32_t old, std::uint32_t value) {
    std::uint32_t r = 0;
    for (const Field& f : fields) {
        switch (f.access) {
            case FieldMode::ReadWrite: r |= value & f.mask(); break;
            case FieldMode::ReadOnly:
            case FieldMode::ReadClears: r |= old & f.mask(); break;
            case FieldMode::WriteOneToClear: r |= old & ~value & f.mask(); break;
            case FieldMode::WriteOnly:
            case FieldMode::WriteOneToSet: break;
        }
    }
    return r;
}

// ---- the core's own registers (not memory-mapped) -----------------------------------

// xPSR: APSR, IPSR and EPSR as one word, and the frame's stacked copy.
namespace xpsr {
inline constexpr Field kIpsr{"IPSR", 0, 9};  // the exception number, 0 in Thread mode
// In a stacked xPSR only: the frame was realigned by 4 bytes.
inline constexpr Field kAlign{"stacked alignment", 9, 1};
inline constexpr Field kIciItLow{"ICI/IT[7:2]", 10, 6};
inline constexpr Field kGe{"GE", 16, 4};
inline constexpr Field kT{"T", 24, 1};
inline constexpr Field kIciItHigh{"ICI/IT[1:0]", 25, 2};
inline constexpr Field kNzcvq{"N, Z, C, V, Q", 27, 5};
inline constexpr std::array kFields{kIpsr, kAlign, kIciItLow, kGe, kT, kIciItHigh, kNzcvq};
}  // namespace xpsr

// CONTROL as the Cortex-M4 has it: nPRIV, SPSEL and FPCA, nothing above.
namespace control {
inline constexpr Field kNpriv{"nPRIV", 0, 1}, kSpsel{"SPSEL", 1, 1}, kFpca{"FPCA", 2, 1};
inline constexpr std::array kFields{kNpriv, kSpsel, kFpca};
}  // namespace control

// FPSCR's AHP, DN, FZ and RMode: what FPDSCR gives a new FP context.  IXC is
// the inexact flag.
namespace fpscr {
inline constexpr Field kIxc{"IXC", 4, 1}, kRmode{"RMode", 22, 2}, kFz{"FZ", 24, 1}, kDn{"DN", 25, 1},
                          kAhp{"AHP", 26, 1};
inline constexpr std::array kModeFields{kRmode, kFz, kDn, kAhp};
}  // namespace fpscr

// ---- the SCB, 0xE000ED00 ------------------------------------------------------------------

namespace icsr {
using enum FieldMode;
inline constexpr Field kVectactive{"VECTACTIVE", 0, 9, ReadOnly}, kRettobase{"RETTOBASE", 11, 1, ReadOnly},
                          kVectpending{"VECTPENDING", 12, 9, ReadOnly}, kIsrpending{"ISRPENDING", 22, 1, ReadOnly},
                          kPendstclr{"PENDSTCLR", 25, 1, WriteOnly}, kPendstset{"PENDSTSET", 26, 1, WriteOneToSet},
                          kPendsvclr{"PENDSVCLR", 27, 1, WriteOnly}, kPendsvset{"PENDSVSET", 28, 1, WriteOneToSet},
                          kNmipendset{"NMIPENDSET", 31, 1, WriteOneToSet};
inline constexpr std::array kFields{kVectactive, kRettobase, kVectpending, kIsrpending, kPendstclr,
                                    kPendstset,  kPendsvclr, kPendsvset,   kNmipendset};
}  // namespace icsr

namespace vtor {
inline constexpr Field kTbloff{"TBLOFF", 7, 25};
inline constexpr std::array kFields{kTbloff};
}  // namespace vtor

// AIRCR: VECTKEY on write, VECTKEYSTAT on read, in the same bits.
namespace aircr {
using enum FieldMode;
inline constexpr Field kVectreset{"VECTRESET", 0, 1, WriteOnly},
                          kVectclractive{"VECTCLRACTIVE", 1, 1, WriteOnly},
                          kSysresetreq{"SYSRESETREQ", 2, 1, WriteOnly}, kPrigroup{"PRIGROUP", 8, 3},
                          kVectkey{"VECTKEY", 16, 16};
inline constexpr std::uint32_t kKey = 0x05FA, kKeyStat = 0xFA05;
inline constexpr std::array kFields{kVectreset, kVectclractive, kSysresetreq, kPrigroup, kVectkey};
}  // namespace aircr

namespace scr {
inline constexpr Field kSleeponexit{"SLEEPONEXIT", 1, 1}, kSleepdeep{"SLEEPDEEP", 2, 1},
                          kSevonpend{"SEVONPEND", 4, 1};
inline constexpr std::array kFields{kSleeponexit, kSleepdeep, kSevonpend};
}  // namespace scr

namespace ccr {
inline constexpr Field kNonbasethrdena{"NONBASETHRDENA", 0, 1}, kUsersetmpend{"USERSETMPEND", 1, 1},
                          kUnalignTrp{"UNALIGN_TRP", 3, 1}, kDiv0Trp{"DIV_0_TRP", 4, 1},
                          kBfhfnmign{"BFHFNMIGN", 8, 1}, kStkalign{"STKALIGN", 9, 1};
inline constexpr std::array kFields{kNonbasethrdena, kUsersetmpend, kUnalignTrp, kDiv0Trp, kBfhfnmign, kStkalign};
}  // namespace ccr

// SHCSR: the system handlers' active, pending and enable bits, all writable.
namespace shcsr {
inline constexpr Field kMemfaultact{"MEMFAULTACT", 0, 1}, kBusfaultact{"BUSFAULTACT", 1, 1},
                          kUsgfaultact{"USGFAULTACT", 3, 1}, kSvcallact{"SVCALLACT", 7, 1},
                          kMonitoract{"MONITORACT", 8, 1}, kPendsvact{"PENDSVACT", 10, 1},
                          kSystickact{"SYSTICKACT", 11, 1}, kUsgfaultpended{"USGFAULTPENDED", 12, 1},
                          kMemfaultpended{"MEMFAULTPENDED", 13, 1}, kBusfaultpended{"BUSFAULTPENDED", 14, 1},
                          kSvcallpended{"SVCALLPENDED", 15, 1}, kMemfaultena{"MEMFAULTENA", 16, 1},
                          kBusfaultena{"BUSFAULTENA", 17, 1}, kUsgfaultena{"USGFAULTENA", 18, 1};
inline constexpr std::array kFields{kMemfaultact,     kBusfaultact,    kUsgfaultact,    kSvcallact,
                                    kMonitoract,      kPendsvact,      kSystickact,     kUsgfaultpended,
                                    kMemfaultpended,  kBusfaultpended, kSvcallpended,   kMemfaultena,
                                    kBusfaultena,     kUsgfaultena};
}  // namespace shcsr

// CFSR: MMFSR in bits 7..0, BFSR in 15..8, UFSR in 31..16; every status bit
// is cleared by writing 1 to it.
namespace cfsr {
inline constexpr Field kMmfsr{"MMFSR", 0, 8}, kBfsr{"BFSR", 8, 8}, kUfsr{"UFSR", 16, 16};
using enum FieldMode;
inline constexpr Field kIaccviol{"IACCVIOL", 0, 1, WriteOneToClear}, kDaccviol{"DACCVIOL", 1, 1, WriteOneToClear},
                          kMunstkerr{"MUNSTKERR", 3, 1, WriteOneToClear}, kMstkerr{"MSTKERR", 4, 1, WriteOneToClear},
                          kMlsperr{"MLSPERR", 5, 1, WriteOneToClear}, kMmarvalid{"MMARVALID", 7, 1, WriteOneToClear},
                          kIbuserr{"IBUSERR", 8, 1, WriteOneToClear}, kPreciserr{"PRECISERR", 9, 1, WriteOneToClear},
                          kImpreciserr{"IMPRECISERR", 10, 1, WriteOneToClear},
                          kUnstkerr{"UNSTKERR", 11, 1, WriteOneToClear}, kStkerr{"STKERR", 12, 1, WriteOneToClear},
                          kLsperr{"LSPERR", 13, 1, WriteOneToClear}, kBfarvalid{"BFARVALID", 15, 1, WriteOneToClear},
                          kUndefinstr{"UNDEFINSTR", 16, 1, WriteOneToClear},
                          kInvstate{"INVSTATE", 17, 1, WriteOneToClear}, kInvpc{"INVPC", 18, 1, WriteOneToClear},
                          kNocp{"NOCP", 19, 1, WriteOneToClear}, kUnaligned{"UNALIGNED", 24, 1, WriteOneToClear},
                          kDivbyzero{"DIVBYZERO", 25, 1, WriteOneToClear};
inline constexpr std::array kFields{kIaccviol,   kDaccviol, kMunstkerr, kMstkerr,   kMlsperr,    kMmarvalid, kIbuserr,
                                    kPreciserr,  kImpreciserr, kUnstkerr, kStkerr,  kLsperr,     kBfarvalid, kUndefinstr,
                                    kInvstate,   kInvpc,    kNocp,      kUnaligned, kDivbyzero};
}  // namespace cfsr

namespace hfsr {
using enum FieldMode;
inline constexpr Field kVecttbl{"VECTTBL", 1, 1, WriteOneToClear}, kForced{"FORCED", 30, 1, WriteOneToClear},
                          kDebugevt{"DEBUGEVT", 31, 1, WriteOneToClear};
inline constexpr std::array kFields{kVecttbl, kForced, kDebugevt};
}  // namespace hfsr

// DFSR: of its status bits only BKPT is ever set here.
namespace dfsr {
inline constexpr Field kBkpt{"BKPT", 1, 1, FieldMode::WriteOneToClear};
inline constexpr std::array kFields{kBkpt};
}  // namespace dfsr

// CPACR: 0b01 privileged access only, 0b11 full access, 0b00 and 0b10 none.
namespace cpacr {
inline constexpr Field kCp10{"CP10", 20, 2}, kCp11{"CP11", 22, 2};
inline constexpr std::uint32_t kNoAccess = 0b00, kPrivileged = 0b01, kFull = 0b11;
inline constexpr std::array kFields{kCp10, kCp11};
}  // namespace cpacr

// ---- the FP extension, 0xE000EF34 ------------------------------------------------------------

namespace fpccr {
inline constexpr Field kLspact{"LSPACT", 0, 1}, kUser{"USER", 1, 1}, kThread{"THREAD", 3, 1},
                          kHfrdy{"HFRDY", 4, 1}, kMmrdy{"MMRDY", 5, 1}, kBfrdy{"BFRDY", 6, 1},
                          kMonrdy{"MONRDY", 8, 1}, kLspen{"LSPEN", 30, 1}, kAspen{"ASPEN", 31, 1};
inline constexpr std::array kFields{kLspact, kUser, kThread, kHfrdy, kMmrdy, kBfrdy, kMonrdy, kLspen, kAspen};
}  // namespace fpccr

namespace fpcar {
inline constexpr Field kAddress{"ADDRESS", 3, 29};
inline constexpr std::array kFields{kAddress};
}  // namespace fpcar

// FPDSCR holds FPSCR's mode fields in their FPSCR places.
namespace fpdscr {
inline constexpr std::array kFields = fpscr::kModeFields;
}  // namespace fpdscr

// ---- SysTick, 0xE000E010 -------------------------------------------------------------------------

namespace syst_csr {
inline constexpr Field kEnable{"ENABLE", 0, 1}, kTickint{"TICKINT", 1, 1}, kClksource{"CLKSOURCE", 2, 1},
                          kCountflag{"COUNTFLAG", 16, 1, FieldMode::ReadClears};
inline constexpr std::array kFields{kEnable, kTickint, kClksource, kCountflag};
}  // namespace syst_csr

namespace syst_rvr {
inline constexpr Field kReload{"RELOAD", 0, 24};
inline constexpr std::array kFields{kReload};
}  // namespace syst_rvr

// Any write clears CURRENT, whatever is written.
namespace syst_cvr {
inline constexpr Field kCurrent{"CURRENT", 0, 24};
inline constexpr std::array kFields{kCurrent};
}  // namespace syst_cvr

namespace syst_calib {
using enum FieldMode;
inline constexpr Field kTenms{"TENMS", 0, 24, ReadOnly}, kSkew{"SKEW", 30, 1, ReadOnly},
                          kNoref{"NOREF", 31, 1, ReadOnly};
inline constexpr std::array kFields{kTenms, kSkew, kNoref};
}  // namespace syst_calib

// ---- the debug blocks: DEMCR at 0xE000EDFC, DWT_CTRL at 0xE0001000 ----------------------------------

namespace demcr {
inline constexpr Field kVcCorereset{"VC_CORERESET", 0, 1}, kVcMmerr{"VC_MMERR", 4, 1},
                          kVcNocperr{"VC_NOCPERR", 5, 1}, kVcChkerr{"VC_CHKERR", 6, 1},
                          kVcStaterr{"VC_STATERR", 7, 1}, kVcBuserr{"VC_BUSERR", 8, 1}, kVcInterr{"VC_INTERR", 9, 1},
                          kVcHarderr{"VC_HARDERR", 10, 1}, kMonEn{"MON_EN", 16, 1}, kMonPend{"MON_PEND", 17, 1},
                          kMonStep{"MON_STEP", 18, 1}, kMonReq{"MON_REQ", 19, 1}, kTrcena{"TRCENA", 24, 1};
inline constexpr std::array kFields{kVcCorereset, kVcMmerr, kVcNocperr, kVcChkerr, kVcStaterr,
                                    kVcBuserr,    kVcInterr, kVcHarderr, kMonEn,    kMonPend,
                                    kMonStep,     kMonReq,  kTrcena};
}  // namespace demcr

// DWT_CTRL: CYCCNTENA is modelled; the sampling, event and trace enables
// between it and the read-only feature bits are kept as written.
namespace dwt_ctrl {
using enum FieldMode;
inline constexpr Field kCyccntena{"CYCCNTENA", 0, 1}, kOtherEnables{"POSTPRESET to CYCEVTENA", 1, 23},
                          kNoprfcnt{"NOPRFCNT", 24, 1, ReadOnly}, kNocyccnt{"NOCYCCNT", 25, 1, ReadOnly},
                          kNoexttrig{"NOEXTTRIG", 26, 1, ReadOnly}, kNotrcpkt{"NOTRCPKT", 27, 1, ReadOnly},
                          kNumcomp{"NUMCOMP", 28, 4, ReadOnly};
inline constexpr std::array kFields{kCyccntena, kOtherEnables, kNoprfcnt, kNocyccnt, kNoexttrig, kNotrcpkt, kNumcomp};
}  // namespace dwt_ctrl

static_assert(disjoint(xpsr::kFields) && disjoint(control::kFields) && disjoint(fpscr::kModeFields) &&
              disjoint(icsr::kFields) && disjoint(aircr::kFields) && disjoint(scr::kFields) &&
              disjoint(ccr::kFields) && disjoint(shcsr::kFields) && disjoint(cfsr::kFields) &&
              disjoint(hfsr::kFields) && disjoint(cpacr::kFields) && disjoint(fpccr::kFields) &&
              disjoint(syst_csr::kFields) && disjoint(syst_calib::kFields) && disjoint(demcr::kFields) &&
              disjoint(dwt_ctrl::kFields));
static_assert(mask_of(xpsr::kFields) == 0xFFFFFFFFu - 0x00F00000u, "xPSR: every bit but 23..20");

}  // namespace sim
