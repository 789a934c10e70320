#include "sim/cpu/access_site.hpp"

namespace sim {

bool condition_holds(std::uint8_t cond, std::uint32_t xpsr) {
    const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
    switch (cond) {
        case 0: return z;                // EQ
        case 1: return !z;               // NE
        case 2: return c;                // HS
        case 3: return !c;               // LO
        case 4: return n;                // MI
        case 5: return !n;               // PL
        case 6: return v;                // VS
        case 7: return !v;               // VC
        case 8: return c && !z;          // HI
        case 9: return !c || z;          // LS
        case 10: return n == v;          // GE
        case 11: return n != v;          // LT
        case 12: return !z && n == v;    // GT
        case 13: return z || n != v;     // LE
        default: return true;            // AL
    }
}

std::uint32_t access_address(const Insn& in, const RegisterRead& reg) {
    auto value = [&](std::uint8_t r) -> std::uint32_t {
        if (r != kPc) return reg(r);
        const std::uint32_t pc = in.address + 4;
        return in.mem.pc_aligned ? pc & ~3u : pc;
    };
    std::uint32_t a = value(in.mem.base);
    if (in.mem.index != kNoReg) a += value(in.mem.index) << in.mem.shift;
    if (!in.mem.post) a += static_cast<std::uint32_t>(in.mem.disp);
    if (in.mem.down) a -= 4u * in.mem.transfers;
    return a;
}

std::optional<std::size_t> locate_access(const CodeBlock& block, AccessCursor& cursor, std::uint32_t address,
                                         unsigned size, bool write, const RegisterRead& reg) {
    std::optional<std::uint32_t> xpsr;
    for (std::size_t i = std::max(cursor.index, cursor.floor); i < block.insns.size(); ++i) {
        const Insn& in = block.insns[i];
        if (!in.accesses_memory() || in.writes_memory() != write || in.mem.size != size) continue;
        if (in.conditional()) {
            if (!xpsr) xpsr = reg(kXpsr);
            if (!condition_holds(in.cond, *xpsr)) continue;
        }
        const std::uint8_t seen = i == cursor.index ? cursor.done : 0;
        const std::uint32_t start = access_address(in, reg);
        for (unsigned t = seen; t < in.mem.transfers; ++t) {
            if (start + t * in.mem.size != address) continue;
            cursor.index = i;
            cursor.done = static_cast<std::uint8_t>(t + 1);
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace sim
