#include "sim/cpu/timing.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>

namespace sim {

namespace {

// Capstone's register numbers as 0..15; kNoReg for the others.
std::uint8_t core_reg(unsigned r) {
    if (r >= ARM_REG_R0 && r <= ARM_REG_R12) return static_cast<std::uint8_t>(r - ARM_REG_R0);
    switch (r) {
        case ARM_REG_SP: return kSp;
        case ARM_REG_LR: return kLr;
        case ARM_REG_PC: return kPc;
        default: return kNoReg;
    }
}

std::uint32_t bit(std::uint8_t reg) { return reg == kNoReg ? 0 : 1u << reg; }

struct LoadStore {
    Op op;
    std::uint8_t size;
};

// The single and paired loads and stores, with the size of each access.
std::optional<LoadStore> load_store(unsigned id) {
    switch (id) {
        case ARM_INS_LDR: case ARM_INS_LDRT: case ARM_INS_LDREX: return LoadStore{Op::Load, 4};
        case ARM_INS_LDRH: case ARM_INS_LDRHT: case ARM_INS_LDRSH: case ARM_INS_LDRSHT: case ARM_INS_LDREXH:
            return LoadStore{Op::Load, 2};
        case ARM_INS_LDRB: case ARM_INS_LDRBT: case ARM_INS_LDRSB: case ARM_INS_LDRSBT: case ARM_INS_LDREXB:
            return LoadStore{Op::Load, 1};
        case ARM_INS_STR: case ARM_INS_STRT: case ARM_INS_STREX: return LoadStore{Op::Store, 4};
        case ARM_INS_STRH: case ARM_INS_STRHT: case ARM_INS_STREXH: return LoadStore{Op::Store, 2};
        case ARM_INS_STRB: case ARM_INS_STRBT: case ARM_INS_STREXB: return LoadStore{Op::Store, 1};
        case ARM_INS_LDRD: return LoadStore{Op::LoadPair, 4};
        case ARM_INS_STRD: return LoadStore{Op::StorePair, 4};
        default: return std::nullopt;
    }
}

bool is_exclusive_store(unsigned id) {
    return id == ARM_INS_STREX || id == ARM_INS_STREXB || id == ARM_INS_STREXH;
}

// The memory operand of a single or paired load or store.
void single_operand(const cs_arm& a, LoadStore ls, Insn& in) {
    for (int k = 0; k < a.op_count; ++k) {
        const cs_arm_op& o = a.operands[k];
        if (o.type != ARM_OP_MEM) continue;
        in.mem.base = core_reg(o.mem.base);
        in.mem.index = o.mem.index != ARM_REG_INVALID ? core_reg(o.mem.index) : kNoReg;
        in.mem.shift = o.shift.type == ARM_SFT_LSL ? static_cast<std::uint8_t>(o.shift.value) : 0;
        in.mem.disp = o.mem.disp;
        // Post-indexed forms carry the offset as an operand after the memory one.
        in.mem.post = a.writeback && k + 1 < a.op_count;
        in.mem.pc_aligned = in.mem.base == kPc;
        in.mem.transfers = ls.op == Op::LoadPair || ls.op == Op::StorePair ? 2 : 1;
        in.mem.size = ls.size;
        return;
    }
}

// LDM, STM, PUSH, POP: the register list and where the words go.
void multiple_operand(unsigned id, const cs_arm& a, Insn& in) {
    const bool stack = id == ARM_INS_PUSH || id == ARM_INS_POP;
    in.op = id == ARM_INS_POP || id == ARM_INS_LDM || id == ARM_INS_LDMDB ? Op::LoadMany : Op::StoreMany;
    in.mem.base = stack ? kSp : core_reg(a.operands[0].reg);
    in.mem.down = id == ARM_INS_PUSH || id == ARM_INS_STMDB || id == ARM_INS_LDMDB;
    in.mem.transfers = static_cast<std::uint8_t>(stack ? a.op_count : a.op_count - 1);
    in.mem.size = 4;
    for (int k = stack ? 0 : 1; k < a.op_count; ++k) {
        if (in.op == Op::LoadMany && core_reg(a.operands[k].reg) == kPc) {
            in.refill = 3;
            in.always_taken = true;
        }
    }
}

bool is_d_register(unsigned r) { return r >= ARM_REG_D0 && r <= ARM_REG_D31; }

// VLDR and VSTR: one word, or two for a D register, at base + disp.
void fp_single_operand(unsigned id, const cs_arm& a, Insn& in) {
    const bool load = id == ARM_INS_VLDR;
    const bool pair = is_d_register(a.operands[0].reg);
    in.op = load ? (pair ? Op::LoadPair : Op::Load) : (pair ? Op::StorePair : Op::Store);
    for (int k = 0; k < a.op_count; ++k) {
        const cs_arm_op& o = a.operands[k];
        if (o.type != ARM_OP_MEM) continue;
        in.mem.base = core_reg(o.mem.base);
        in.mem.disp = o.mem.disp;
        in.mem.pc_aligned = in.mem.base == kPc;
    }
    in.mem.transfers = pair ? 2 : 1;
    in.mem.size = 4;
}

// VLDM, VSTM, VPUSH, VPOP: a word per S register, two per D register.
void fp_multiple_operand(unsigned id, const cs_arm& a, Insn& in) {
    const bool stack = id == ARM_INS_VPUSH || id == ARM_INS_VPOP;
    in.op = id == ARM_INS_VPOP || id == ARM_INS_VLDMIA || id == ARM_INS_VLDMDB ? Op::LoadMany : Op::StoreMany;
    in.mem.base = stack ? kSp : core_reg(a.operands[0].reg);
    in.mem.down = id == ARM_INS_VPUSH || id == ARM_INS_VLDMDB || id == ARM_INS_VSTMDB;
    unsigned words = 0;
    for (int k = stack ? 0 : 1; k < a.op_count; ++k) words += is_d_register(a.operands[k].reg) ? 2 : 1;
    in.mem.transfers = static_cast<std::uint8_t>(words);
    in.mem.size = 4;
}

bool sets_flags(unsigned id, const cs_arm& a) {
    return a.update_flags || id == ARM_INS_CMP || id == ARM_INS_CMN || id == ARM_INS_TST || id == ARM_INS_TEQ ||
           id == ARM_INS_MSR;
}

// The FPU's data processing (DDI 0439, table 7-1); 1 for the rest.
std::uint8_t fp_cycles(unsigned id, const cs_arm& a) {
    switch (id) {
        case ARM_INS_VDIV: case ARM_INS_VSQRT: return 14;
        case ARM_INS_VMLA: case ARM_INS_VMLS: case ARM_INS_VNMLA: case ARM_INS_VNMLS: case ARM_INS_VFMA:
        case ARM_INS_VFMS: case ARM_INS_VFNMA: case ARM_INS_VFNMS:
            return 3;
        case ARM_INS_VMOV: {
            // Two core registers to or from FP ones.
            int core = 0;
            for (int k = 0; k < a.op_count; ++k) core += a.operands[k].type == ARM_OP_REG && core_reg(a.operands[k].reg) != kNoReg;
            return core == 2 ? 2 : 1;
        }
        default: return 1;
    }
}

// The cost of an instruction on its own, at zero wait states, with what the
// flash adds to its known data reads.
std::uint8_t own_cycles(const Insn& in, unsigned id, const cs_arm& a, unsigned wait_states, bool in_flash) {
    const unsigned flash_read = in_flash && in.mem.base == kPc ? wait_states : 0;
    switch (in.op) {
        case Op::Load: return static_cast<std::uint8_t>(2 + flash_read);
        case Op::Store: return is_exclusive_store(id) || in.fp ? 2 : 1;
        case Op::LoadPair:
        case Op::StorePair: return static_cast<std::uint8_t>(3 + flash_read);
        case Op::LoadMany:
        case Op::StoreMany: return static_cast<std::uint8_t>(1 + in.mem.transfers);
        case Op::Table: return static_cast<std::uint8_t>(3 + flash_read);
        case Op::Divide: return 2;  // the rest comes from the operands, at run time
        default:
            if (in.fp) return fp_cycles(id, a);
            // ISB refills the pipeline from the next instruction.
            return id == ARM_INS_ISB ? 2 : 1;
    }
}

void classify(const cs_insn& ci, Insn& in) {
    const cs_arm& a = ci.detail->arm;
    const unsigned id = ci.id;
    if (const auto ls = load_store(id)) {
        in.op = ls->op;
        single_operand(a, *ls, in);
        if (in.op == Op::Load) in.dest = core_reg(a.operands[0].reg);
        if (in.op == Op::Load && in.dest == kPc) {
            in.refill = 3;
            in.always_taken = true;
        }
        return;
    }
    switch (id) {
        case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH:
        case ARM_INS_POP:
            multiple_operand(id, a, in);
            return;
        case ARM_INS_TBB:
        case ARM_INS_TBH:
            in.op = Op::Table;
            in.mem.base = core_reg(a.operands[0].mem.base);
            in.mem.index = core_reg(a.operands[0].mem.index);
            in.mem.shift = id == ARM_INS_TBH ? 1 : 0;
            in.mem.transfers = 1;
            in.mem.size = id == ARM_INS_TBH ? 2 : 1;
            in.refill = 3;
            in.always_taken = true;
            return;
        case ARM_INS_B: case ARM_INS_BL: case ARM_INS_CBZ: case ARM_INS_CBNZ:
            in.op = Op::Branch;
            in.refill = 1;
            in.always_taken = (id == ARM_INS_B || id == ARM_INS_BL) && !in.conditional();
            return;
        case ARM_INS_BX: case ARM_INS_BLX:
            in.op = Op::Branch;
            in.refill = a.operands[0].type == ARM_OP_REG ? 2 : 1;
            in.always_taken = !in.conditional();
            return;
        case ARM_INS_UDIV:
        case ARM_INS_SDIV:
            in.op = Op::Divide;
            in.div_n = core_reg(a.operands[1].reg);
            in.div_m = core_reg(a.operands[2].reg);
            in.div_signed = id == ARM_INS_SDIV;
            return;
        case ARM_INS_VLDR: case ARM_INS_VSTR: fp_single_operand(id, a, in); return;
        case ARM_INS_VLDMIA: case ARM_INS_VLDMDB: case ARM_INS_VSTMIA: case ARM_INS_VSTMDB: case ARM_INS_VPUSH:
        case ARM_INS_VPOP:
            fp_multiple_operand(id, a, in);
            return;
        case ARM_INS_WFI:
        case ARM_INS_WFE: in.op = Op::Wait; return;
        case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_UDF: in.op = Op::Exception; return;
        default:
            in.op = Op::Alu;
            // MOV PC, ADD PC: a branch through a register.
            if ((in.writes & bit(kPc)) != 0) {
                in.refill = 2;
                in.always_taken = !in.conditional();
            }
            return;
    }
}

// The alignment an access needs (Align), from its form and its address.
Align alignment(unsigned id, const Insn& in) {
    if (!in.accesses_memory() || in.mem.size == 1) return Align::None;
    bool always = false;
    switch (id) {
        case ARM_INS_LDRD: case ARM_INS_STRD: case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM:
        case ARM_INS_STMDB: case ARM_INS_LDREX: case ARM_INS_STREX: case ARM_INS_LDREXH: case ARM_INS_STREXH:
        case ARM_INS_VLDR: case ARM_INS_VSTR: case ARM_INS_VLDMIA: case ARM_INS_VLDMDB: case ARM_INS_VSTMIA:
        case ARM_INS_VSTMDB:
            always = true;
            break;
        case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDRT: case ARM_INS_STRT: case ARM_INS_LDRH: case ARM_INS_STRH:
        case ARM_INS_LDRHT: case ARM_INS_STRHT: case ARM_INS_LDRSH: case ARM_INS_LDRSHT:
            break;
        default: return Align::None;  // PUSH, POP, VPUSH, VPOP: SP
    }
    // SP is word-aligned (a write that is not is UNPREDICTABLE), and a
    // literal's address is known now.
    if (in.mem.index == kNoReg && !in.mem.post) {
        const std::uint32_t size = std::min<std::uint32_t>(in.mem.size, 4);
        const auto disp = static_cast<std::uint32_t>(in.mem.disp);
        if (in.mem.base == kSp && disp % size == 0) return Align::None;
        if (in.mem.base == kPc && (((in.address + 4) & ~3u) + disp) % size == 0) return Align::None;
    }
    if (in.mem.base == kSp && in.mem.post && in.mem.disp % 4 == 0) return Align::None;
    return always ? Align::Always : Align::WithTrap;
}

// VCVT.F32.<S|U><16|32> Sd, Sd, #fbits, encoding T1 (Armv7-M A7.7.32):
// 1110 1110 1D11 1op1U | Vd 101 sf sx 1 i 0 imm4, op 0 (to floating point)
// and sf 0 (single precision, the only one the Cortex-M4 has).
bool fixed_to_float(unsigned hw1, unsigned hw2, Insn& in) {
    if ((hw1 & 0xFFBEu) != 0xEEBAu || (hw2 & 0x0F50u) != 0x0A40u) return false;
    in.fixed.is_unsigned = (hw1 & 1u) != 0;
    in.fixed.size = (hw2 & 0x80u) != 0 ? 32 : 16;
    const unsigned imm = ((hw2 & 0xFu) << 1) | ((hw2 >> 5) & 1u);
    // frac_bits = size - imm4:i; below 0 is UNPREDICTABLE: leave it to this Unicorn.
    if (imm > in.fixed.size) return false;
    in.fixed.fraction_bits = static_cast<std::uint8_t>(in.fixed.size - imm);
    in.status = static_cast<std::uint8_t>((((hw2 >> 12) & 0xFu) << 1) | ((hw1 >> 6) & 1u));  // Vd:D
    return true;
}

// What the core's traps look at, from the encoding.
void mark_traps(const cs_insn& ci, Insn& in) {
    in.align = alignment(ci.id, in);
    switch (ci.id) {
        case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
            in.special = Insn::Special::LoadExclusive;
            break;
        case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
            in.special = Insn::Special::StoreExclusive;
            in.status = core_reg(ci.detail->arm.operands[0].reg);
            break;
        default: break;
    }
    if (ci.size != 4) return;
    const unsigned hw1 = ci.bytes[0] | (ci.bytes[1] << 8), hw2 = ci.bytes[2] | (ci.bytes[3] << 8);
    if (fixed_to_float(hw1, hw2, in)) in.special = Insn::Special::FixedToFloat;
    // Coprocessor instructions for CP10 and CP11 (Armv7-M A5.3.18): the
    // FPU's loads and stores, register transfers and data processing.
    const unsigned coprocessor = (hw2 >> 8) & 0xFu;
    in.fp = ((hw1 & 0xFE00u) == 0xEC00u || (hw1 & 0xFF00u) == 0xEE00u) && (coprocessor == 10 || coprocessor == 11);
    // MRS Rd, CONTROL: SYSm 0x14 (Armv7-M B5.2.2).
    if (hw1 == 0xF3EFu && (hw2 & 0xF0FFu) == 0x8014u) {
        in.reads_control = true;
        in.dest = static_cast<std::uint8_t>((hw2 >> 8) & 0xFu);
    }
}

// The register an unconditional instruction moves by a constant other than
// 0 whatever the values: Rd = Rd + imm or Rd - imm; the base of a load or
// store with an immediate writeback that does not also load it; SP for PUSH
// and POP, the base of LDM or STM with writeback that is not in the list.
std::uint8_t counter_of(const cs_insn& ci, const Insn& in) {
    const cs_arm& a = ci.detail->arm;
    if (in.conditional() || a.op_count == 0) return kNoReg;
    const cs_arm_op& last = a.operands[a.op_count - 1];
    switch (ci.id) {
        case ARM_INS_ADD: case ARM_INS_SUB: case ARM_INS_ADDW: case ARM_INS_SUBW: {
            if (a.operands[0].type != ARM_OP_REG || last.type != ARM_OP_IMM || last.imm == 0) return kNoReg;
            const bool same = a.op_count == 2 || (a.op_count == 3 && a.operands[1].type == ARM_OP_REG &&
                                                  a.operands[1].reg == a.operands[0].reg);
            const std::uint8_t rd = core_reg(a.operands[0].reg);
            return same && rd != kPc ? rd : kNoReg;
        }
        case ARM_INS_PUSH: case ARM_INS_POP: return kSp;
        default: break;
    }
    if (!a.writeback) return kNoReg;
    if (in.op == Op::LoadMany || in.op == Op::StoreMany) {
        // a.operands[0] is the base; the list follows.
        for (int k = 1; k < a.op_count; ++k)
            if (a.operands[k].reg == a.operands[0].reg) return kNoReg;
        return in.mem.base;
    }
    if (in.mem.transfers == 0 || in.mem.base == kPc || in.mem.index != kNoReg) return kNoReg;
    const bool moves = in.mem.post ? last.type == ARM_OP_IMM && last.imm != 0 : in.mem.disp != 0;
    // Writeback into a register the instruction also loads or stores is
    // unpredictable: no counter there.
    for (int k = 0; k < a.op_count; ++k)
        if (a.operands[k].type == ARM_OP_REG && core_reg(a.operands[k].reg) == in.mem.base) return kNoReg;
    return moves ? in.mem.base : kNoReg;
}

Insn describe(std::size_t handle, const cs_insn& ci, unsigned wait_states, std::uint32_t flash_end) {
    Insn in;
    in.address = static_cast<std::uint32_t>(ci.address);
    in.size = static_cast<std::uint8_t>(ci.size);
    in.raw = static_cast<std::uint16_t>(ci.bytes[0] | (ci.bytes[1] << 8));
    const cs_arm& a = ci.detail->arm;
    if (a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID) in.cond = static_cast<std::uint8_t>(a.cc - ARM_CC_EQ);
    cs_regs read{}, written{};
    std::uint8_t nread = 0, nwritten = 0;
    if (cs_regs_access(handle, &ci, read, &nread, written, &nwritten) == CS_ERR_OK) {
        for (unsigned k = 0; k < nwritten; ++k) in.writes |= bit(core_reg(written[k]));
    }
    if (sets_flags(ci.id, a)) in.writes |= kFlags;
    in.sets_priority = ci.id == ARM_INS_MSR || ci.id == ARM_INS_CPS;
    classify(ci, in);
    // Capstone counts a PUSH's list as written; only SP is.
    if (in.op == Op::StoreMany) in.writes = bit(in.mem.base);
    mark_traps(ci, in);
    in.counter = counter_of(ci, in);
    in.cycles = own_cycles(in, ci.id, a, wait_states, in.address < flash_end);
    return in;
}

// Whether evaluating `m`'s address with the registers of a later moment can
// give an address it did not use: its address registers (and, when it is
// conditional, the flags) are written at or after it, and a later access of
// the same direction could be mistaken for it.  The access locator then needs
// to know when execution has passed it: a fence on the next instruction.
void mark_fences(CodeBlock& b) {
    const auto n = b.insns.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Insn& m = b.insns[i];
        // The stack is RAM, the PC's literals are flash: neither can be
        // mistaken for a peripheral access, however stale.
        if (!m.accesses_memory() || m.mem.base == kSp || m.mem.base == kPc) continue;
        std::uint32_t regs = bit(m.mem.base) | bit(m.mem.index);
        if (m.conditional()) regs |= kFlags;
        regs &= ~bit(kPc);  // the PC of an instruction never changes under it
        std::optional<std::size_t> overwritten;
        for (std::size_t j = i; j < n && !overwritten; ++j)
            if ((b.insns[j].writes & regs) != 0) overwritten = j;
        if (!overwritten) continue;
        for (std::size_t k = std::max(*overwritten, i) + 1; k < n; ++k) {
            const Insn& later = b.insns[k];
            if (later.accesses_memory() && later.writes_memory() == m.writes_memory()) {
                b.insns[i + 1].fence = true;
                break;
            }
        }
    }
}

// The instructions an IT covers: its mask's lowest set bit ends the block
// (Armv7-M A7.7.38), one to four instructions.
void mark_it_blocks(CodeBlock& b) {
    for (std::size_t i = 0; i < b.insns.size(); ++i) {
        const Insn& it = b.insns[i];
        if (it.size != 2 || (it.raw & 0xFF00u) != 0xBF00u || (it.raw & 0xFu) == 0) continue;
        const auto count = static_cast<std::size_t>(4 - std::countr_zero(it.raw & 0xFu));
        for (std::size_t j = 1; j <= count && i + j < b.insns.size(); ++j) {
            b.insns[i + j].in_it = true;
            b.insns[i + j].it_after = static_cast<std::uint8_t>(count - j);
        }
    }
}

}  // namespace

int CodeBlock::index_of(std::uint32_t pc) const {
    for (std::size_t i = 0; i < insns.size(); ++i)
        if (insns[i].address == pc) return static_cast<int>(i);
    return -1;
}

Decoder::Decoder(unsigned flash_wait_states, std::uint32_t flash_end)
    : wait_states_(flash_wait_states), flash_end_(flash_end) {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
        throw std::runtime_error("capstone: cannot open a Thumb decoder");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
}

Decoder::~Decoder() {
    csh h = handle_;
    cs_close(&h);
}

CodeBlock Decoder::decode(std::uint32_t address, std::span<const std::uint8_t> code) const {
    CodeBlock b;
    b.address = address;
    b.size = static_cast<std::uint32_t>(code.size());
    cs_insn* ci = nullptr;
    const std::size_t count = cs_disasm(handle_, code.data(), code.size(), address, 0, &ci);
    std::uint32_t at = address;
    for (std::size_t k = 0; k < count; ++k) {
        b.insns.push_back(describe(handle_, ci[k], wait_states_, flash_end_));
        at = static_cast<std::uint32_t>(ci[k].address + ci[k].size);
    }
    cs_free(ci, count);
    // What the decoder does not know still takes the core a cycle.
    while (at < b.end()) {
        Insn unknown;
        unknown.address = at;
        unknown.size = static_cast<std::uint8_t>(std::min<std::uint32_t>(2, b.end() - at));
        b.insns.push_back(unknown);
        at += unknown.size;
    }
    for (std::size_t i = 1; i < b.insns.size(); ++i) {
        const int adjusted = b.insns[i].cycles + pair_adjust(b.insns[i - 1], b.insns[i]);
        b.insns[i].cycles = static_cast<std::uint8_t>(adjusted);
    }
    mark_it_blocks(b);
    b.before.reserve(b.insns.size() + 1);
    Cycles sum = 0;
    for (const Insn& in : b.insns) {
        b.before.push_back(sum);
        sum += in.cycles;
        b.stores = b.stores || in.writes_memory();
        b.sets_priority = b.sets_priority || in.sets_priority;
        b.writes |= in.writes;
    }
    b.before.push_back(sum);
    b.branches = !b.insns.empty() && b.insns.back().writes_pc();
    b.counts = std::any_of(b.insns.begin(), b.insns.end(), [&](const Insn& c) {
        if (c.counter == kNoReg || (b.writes & bit(c.counter)) == 0) return false;
        return std::count_if(b.insns.begin(), b.insns.end(),
                             [&](const Insn& i) { return (i.writes & bit(c.counter)) != 0; }) == 1;
    });
    mark_fences(b);
    if (address >= flash_end_) b.bytes.assign(code.begin(), code.end());
    return b;
}

int pair_adjust(const Insn& prev, const Insn& next) {
    if (!next.accesses_memory()) return 0;
    const std::uint32_t address_regs = bit(next.mem.base) | bit(next.mem.index);
    // No forwarding path from the ALU to the address generation.
    const bool computed = prev.op == Op::Alu && (prev.writes & address_regs & 0xFFFFu) != 0;
    // A load pipelines behind a load whose result it does not need for its
    // address; nothing pipelines behind a store or a multiple.
    const bool pipelined = next.op == Op::Load && prev.op == Op::Load && !prev.writes_pc() &&
                           (bit(prev.dest) & address_regs) == 0;
    return (computed ? 1 : 0) - (pipelined ? 1 : 0);
}

unsigned refill_cycles(const Insn& from, const Insn* target) {
    unsigned p = from.refill;
    if (target != nullptr && target->wide() && (target->address & 2u) != 0) ++p;
    return std::min(p, 3u);
}

unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
    auto magnitude = [&](std::uint32_t v) {
        return is_signed && static_cast<std::int32_t>(v) < 0 ? 0u - v : v;
    };
    const std::uint32_t n = magnitude(dividend), d = magnitude(divisor);
    if (d == 0 || n < d) return 2;
    const int q = std::countl_zero(d) - std::countl_zero(n) + 1;  // 1..32 quotient bits
    return 2 + static_cast<unsigned>((10 * q + 31) / 32);
}

FlashFetch::FlashFetch(unsigned wait_states, std::uint32_t flash_end)
    : wait_states_(wait_states), flash_end_(flash_end), warm_(flash_end / 4, false) {}

void FlashFetch::invalidate() {
    ++epoch_;
    std::fill(warm_.begin(), warm_.end(), false);
    saved_.reset();
}

FlashFetch::Saved FlashFetch::save() const {
    if (!saved_) saved_ = std::make_shared<const std::vector<bool>>(warm_);
    return {saved_};
}

void FlashFetch::restore(const Saved& s) {
    ++epoch_;
    warm_ = *s.warm;
    saved_ = s.warm;
}

Cycles FlashFetch::first_fetch(CodeBlock& block, std::vector<ColdWord>* cold) {
    block.cache_epoch = epoch_;
    if (wait_states_ == 0 || block.address >= flash_end_) return 0;
    Cycles cycles = 0;
    const std::uint32_t last = std::min(block.end(), flash_end_);
    std::size_t index = 0;
    for (std::uint32_t w = block.address / 4; w * 4 < last; ++w) {
        // The first instruction that has a byte in the word.
        while (index + 1 < block.insns.size() && block.insns[index].address + block.insns[index].size <= w * 4) ++index;
        if (warm_[w]) continue;
        warm_[w] = true;
        saved_.reset();
        cycles += wait_states_;
        if (cold != nullptr) cold->push_back({w, index});
    }
    return cycles;
}

bool FlashFetch::left_early(CodeBlock& block, std::vector<ColdWord>& cold, std::size_t index) {
    bool cooled = false;
    for (const ColdWord& c : cold) {
        if (c.index < index) continue;
        warm_[c.word] = false;
        cooled = true;
    }
    cold.clear();
    if (!cooled) return false;
    saved_.reset();
    // The block's words are no longer all warm: its next start looks again.
    block.cache_epoch = 0;
    return true;
}

}  // namespace sim
