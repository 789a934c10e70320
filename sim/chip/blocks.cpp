#include "sim/chip/blocks.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "sim/chip/register_names.hpp"

namespace sim {

namespace {

// From the peripheral memory map of the EFR32xG12 reference manual.  Most
// blocks take 1 KB; GPIO takes 4 KB and MSC 2 KB.  The radio's blocks and
// the bit-set and bit-clear aliases of the peripheral space are not listed:
// an access there stays a bus fault.  The bit-band aliases are the core's
// (see bus.hpp).
constexpr std::array kBlocks{
    Block{"ACMP0", 0x40000000, 0x400},     Block{"ACMP1", 0x40000400, 0x400},
    Block{"ADC0", 0x40002000, 0x400},      Block{"IDAC0", 0x40006000, 0x400},
    Block{"VDAC0", 0x40008000, 0x400},     Block{"GPIO", 0x4000A000, 0x1000},
    Block{"I2C0", 0x4000C000, 0x400},      Block{"I2C1", 0x4000C400, 0x400},
    Block{"USART0", 0x40010000, 0x400},    Block{"USART1", 0x40010400, 0x400},
    Block{"USART2", 0x40010800, 0x400},    Block{"USART3", 0x40010C00, 0x400},
    Block{"TIMER0", 0x40018000, 0x400},    Block{"TIMER1", 0x40018400, 0x400},
    Block{"WTIMER0", 0x4001A000, 0x400},   Block{"WTIMER1", 0x4001A400, 0x400},
    Block{"GPCRC", 0x4001C000, 0x400},     Block{"TRNG0", 0x4001D000, 0x400},
    Block{"CRYOTIMER", 0x4001E000, 0x400}, Block{"CSEN", 0x4001F000, 0x400},
    Block{"SMU", 0x40022000, 0x400},       Block{"RTCC", 0x40042000, 0x400},
    Block{"LETIMER0", 0x40046000, 0x400},  Block{"LEUART0", 0x4004A000, 0x400},
    Block{"PCNT0", 0x4004E000, 0x400},     Block{"PCNT1", 0x4004E400, 0x400},
    Block{"PCNT2", 0x4004E800, 0x400},     Block{"WDOG0", 0x40052000, 0x400},
    Block{"WDOG1", 0x40052400, 0x400},     Block{"LESENSE", 0x40055000, 0x400},
    Block{"MSC", 0x400E0000, 0x800},       Block{"FPUEH", 0x400E1000, 0x400},
    Block{"LDMA", 0x400E2000, 0x400},      Block{"EMU", 0x400E3000, 0x400},
    Block{"CMU", 0x400E4000, 0x400},       Block{"RMU", 0x400E5000, 0x400},
    Block{"PRS", 0x400E6000, 0x400},       Block{"CRYPTO0", 0x400F0000, 0x400},
    // The core's private peripheral bus: the ITM, the DWT and the FPB
    // (Armv7-M ARM, table B3-1, and C1.7 to C1.11), and the system control
    // space (B3.2 to B3.5, C1.6 and table B3-3): ICTR and ACTLR (0xE000E000
    // itself is reserved), SysTick, the NVIC, the SCB, the MPU, the debug
    // registers, STIR and the FPU's FPCCR to MVFR1.  The DWT, SysTick, the
    // NVIC, the SCB, the debug registers and the FPU have models; the rest are
    // blocks without one.
    Block{"ITM", 0xE0000000, 0x1000},      Block{"DWT", 0xE0001000, 0x1000},
    Block{"FPB", 0xE0002000, 0x1000},
    Block{"SCnSCB", 0xE000E004, 0x8},      Block{"SysTick", 0xE000E010, 0x10},
    Block{"NVIC", 0xE000E100, 0xC00},      Block{"SCB", 0xE000ED00, 0x90},
    Block{"MPU", 0xE000ED90, 0x60},        Block{"Debug", 0xE000EDF0, 0x10},
    Block{"STIR", 0xE000EF00, 0x4},        Block{"FPU", 0xE000EF34, 0x14},
};

constexpr bool sorted_and_apart() {
    for (std::size_t i = 1; i < kBlocks.size(); ++i)
        if (kBlocks[i - 1].base + kBlocks[i - 1].size > kBlocks[i].base) return false;
    return true;
}
static_assert(sorted_and_apart(), "blocks in address order, none overlapping");

const Block& checked(std::string_view name, std::uint32_t base) {
    const Block& block = chip_block(name);
    if (block.base != base)
        throw std::logic_error(std::string(name) + " is at " + hex(block.base, 8) + ", not " + hex(base, 8));
    return block;
}

}  // namespace

std::span<const Block> chip_blocks() { return kBlocks; }

const Block* chip_block_at(std::uint32_t address) { return block_at(kBlocks, address); }

const Block& chip_block(std::string_view name) {
    for (const Block& b : kBlocks)
        if (name == b.name) return b;
    throw std::out_of_range("the EFR32MG12P has no block " + std::string(name));
}

BlockMap chip_map() { return {kBlocks, manual_register_name}; }

ChipPeripheral::ChipPeripheral(std::string_view name, std::uint32_t base, Diagnostics& diagnostics)
    : Peripheral(std::string(name), base, checked(name, base).size, diagnostics, manual_register_name) {}

}  // namespace sim
