// The core's time: what each instruction costs on a Cortex-M4, and what the
// flash adds when the instructions come from it.
//
// Instruction costs follow the Cortex-M4 Technical Reference Manual (Arm DDI
// 0439, table 3-1 "Cortex-M4 instruction set summary" and section 3.3.2
// "Load/store timings"), which gives them for zero wait states:
//   data processing, MUL, MLA, the long multiplies, IT, NOP   1
//   a single load (LDR, LDRB, LDRH, LDRSB, LDRSH, LDREX)     2, or 1 when it
//       directly follows a single load whose result it does not use for its
//       address ("LDR [any] are pipelined when possible"); nothing is
//       pipelined after a store
//   a single store (STR, STRB, STRH)                          1 (the write
//       buffer takes the data phase)
//   LDRD, STRD                                                3
//   LDM, STM, PUSH, POP                                       1 + N
//   any load or store whose address register the instruction just before
//       it computed (data processing)                         + 1
//   B, BL, taken B<cond>, CBZ, CBNZ                           1 + P
//   BX, BLX, MOV PC, ADD PC                                   1 + P
//   LDR PC, POP/LDM with PC                                   2 + P, 1 + N + P
//   TBB, TBH                                                  3 + P (load, add)
//   B<cond>, CBZ, CBNZ not taken                              1
//   UDIV, SDIV                                                2 to 12, by the
//       operands (divide_cycles)
// and, for the FPU, its own table (DDI 0439, 7.2.3, table 7-1):
//   VADD, VSUB, VMUL, VNMUL, VABS, VNEG, VCMP, VCVT, VMOV, VMRS, VMSR  1
//   VMOV of two core registers                                2
//   VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS        3
//   VDIV, VSQRT                                               14
//   VLDR, VSTR                                                2 (3 for a D register)
//   VLDM, VSTM, VPUSH, VPOP                                   1 + N words
// P, the pipeline refill, "ranges from 1 to 3 depending on the alignment and
// width of the target instruction, and whether the processor manages to
// speculate the address early".  This model takes 1 for a branch to an
// immediate target (decoded early), 2 for a branch through a register, 3 for
// a load into the PC, plus 1 when the target is a 32-bit instruction that
// straddles a word; never more than 3.
//
// An instruction inside an IT block costs the same whether its condition
// passes or not; a branch's outcome is known from where the core goes next.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/base/time.hpp"

namespace sim {

inline constexpr std::uint8_t kNoReg = 0xFF;
inline constexpr std::uint8_t kSp = 13, kLr = 14, kPc = 15;
// Bit 16 of a register mask: the condition flags.
inline constexpr std::uint32_t kFlags = 1u << 16;

// Whether an access must be aligned to its size or raise UsageFault UNALIGNED
// (Armv7-M A3.2.1): always for LDRD, STRD, LDM, STM, LDREX/STREX and the FP
// loads and stores; for LDR, STR and the halfword forms only with
// CCR.UNALIGN_TRP.  None where the address cannot be unaligned (a byte, or
// SP, which is word-aligned, with an offset that keeps it so).
enum class Align : std::uint8_t { None, Always, WithTrap };

// What an instruction does, as far as its time and its memory accesses go.
enum class Op : std::uint8_t {
    Alu,        // data processing, multiplies, moves, IT, hints, system
    Divide,     // UDIV, SDIV
    Load,       // a single load (LDR, LDRB, LDRH, LDRSB, LDRSH, LDREX, STREX)
    Store,      // a single store (STR, STRB, STRH)
    LoadPair,   // LDRD
    StorePair,  // STRD
    LoadMany,   // LDM, POP
    StoreMany,  // STM, PUSH
    Branch,     // B, BL, BX, BLX, CBZ, CBNZ
    Table,      // TBB, TBH
    Wait,       // WFI, WFE
    Exception,  // SVC, BKPT, UDF: the core raises an exception
};

// Where an instruction reads or writes memory, from the registers it had
// before it ran.
struct MemOperand {
    std::uint8_t base = kNoReg, index = kNoReg, shift = 0;
    std::int32_t disp = 0;
    bool post = false;        // post-indexed: the address is the base itself
    bool down = false;        // LDMDB, STMDB, PUSH: the words end just below the base
    bool pc_aligned = false;  // the PC as the base is Align(PC, 4)
    std::uint8_t transfers = 0;  // accesses the instruction makes
    std::uint8_t size = 0;       // bytes in each
};

struct Insn {
    std::uint32_t address = 0;
    std::uint8_t size = 2;
    std::uint16_t raw = 0;  // the first halfword of the encoding
    Op op = Op::Alu;
    // In its place in the block, at zero wait states plus the flash data
    // reads it is known to make; a taken branch's refill comes on top.
    std::uint8_t cycles = 1;
    // For an instruction that writes the PC: the base of P (1, 2 or 3).
    std::uint8_t refill = 0;
    bool always_taken = false;  // a PC write that does not depend on a condition
    std::uint8_t cond = 14;     // ARM condition code; 14 always
    std::uint8_t dest = kNoReg;  // the register a single load fills
    std::uint32_t writes = 0;    // registers written, kFlags for the flags
    MemOperand mem;
    // UDIV/SDIV operands, for their cost.
    std::uint8_t div_n = kNoReg, div_m = kNoReg;
    bool div_signed = false;
    // The access locator needs an instruction hook here (see access_site.hpp).
    bool fence = false;
    // What the core's traps look at (core.hpp): an FP instruction (CP10 or
    // CP11), the alignment its access needs, an MRS of CONTROL (whose bit 3
    // this Unicorn sets, see unicorn_core_access.hpp), and its place in an IT
    // block: `it_after` more instructions of the block follow it.
    bool fp = false;
    Align align = Align::None;
    bool reads_control = false;  // the register read into is `dest`
    bool in_it = false;
    std::uint8_t it_after = 0;
    // MSR or CPS: may change the execution priority, and so whether a
    // pending exception preempts.
    bool sets_priority = false;
    // What the core does in this Unicorn's place (core.hpp): a load
    // exclusive sets the monitor; a store exclusive fails while the exception
    // model has cleared it since (`status` is its Rd); a conversion from
    // fixed point to floating point rounds to nearest whatever FPSCR.RMode
    // says (`status` is Sd, `fixed` its form).
    enum class Special : std::uint8_t { None, LoadExclusive, StoreExclusive, FixedToFloat };
    Special special = Special::None;
    std::uint8_t status = kNoReg;
    struct FixedPoint {
        std::uint8_t size = 32;  // 16 or 32 bits, in the register's low bits
        bool is_unsigned = false;
        std::uint8_t fraction_bits = 0;
    } fixed;
    // The register this instruction always moves by a constant other than 0
    // (ADD or SUB of an immediate to itself, a load's or store's writeback),
    // or kNoReg.
    std::uint8_t counter = kNoReg;

    bool accesses_memory() const { return mem.transfers != 0; }
    bool writes_memory() const { return op == Op::Store || op == Op::StorePair || op == Op::StoreMany; }
    bool writes_pc() const { return refill != 0; }
    bool wide() const { return size == 4; }
    bool conditional() const { return cond != 14; }
    // Needs an instruction hook whatever the traps are.
    bool hooked() const {
        return fence || op == Op::Divide || align == Align::Always || reads_control || special != Special::None;
    }
};

struct CodeBlock;

// A step from one block into the next that the core has seen taken, with
// what it costs, worked out the first time.
struct Successor {
    std::uint64_t key = ~std::uint64_t{0};  // the next block's address << 32 | size; none
    CodeBlock* block = nullptr;             // the next block
    const Insn* tail = nullptr;             // the first block's CodeBlock::tail()
    std::uint32_t cost = 0;                 // the first block's cycles, with the refill of a taken branch
    std::int16_t adjust = 0;                // the next block's first instruction after the first's last (pair_adjust)
    std::uint16_t count = 0;                // the first block's instructions
};

// A translated block as the core sees it: its instructions and their costs,
// worked out once.
struct CodeBlock {
    std::uint32_t address = 0, size = 0;
    std::vector<Insn> insns;
    // before[i]: the cycles of the instructions ahead of insns[i] in the
    // block; before[n] the whole block (a taken branch's refill not included).
    std::vector<Cycles> before;
    bool stores = false;       // some instruction writes memory
    bool sets_priority = false;  // some instruction may change the execution priority
    bool branches = false;       // the last instruction writes the PC
    // A register only a counter instruction writes: no pass of the block
    // leaves its registers as the pass before did, so a loop of it alone is
    // never one that waits.
    bool counts = false;
    // Whether a loop of this block alone may be one that waits, polling a
    // register: then the listener is called at each pass of it.
    bool may_wait() const { return !stores && !counts; }
    std::uint32_t writes = 0;  // every register an instruction writes, kFlags included
    // The code bytes of a block outside flash, to tell when they changed.
    std::vector<std::uint8_t> bytes;
    std::uint32_t cache_epoch = 0;  // FlashFetch's epoch once the block's words are warm
    std::uint32_t hook_epoch = 0;   // the core's hook epoch its instruction hooks are for
    // The core's: the fall-through, and the first other block seen to follow.
    std::array<Successor, 2> next{};

    std::uint32_t end() const { return address + size; }
    // The instruction the next block's first follows in the pipeline: the
    // last, unless it writes the PC.
    const Insn* tail() const { return branches ? nullptr : &insns.back(); }
    Cycles cycles() const { return before.back(); }
    // The index of the instruction at `pc`, or -1.
    int index_of(std::uint32_t pc) const;
};

// Turns code bytes into Blocks (Capstone's Thumb decoder, M profile).
class Decoder {
  public:
    // `flash_wait_states`: what a data read from flash costs on top (the
    // literal pools and TBB/TBH tables), for code in [0, flash_end).
    Decoder(unsigned flash_wait_states, std::uint32_t flash_end);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    CodeBlock decode(std::uint32_t address, std::span<const std::uint8_t> code) const;

  private:
    std::size_t handle_ = 0;
    unsigned wait_states_;
    std::uint32_t flash_end_;
};

// What `next` costs more or less for following `prev` directly: -1 for a load
// pipelined behind a load, +1 for an address computed by `prev`.
int pair_adjust(const Insn& prev, const Insn& next);

// P for a taken PC write `from` whose target is `target` (nullptr: unknown).
unsigned refill_cycles(const Insn& from, const Insn* target);

// Exception entry, return and tail-chaining, with zero wait states: Arm's
// published figures for the Cortex-M4, in the words of a Cortex-M4F manual
// that restates them (TI SLAU356, 1.5.8 "Exception Entry and Return"): "a
// maximum of twelve cycle latency from asserting the interrupt to execution
// of the first instruction of the ISR", "returns from interrupts takes twelve
// cycles", "tail chaining requires six cycles".  The entry includes the
// eight-word push and the vector read, the return the eight-word pop, each
// overlapped with the fetch of the first instruction.
inline constexpr Cycles kExceptionEntryCycles = 12, kExceptionReturnCycles = 12, kTailChainCycles = 6;
// S0-S15 and FPSCR: seventeen more words to store on entry (or in the lazy
// save) and to load on return, the extended frame's last word being space
// only.  No published figure for it was found; this model takes one cycle
// per word, the rate of the core's data bus.
inline constexpr Cycles kFpStateCycles = 17;

// UDIV/SDIV: 2 cycles when the quotient is 0 or the divisor is 0, otherwise
// 2 + ceil(10 q / 32), q being the quotient's length in bits (1..32), so
// 3 to 12 ("early termination ... based on the number of leading ones and
// zeroes in the input operands").  Signed operands count by magnitude.
unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

// Instruction fetches from flash.  The flash controller (MSC) starts with one
// wait state (READCTRL MODE = WS1) and its instruction cache on (IFCDIS = 0);
// a fetch that hits the cache takes one cycle.  The model gives each 32-bit
// flash word one wait state the first time it is fetched after a reset or a
// change to the flash, and none after that: a cache that holds the whole
// image, without the MSC's prefetch.
class FlashFetch {
  public:
    FlashFetch(unsigned wait_states, std::uint32_t flash_end);
    unsigned wait_states() const { return wait_states_; }
    std::uint32_t epoch() const { return epoch_; }
    // Cycles the block's cold words add, at its first run in this epoch.
    // Each cold word is charged to the first instruction fetched from it:
    // `cold` gets the word and that instruction's index in the block.
    struct ColdWord {
        std::uint32_t word;  // address / 4
        std::size_t index;
    };
    Cycles first_fetch(CodeBlock& block, std::vector<ColdWord>* cold = nullptr);
    // A block left before instruction `index`: the words only later ones
    // are fetched from are cold again, for whatever runs them first.  True
    // when there were any.
    bool left_early(CodeBlock& block, std::vector<ColdWord>& cold, std::size_t index);
    // Reset or a flash write: every word is cold again.
    void invalidate();

    // Which words are warm, for a checkpoint of the core.  The set rarely
    // changes once the code has run, so checkpoints share one copy until it
    // does.
    struct Saved {
        std::shared_ptr<const std::vector<bool>> warm;
    };
    Saved save() const;
    // A new epoch: each block looks at the words again, as they were.
    void restore(const Saved& s);

  private:
    unsigned wait_states_;
    std::uint32_t flash_end_;
    std::uint32_t epoch_ = 1;
    std::vector<bool> warm_;  // one per flash word
    // The last copy save() made, while warm_ has not changed since.
    mutable std::shared_ptr<const std::vector<bool>> saved_;
};

}  // namespace sim
