// The EFR32MG12P's memory map: every block of the chip at its base and real
// size, whether the simulator models it or not, for the bus (chip_map()) and
// for the models of the chip's own blocks (ChipPeripheral).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/mmio/bus.hpp"
#include "sim/mmio/peripheral.hpp"

namespace sim {

// The blocks of the chip, by base address.
std::span<const Block> chip_blocks();
// The block that holds `address`, or nullptr in reserved address space.
const Block* chip_block_at(std::uint32_t address);
// The block of that name; std::out_of_range for a name the chip lacks.
const Block& chip_block(std::string_view name);
// The blocks and the reference manual's register names, for the board's bus.
BlockMap chip_map();

// A model of one of the chip's blocks: its size from the map, and the
// manual's names for the registers its table leaves out.
class ChipPeripheral : public Peripheral {
  public:
    // `name` and `base` must match a block of the map (std::logic_error
    // otherwise, std::out_of_range for a name the chip lacks).
    ChipPeripheral(std::string_view name, std::uint32_t base, Diagnostics& diagnostics);
};

}  // namespace sim
