// The exception model's way into the Unicorn core: registers as one
// snapshot, and word accesses limited to the memory the board really has
// (uc_mem_write would store into read-only flash, where the chip's bus would
// refuse the write).
//
// Unicorn 2.0.1, as measured: writing XPSR with a non-zero IPSR puts the core
// in Handler mode at once (the next BX/POP/LDR of an EXC_RETURN value raises
// interrupt 8) and swaps SP between MSP and PSP as the mode requires; MSR-like
// writes of CONTROL, MSP, PSP and the masks are ignored, and their reads give
// 0, while the core is in unprivileged Thread mode; a PC written without bit 0
// clears the Thumb state.  load() and store() work around those rules.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/cpu/exceptions.hpp"

struct uc_struct;

namespace sim {

// What Unicorn's interrupt numbers (QEMU's EXCP_ values, passed to a
// UC_HOOK_INTR hook) mean as synchronous faults; nullopt for the numbers that
// are not faults: 2 (SVC, see Exceptions::supervisor_call) and 8 (an
// exception return, see Exceptions::exception_return), and any other.
// `pc` is the core's PC in the hook: the instruction that faulted.  (An
// undefined instruction such as UDF does not come this way on 2.0.1: it ends
// uc_emu_start with UC_ERR_INSN_INVALID and the PC on it.  So does WFE, but
// with the PC after it.)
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

    UnicornCoreAccess(uc_struct* uc, std::vector<Range> memory) : uc_(uc), memory_(std::move(memory)) {}

    CoreState load() override;
    void store(const CoreState& state) override;
    bool read_word(std::uint32_t address, std::uint32_t& value) override;
    bool write_word(std::uint32_t address, std::uint32_t value) override;

  private:
    const Range* range(std::uint32_t address, bool write) const;

    uc_struct* uc_;
    std::vector<Range> memory_;
};

}  // namespace sim
