// What the firmware did to RAM since the last reset, for the memory report:
// which bytes it wrote, which of the variables asked about it read before
// anything was stored into them, and how far down it used the stack.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "elf/elf.hpp"
#include "sim/cpu/core.hpp"

namespace sim {

struct MemoryReport {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;  // ranges [from, to) written
    // The bytes of the checked variables read before anything was stored into them.
    std::vector<std::uint32_t> read_before_write;
    // The variables asked about that the image has, in the order asked.
    struct Checked {
        std::string name;
        bool read_before_write;
    };
    std::vector<Checked> checked;
};

class RamTracker {
  public:
    // RAM is [ram_base, ram_base + ram_size).  `variables` are symbols of
    // the image; those it does not have are left out.  The stack is the one
    // the core starts on (layout::initial_stack).  Only a tracker that
    // `follows` RAM keeps a flag per byte, and is told of accesses.
    RamTracker(const elf::Image& image, std::uint32_t ram_base, std::uint32_t ram_size,
               const std::vector<std::string>& variables, bool follows);

    // Forgets what the run before did: at each reset.
    void reset();
    // An access of the CPU.  The name of the variable a read found unwritten
    // (once for each of its bytes), or nullptr.
    const std::string* access(std::uint32_t address, unsigned size, bool write);
    MemoryReport report() const;

    // False when the initial SP is not in RAM, and there is no stack to measure.
    bool stack_known() const { return stack_top_ != 0; }
    // Fills the stack with a pattern; depth() is then how far down it was used.
    void paint(Core& core);
    std::uint32_t depth(const Core& core) const;
    // From the lowest store the CPU made into the stack.
    std::uint32_t depth_from_writes() const { return stack_top_ - st_.lowest_sp_write; }

    // What a checkpoint copies whole.
    struct State {
        std::vector<std::uint8_t> written;  // one flag per RAM byte
        std::vector<std::uint32_t> read_before_write;
        std::uint32_t lowest_sp_write = 0;
        bool painted = false;
    };
    const State& state() const { return st_; }
    void restore(const State& s) { st_ = s; }

  private:
    struct Variable {
        std::string name;
        std::uint32_t address, size;
    };
    std::uint32_t ram_base_, ram_size_;
    std::vector<Variable> variables_;
    std::uint32_t stack_base_ = 0, stack_top_ = 0;
    State st_;
};

}  // namespace sim
