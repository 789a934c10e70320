// The exception model's way into the Unicorn core: registers as one
// snapshot, and word accesses limited to the memory the board really has
// (uc_mem_write would store into read-only flash, where the chip's bus would
// refuse the write).
//
// Unicorn 2.1.1, as measured (sim/cpu/tests/unicorn_core_access_test.cpp
// holds each rule, so that another version shows where it differs):
// - Writing XPSR with a non-zero IPSR puts the core in Handler mode at once
//   (the next BX/POP/LDR of an EXC_RETURN value raises interrupt 8) and swaps
//   SP between MSP and PSP as the mode requires.
// - In unprivileged Thread mode, MSR-like writes of CONTROL, MSP, PSP and the
//   masks are ignored, and their reads give 0.
// - A PC written without bit 0 clears the Thumb state.
// - S0-S15 (and D0-D7) and FPSCR read and write in any mode.  CPACR, FPCCR,
//   FPCAR and FPDSCR cannot be reached (C1_C0_2 and the CP_REG interface
//   answer UC_ERR_ARG on this core): it runs an FP instruction whatever CPACR
//   says, never preserves FP state lazily, and behaves as if ASPEN were set
//   and FPDSCR 0.
// - An FP instruction run with CONTROL bit 2 (FPCA) or bit 3 (Armv8-M's
//   SFPA, which this core keeps) clear first makes a new FP context: FPSCR
//   becomes 0 and CONTROL bits 2 and 3 are set, so CONTROL reads 0xC.  With
//   both written set, FPSCR is left alone.  load() gives the three bits the
//   Cortex-M4 has; store() sets bit 3 as bit 2 is.
// - It checks no alignment but that of LDREX and LDREXH (interrupt 4, see
//   fault_from_interrupt): an unaligned LDRD, STRD, LDM, STM, VLDR or VLDM
//   runs, and an unaligned STREX fails without a fault.  SDIV and UDIV by
//   zero give 0 and raise nothing (it cannot see CCR.DIV_0_TRP either).
// - A stop asked for by a code hook before an instruction takes effect
//   there, except inside an IT block: then the block runs to its end first,
//   and the PC is not always left at the block's end.  The code hook of an
//   instruction whose condition fails inside an IT block is not called.
//   XPSR read in a hook shows no IT bits, and a run started with IT bits
//   written into XPSR goes on in that IT state.
// - A hook deleted from inside a hook is not called again.
// - Registers written between an LDREX and its STREX, as exception entry and
//   return write them, leave its exclusive monitor set: the STREX succeeds.
// - VCVT from fixed point to floating point rounds by FPSCR.RMode.
// - A branch to an even address ends the run with UC_ERR_INSN_INVALID, the
//   PC at the target and the Thumb bit clear, not with interrupt 18.
// - An MSR of CONTROL ends the translated block.
// These are what the core's traps are built on (core.hpp).  The first three
// rules were measured on 2.0.1 and hold on 2.1.1 unchanged; the last four
// on 2.1.1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/cpu/exceptions.hpp"

struct uc_struct;

namespace sim {

// The FPSCR this Unicorn gives a new FP context (its own FPDSCR, 0).
inline constexpr std::uint32_t kUnicornNewContextFpscr = 0;

// CONTROL as the Cortex-M4 has it, from this Unicorn's, which keeps bit 3.
constexpr std::uint32_t control_from_unicorn(std::uint32_t v) { return v & kControlBits; }
// CONTROL as this Unicorn wants it written: bit 3 set with FPCA, so that an
// FP instruction in an active context does not make a new one.
constexpr std::uint32_t control_for_unicorn(std::uint32_t control) {
    control &= kControlBits;
    return control | ((control & kControlFpca) << 1);
}

// What Unicorn's interrupt numbers (QEMU's EXCP_ values, passed to a
// UC_HOOK_INTR hook) mean as synchronous faults; nullopt for the numbers that
// are not faults: 2 (SVC, see Exceptions::supervisor_call) and 8 (an
// exception return, see Exceptions::exception_return), and any other.
// `pc` is the core's PC in the hook: the instruction that faulted.  (An
// undefined instruction such as UDF does not come this way: it ends
// uc_emu_start with UC_ERR_INSN_INVALID and the PC on it.  So does WFE, but
// with the PC after it.)  Interrupt 4 (EXCP_DATA_ABORT) comes only from the
// alignment check of LDREX and LDREXH, the one alignment this core checks
// itself; an MCR, MRC or CDP to a coprocessor other than CP10 and CP11 is
// interrupt 17 (NOCP).
std::optional<Fault> fault_from_interrupt(std::uint32_t intno, std::uint32_t pc);

// A memory access Unicorn refused (UC_HOOK_MEM_INVALID).  A fetch is
// IBUSERR; a load PRECISERR with BFAR; a store, which the Cortex-M4's write
// buffer lets the core pass before the bus answers, IMPRECISERR without an
// address, except in the Private Peripheral Bus (0xE0000000 to 0xE00FFFFF),
// which is strongly ordered and so precise.
Fault fault_from_access(bool fetch, bool write, std::uint32_t address, std::uint32_t pc);

class UnicornCoreAccess final : public CoreAccess {
  public:
    struct Range {
        std::uint32_t base, size;
        bool writable;
    };

    // `clear_monitor`: what clears the local exclusive monitor (Core::clear_exclusive_monitor),
    // which this Unicorn does not let anyone reach.
    UnicornCoreAccess(uc_struct* uc, std::vector<Range> memory, std::function<void()> clear_monitor = {})
        : uc_(uc), memory_(std::move(memory)), clear_monitor_(std::move(clear_monitor)) {}

    CoreState load() override;
    void store(const CoreState& state) override;
    bool read_word(std::uint32_t address, std::uint32_t& value) override;
    bool write_word(std::uint32_t address, std::uint32_t value) override;
    FpRegisters load_fp() override;
    void store_fp(const FpRegisters& fp) override;
    void clear_exclusive_monitor() override {
        if (clear_monitor_) clear_monitor_();
    }

  private:
    const Range* range(std::uint32_t address, bool write) const;

    uc_struct* uc_;
    std::vector<Range> memory_;
    std::function<void()> clear_monitor_;
};

}  // namespace sim
