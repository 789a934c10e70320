// The chip's peripheral address space: every block of the EFR32MG12P at its
// base and real size, whether the simulator models it or not, and the
// dispatch of a CPU access to the block it lands in.
//
// Unicorn maps MMIO in 4 KB pages, and one page can hold several blocks (the
// four USARTs are 1 KB apart), so the board maps the pages this bus names
// and hands every access to it; the bus finds the block.  A block without a
// model keeps what is written to it, as registers of a block the firmware
// does not use would, and each address it is used at is reported once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/peripheral.hpp"

namespace sim {

struct Block {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    bool contains(std::uint32_t address) const { return address - base < size; }
};

// The blocks of the chip, by base address.
std::span<const Block> chip_blocks();
// The block that holds `address`, or nullptr in reserved address space.
const Block* chip_block_at(std::uint32_t address);
// The block of that name; std::out_of_range for a name the chip lacks.
const Block& chip_block(std::string_view name);

inline constexpr std::uint32_t kMmioPage = 0x1000;

class Bus {
  public:
    explicit Bus(Diagnostics& diagnostics) : diag_(diagnostics) {}

    // A model takes over its block; std::logic_error for a second model of
    // the same block.
    void attach(Peripheral& model);

    // Where an address lands: a model, a block without one, or neither.
    struct Target {
        Peripheral* model = nullptr;
        const Block* block = nullptr;
        std::uint32_t offset = 0;  // within the block
    };
    Target resolve(std::uint32_t address) const;

    // The 4 KB pages that hold at least one block, in address order.
    std::vector<std::uint32_t> pages() const;

    std::uint32_t read(std::uint32_t address, unsigned size, Cycles now);
    void write(std::uint32_t address, unsigned size, std::uint32_t value, Cycles now);

    // "IF", "+0x010" for an offset the block's model does not know or a block
    // without a model, "" in reserved space.
    std::string register_name(const Target& t) const;
    bool known(const Target& t) const;

    // What blocks without a model hold goes back to 0, and their accesses are
    // reported afresh.  The models reset themselves.
    void reset();

  private:
    void report_once(std::uint32_t address, Cycles now, const std::string& block, const std::string& message);

    Diagnostics& diag_;
    std::vector<Peripheral*> models_;
    mutable Target last_;  // the last block resolved: the firmware polls one register at a time
    std::map<std::uint32_t, std::uint8_t> unmodelled_;  // byte by byte
    std::set<std::uint32_t> reported_;
};

}  // namespace sim
