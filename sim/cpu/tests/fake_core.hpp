// A processor reduced to what the exception model touches: a register
// snapshot with the FP registers beside it, a vector table in "flash" and
// words of RAM.  Anything else on the bus refuses the access, as a bus error
// would.
#pragma once

#include <cstdint>
#include <map>

#include "sim/cpu/exceptions.hpp"

namespace sim::test {

class FakeCore final : public CoreAccess {
  public:
    static constexpr std::uint32_t kFlashEnd = 0x1000, kRamBase = 0x20000000, kRamEnd = 0x20008000;
    // The handler of exception n starts at kHandlers + 0x10 * n.
    static constexpr std::uint32_t kHandlers = 0x400;

    CoreState s;
    FpRegisters fp;
    std::map<std::uint32_t, std::uint32_t> words;
    unsigned stores = 0, fp_stores = 0, monitor_clears = 0;

    FakeCore() {
        for (std::uint32_t n = 1; n < 67; ++n) words[4 * n] = handler(n) | 1u;
        s.msp = 0x20001000;
        s.xpsr = kXpsrThumb;
        s.pc = 0x200;
    }
    static std::uint32_t handler(unsigned n) { return kHandlers + 0x10 * n; }

    CoreState load() override { return s; }
    void store(const CoreState& state) override {
        s = state;
        ++stores;
    }
    FpRegisters load_fp() override { return fp; }
    void store_fp(const FpRegisters& state) override {
        fp = state;
        ++fp_stores;
    }
    void clear_exclusive_monitor() override { ++monitor_clears; }
    bool read_word(std::uint32_t address, std::uint32_t& value) override {
        if (!mapped(address)) return false;
        const auto it = words.find(address);
        value = it == words.end() ? 0 : it->second;
        return true;
    }
    bool write_word(std::uint32_t address, std::uint32_t value) override {
        if (address < kRamBase || address + 4 > kRamEnd) return false;
        words[address] = value;
        return true;
    }

    std::uint32_t at(std::uint32_t address) const {
        const auto it = words.find(address);
        return it == words.end() ? 0xDEADDEAD : it->second;
    }

  private:
    static bool mapped(std::uint32_t a) { return a + 4 <= kFlashEnd || (a >= kRamBase && a + 4 <= kRamEnd); }
};

}  // namespace sim::test
