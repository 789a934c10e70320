#include "sim/cpu/unicorn_core_access.hpp"

#include <unicorn/unicorn.h>

namespace sim {

namespace {
void put(uc_engine* uc, int reg, std::uint32_t value) { uc_reg_write(uc, reg, &value); }
}  // namespace

std::optional<Fault> fault_from_interrupt(std::uint32_t intno, std::uint32_t pc) {
    switch (intno) {
        case 1: return Fault{FaultCause::Undefined, pc, std::nullopt};       // EXCP_UDEF
        case 4: return Fault{FaultCause::Unaligned, pc, std::nullopt};       // EXCP_DATA_ABORT
        case 7: return Fault{FaultCause::Breakpoint, pc, std::nullopt};      // EXCP_BKPT
        case 17: return Fault{FaultCause::NoCoprocessor, pc, std::nullopt};  // EXCP_NOCP
        case 18: return Fault{FaultCause::InvalidState, pc, std::nullopt};   // EXCP_INVSTATE
        case 22: return Fault{FaultCause::Unaligned, pc, std::nullopt};      // EXCP_UNALIGNED
        default: return std::nullopt;
    }
}

Fault fault_from_access(bool fetch, bool write, std::uint32_t address, std::uint32_t pc) {
    if (fetch) return {FaultCause::InstructionBus, pc, std::nullopt};
    const bool ppb = address >= 0xE0000000u && address < 0xE0100000u;
    if (write && !ppb) return {FaultCause::ImpreciseDataBus, pc, std::nullopt};
    return {FaultCause::PreciseDataBus, pc, address};
}

CoreState UnicornCoreAccess::load() {
    CoreState s;
    // Unprivileged Thread mode reads MSP, PSP and the masks as 0, as MRS
    // does there.  Handler mode for the time of the reads lifts that; the
    // XPSR writes swap SP and back, which leaves the core as it was.
    std::uint32_t ipsr = 0, control = 0, xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_IPSR, &ipsr);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    const bool unprivileged = ipsr == 0 && (control & kControlNpriv) != 0;
    if (unprivileged) {
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
        put(uc_, UC_ARM_REG_XPSR, xpsr | 1u);
    }
    int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
                 UC_ARM_REG_R12, UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,
                 UC_ARM_REG_MSP, UC_ARM_REG_PSP,     UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK,
                 UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    void* ptrs[] = {&s.r0, &s.r1, &s.r2, &s.r3, &s.r12, &s.lr, &s.pc, &s.xpsr,
                    &s.msp, &s.psp, &s.control, &s.primask, &s.basepri, &s.faultmask};
    uc_reg_read_batch(uc_, ids, ptrs, static_cast<int>(std::size(ids)));
    if (unprivileged) {
        put(uc_, UC_ARM_REG_XPSR, xpsr);
        s.xpsr = xpsr;
    }
    s.pc &= ~1u;
    s.control = control_from_unicorn(s.control);
    return s;
}

void UnicornCoreAccess::store(const CoreState& s) {
    std::uint32_t ipsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_IPSR, &ipsr);
    // Leaving Thread mode: Handler mode first, so that the writes after it
    // are privileged.  Leaving Handler mode: everything else first, while
    // still privileged; the mode change then picks the stack CONTROL names.
    const bool from_thread = ipsr == 0;
    if (from_thread) put(uc_, UC_ARM_REG_XPSR, s.xpsr);
    put(uc_, UC_ARM_REG_CONTROL, control_for_unicorn(s.control));
    put(uc_, UC_ARM_REG_PRIMASK, s.primask);
    put(uc_, UC_ARM_REG_BASEPRI, s.basepri);
    put(uc_, UC_ARM_REG_FAULTMASK, s.faultmask);
    put(uc_, UC_ARM_REG_MSP, s.msp);
    put(uc_, UC_ARM_REG_PSP, s.psp);
    put(uc_, UC_ARM_REG_R0, s.r0);
    put(uc_, UC_ARM_REG_R1, s.r1);
    put(uc_, UC_ARM_REG_R2, s.r2);
    put(uc_, UC_ARM_REG_R3, s.r3);
    put(uc_, UC_ARM_REG_R12, s.r12);
    put(uc_, UC_ARM_REG_LR, s.lr);
    if (!from_thread) put(uc_, UC_ARM_REG_XPSR, s.xpsr);
    // Bit 0 of a PC write is the Thumb state.
    put(uc_, UC_ARM_REG_PC, (s.pc & ~1u) | ((s.xpsr & kXpsrThumb) != 0 ? 1u : 0u));
}

FpRegisters UnicornCoreAccess::load_fp() {
    FpRegisters fp;
    int ids[17];
    void* ptrs[17];
    for (int i = 0; i < 16; ++i) {
        ids[i] = UC_ARM_REG_S0 + i;
        ptrs[i] = &fp.s[static_cast<std::size_t>(i)];
    }
    ids[16] = UC_ARM_REG_FPSCR;
    ptrs[16] = &fp.fpscr;
    uc_reg_read_batch(uc_, ids, ptrs, 17);
    return fp;
}

void UnicornCoreAccess::store_fp(const FpRegisters& fp) {
    for (int i = 0; i < 16; ++i) put(uc_, UC_ARM_REG_S0 + i, fp.s[static_cast<std::size_t>(i)]);
    put(uc_, UC_ARM_REG_FPSCR, fp.fpscr);
}

const UnicornCoreAccess::Range* UnicornCoreAccess::range(std::uint32_t address, bool write) const {
    for (const Range& r : memory_) {
        if (address >= r.base && std::uint64_t{address} + 4 <= std::uint64_t{r.base} + r.size && (r.writable || !write))
            return &r;
    }
    return nullptr;
}

bool UnicornCoreAccess::read_word(std::uint32_t address, std::uint32_t& value) {
    if ((address & 3u) != 0 || range(address, false) == nullptr) return false;
    return uc_mem_read(uc_, address, &value, 4) == UC_ERR_OK;
}

bool UnicornCoreAccess::write_word(std::uint32_t address, std::uint32_t value) {
    if ((address & 3u) != 0 || range(address, true) == nullptr) return false;
    return uc_mem_write(uc_, address, &value, 4) == UC_ERR_OK;
}

}  // namespace sim
