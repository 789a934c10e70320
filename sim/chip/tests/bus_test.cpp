// The chip's address space: which block an address falls in, what the
// board maps, and what happens at a block with no model or in reserved
// space.  Addresses are written out from the reference manual's memory map.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim/base/tests/recorder.hpp"
#include "sim/chip/blocks.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/chip/tests/usart_wiring.hpp"
#include "sim/chip/usart.hpp"
#include "sim/mmio/bus.hpp"

namespace sim::test {
namespace {

struct Chip {
    Recorder diag;
    Emu emu{diag};
    Cmu cmu{diag};
    Gpio gpio{diag, cmu};
    UsartWiring wire;
    Usart usart{diag, cmu, gpio, wire.pa0, wire.pa1, wire.terminal};
    Bus bus{diag, chip_map()};
    Chip() {
        for (Peripheral* p : std::initializer_list<Peripheral*>{&emu, &cmu, &gpio, &usart}) bus.attach(*p);
        bus.write(0x400E40C0, 4, 0x10, 0);  // CMU HFPERCLKEN0: USART0's clock
        diag.clear();
    }
};

struct WhereCase {
    std::uint32_t address;
    const char* block;  // nullptr: reserved
    std::uint32_t offset;
};

void PrintTo(const WhereCase& c, std::ostream* os) { *os << hex(c.address, 8); }

class Where : public ::testing::TestWithParam<WhereCase> {};

TEST_P(Where, AnAddressFallsInItsBlock) {
    const WhereCase& c = GetParam();
    const Block* b = chip_block_at(c.address);
    if (c.block == nullptr) {
        EXPECT_EQ(b, nullptr) << b->name;
        return;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, c.block);
    EXPECT_EQ(c.address - b->base, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Map, Where,
    ::testing::Values(WhereCase{0x40010000, "USART0", 0}, WhereCase{0x400103FF, "USART0", 0x3FF},
                      WhereCase{0x40010400, "USART1", 0}, WhereCase{0x40010834, "USART2", 0x34},
                      WhereCase{0x40010C40, "USART3", 0x40}, WhereCase{0x4000AFFF, "GPIO", 0xFFF},
                      WhereCase{0x400E3054, "EMU", 0x54}, WhereCase{0x400E3400, nullptr, 0},
                      WhereCase{0x400E4090, "CMU", 0x90}, WhereCase{0x400E07FF, "MSC", 0x7FF},
                      WhereCase{0x40011000, nullptr, 0}, WhereCase{0x3FFFFFFF, nullptr, 0},
                      WhereCase{0xE000E018, "SysTick", 0x8}, WhereCase{0xE000ED88, "SCB", 0x88},
                      WhereCase{0xE000E000, nullptr, 0}, WhereCase{0xE000E008, "SCnSCB", 0x4},
                      WhereCase{0xE000ED94, "MPU", 0x4}, WhereCase{0xE000EDFC, "Debug", 0xC},
                      WhereCase{0xE000EE00, nullptr, 0}, WhereCase{0xE000EF00, "STIR", 0},
                      WhereCase{0xE000EF34, "FPU", 0}),
    [](const ::testing::TestParamInfo<WhereCase>& i) { return "at_" + hex(i.param.address, 8).substr(2); });

TEST(Map, ThePagesToMapHoldEveryBlockOnce) {
    Recorder diag;
    const Bus bus(diag, chip_map());
    const std::vector<std::uint32_t> pages = bus.pages();
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    EXPECT_EQ(std::adjacent_find(pages.begin(), pages.end()), pages.end());
    // One page holds the four USARTs.
    EXPECT_EQ(std::count(pages.begin(), pages.end(), 0x40010000u), 1);
    EXPECT_EQ(std::count(pages.begin(), pages.end(), 0x40011000u), 0);
    for (const Block& b : chip_blocks()) {
        for (std::uint32_t a = b.base; a < b.base + b.size; a += 0x400)
            EXPECT_NE(std::find(pages.begin(), pages.end(), a & ~0xFFFu), pages.end()) << b.name;
    }
    // The system control space is no 4 KB page of its own: SysTick, NVIC and
    // SCB share one.
    EXPECT_EQ(std::count(pages.begin(), pages.end(), 0xE000E000u), 1);
}

TEST(Map, ModelsSitAtTheirBlocksAtTheirRealSizes) {
    Chip c;
    EXPECT_EQ(c.usart.size(), 0x400u);
    EXPECT_EQ(c.emu.size(), 0x400u);
    EXPECT_EQ(c.cmu.size(), 0x400u);
    EXPECT_EQ(c.gpio.size(), 0x1000u);
    EXPECT_EQ(c.bus.resolve(0x40010040).model, &c.usart);
    EXPECT_EQ(c.bus.resolve(0x40010040).offset, 0x40u);
    EXPECT_EQ(c.bus.resolve(0x40010440).model, nullptr) << "USART1 is not USART0";
    EXPECT_THROW(c.bus.attach(c.usart), std::logic_error);
}

// The core's models bring their own sizes (sim/cpu/ does not see the chip's
// map): the bus holds them to the map.
TEST(Map, AModelThatDisagreesWithTheMapIsRefused) {
    struct Bare final : Peripheral {
        using Peripheral::Peripheral;
        std::span<const RegisterInfo> registers() const override { return {}; }
    };
    Recorder diag;
    Bus bus{diag, chip_map()};
    Bare nvic{"NVIC", 0xE000E100, 0xC00, diag}, short_nvic{"NVIC", 0xE000E100, 0x400, diag};
    Bare misnamed{"SCB", 0xE000E100, 0xC00, diag}, nowhere{"NVIC", 0xE000E000, 0xC00, diag};
    EXPECT_NO_THROW(bus.attach(nvic));
    for (Bare* wrong : {&short_nvic, &misnamed, &nowhere}) {
        Bus other{diag, chip_map()};
        EXPECT_THROW(other.attach(*wrong), std::logic_error) << wrong->name() << " " << hex(wrong->size());
    }
}

// USART1's TXDATA is 1 KB above USART0's: a write there must not send.
TEST(Unmodelled, AnotherUsartKeepsItsOwnRegistersAndSaysSo) {
    Chip c;
    c.bus.write(0x40010434, 4, 0x41, 100);
    c.bus.write(0x40010434, 4, 0x42, 200);
    EXPECT_EQ(c.usart.tx_held(), 0u);
    EXPECT_EQ(c.bus.read(0x40010434, 4, 300), 0x42u);
    EXPECT_EQ(c.bus.read(0x40010034, 4, 300), 0u) << "USART0's TXDATA reads 0";
    ASSERT_EQ(c.diag.messages.size(), 1u) << c.diag.dump();  // once for the address
    EXPECT_EQ(c.diag.messages[0].block, "USART1");
    EXPECT_EQ(c.diag.messages[0].text,
              "USART1 is not modelled: write of 0x41 at +0x034 (TXDATA) is kept but does nothing");
    EXPECT_EQ(c.bus.register_name(c.bus.resolve(0x40010434)), "TXDATA");
    EXPECT_FALSE(c.bus.known(c.bus.resolve(0x40010434)));
    (void)c.bus.read(0x40010440, 4, 400);
    EXPECT_EQ(c.diag.count("USART1 is not modelled: read at +0x040 (IF)"), 1u) << c.diag.dump();
}

// A block without a model still has the manual's register names; where the
// manual has no register, the offset alone.
TEST(Unmodelled, RegistersAreNamedAsTheManualNamesThem) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x40018000, "TIMER0 +0x000 (CTRL)"},      {0x40018464, "TIMER1 +0x064 (CC0_CCV)"},
        {0x4001A09C, "WTIMER0 +0x09C (CC3_CCVB)"}, {0x4001A0B8, "WTIMER0 +0x0B8 (DTLOCK)"},
        {0x4000C414, "I2C1 +0x014 (SADDR)"},       {0x40046050, "LETIMER0 +0x050 (PRSSEL)"},
        {0x40010C7C, "USART3 +0x07C (ROUTELOC1)"}, {0xE000ED94, "MPU +0x004 (CTRL)"},
        {0xE000E008, "SCnSCB +0x004 (ACTLR)"},     {0xE000EF00, "STIR +0x000 (STIR)"},
        {0xE000007C, "ITM +0x07C (STIM31)"},       {0xE0000E80, "ITM +0xE80 (TCR)"},
        {0xE0002024, "FPB +0x024 (FP_COMP7)"},     {0x400E0004, "MSC +0x004 (READCTRL)"},
        {0x400E0100, "MSC +0x100 (RAMCTRL)"},      {0x40052428, "WDOG1 +0x028 (IEN)"},
        {0x4004A028, "LEUART0 +0x028 (TXDATA)"},   {0x40042068, "RTCC +0x068 (CC2_TIME)"},
        {0x40042180, "RTCC +0x180 (RET31_REG)"},   {0x40042070, "RTCC +0x070"},
        {0x4004E86C, "PCNT2 +0x06C (OVSCFG)"},     {0x4004E02C, "PCNT0 +0x02C (ROUTELOC0)"},
        {0x40018028, "TIMER0 +0x028"},
        {0x40022000, "SMU +0x000"},
    };
    for (const auto& [address, says] : cases) {
        Chip c;
        (void)c.bus.read(address, 4, 0);
        const std::string block = says;
        const std::string name = block.substr(0, block.find(' '));
        EXPECT_EQ(c.diag.count(name + " is not modelled: read at " + block.substr(block.find(' ') + 1) +
                               " gives what was last written there (0x0)"),
                  1u)
            << c.diag.dump();
    }
}

// ---- bit-band aliases ------------------------------------------------------------------

struct Ram final : Memory {
    std::map<std::uint32_t, std::uint8_t> bytes;
    bool read_ram(std::uint32_t a, std::uint8_t* out, std::size_t n) override {
        if (a < 0x20000000 || a + n > 0x20040000) return false;
        for (std::size_t i = 0; i < n; ++i) out[i] = bytes[a + static_cast<std::uint32_t>(i)];
        return true;
    }
    bool write_ram(std::uint32_t a, const std::uint8_t* data, std::size_t n) override {
        if (a < 0x20000000 || a + n > 0x20040000) return false;
        for (std::size_t i = 0; i < n; ++i) bytes[a + static_cast<std::uint32_t>(i)] = data[i];
        return true;
    }
};

struct AliasCase {
    std::uint32_t alias;
    unsigned size;
    bool sram;
    std::uint32_t target;
    unsigned bit;
};

class Alias : public ::testing::TestWithParam<AliasCase> {};

// bit_word_addr = bit_band_base + byte_offset x 32 + bit_number x 4 (DUI 0553, 2.2.5).
TEST_P(Alias, NamesTheByteAndBit) {
    const AliasCase& c = GetParam();
    const auto b = bit_band(c.alias, c.size);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->sram, c.sram);
    EXPECT_EQ(b->target, c.target);
    EXPECT_EQ(b->bit, c.bit);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Alias,
    ::testing::Values(AliasCase{0x22000000, 4, true, 0x20000000, 0},
                      AliasCase{0x2200001C, 4, true, 0x20000000, 7},   // byte 0, bit 7
                      AliasCase{0x22000020, 4, true, 0x20000000, 8},   // byte 1, bit 0: bit 8 of the word
                      AliasCase{0x23FFFFFC, 4, true, 0x200FFFFC, 31},  // the last bit of the region
                      AliasCase{0x42200064, 4, false, 0x40010000, 25}, // USART0 + 3, bit 1
                      AliasCase{0x42200064, 1, false, 0x40010003, 1},  // the same bit by a byte access
                      AliasCase{0x42200064, 2, false, 0x40010002, 9}),
    [](const ::testing::TestParamInfo<AliasCase>& i) {
        return hex(i.param.alias, 8).substr(2) + "_" + std::to_string(i.param.size);
    });

TEST(BitBand, OutsideTheAliasesIsNoBitBand) {
    EXPECT_FALSE(bit_band(0x21FFFFFC, 4).has_value());
    EXPECT_FALSE(bit_band(0x24000000, 4).has_value());
    EXPECT_FALSE(bit_band(0x44000000, 4).has_value());
}

TEST(BitBand, SramBitsAreReadAndWrittenInPlace) {
    Chip c;
    Ram ram;
    c.bus.set_memory(ram);
    ram.bytes[0x20001001] = 0x80;
    EXPECT_EQ(c.bus.read(0x22000000 + 32 * 0x1001 + 4 * 7, 4, 0), 1u);
    EXPECT_EQ(c.bus.read(0x22000000 + 32 * 0x1001 + 4 * 6, 4, 0), 0u);
    c.bus.write(0x22000000 + 32 * 0x1002 + 4 * 3, 4, 0xFFFFFFFF, 0);  // bit 0 of the value decides
    c.bus.write(0x22000000 + 32 * 0x1001 + 4 * 7, 4, 0xFFFFFFFE, 0);
    EXPECT_EQ(ram.bytes[0x20001002], 0x08);
    EXPECT_EQ(ram.bytes[0x20001001], 0x00);
    EXPECT_EQ(ram.bytes[0x20001000], 0x00) << "the rest of the word as it was";
    EXPECT_TRUE(c.diag.messages.empty()) << c.diag.dump();
    (void)c.bus.read(0x22000000 + 32 * 0x40000, 4, 0);  // past the 256 KB of RAM
    EXPECT_TRUE(c.diag.has("where there is no RAM")) << c.diag.dump();
}

// A bit-band write to IEN is a read and a write of the whole register, as the
// model sees them; a set flag in IF reads as 1 through the alias.
TEST(BitBand, APeripheralBitIsAReadModifyWriteOfItsRegister) {
    Chip c;
    constexpr std::uint32_t kIen = 0x40010000 + 0x4C, kIfs = 0x40010000 + 0x44, kIf = 0x40010000 + 0x40;
    c.bus.write(kIen, 4, 0x4, 0);                              // RXDATAV
    c.bus.write(0x42000000 + 32 * (kIen - 0x40000000) + 4 * 1, 4, 1, 0);  // TXBL too
    EXPECT_EQ(c.bus.read(kIen, 4, 0), 0x6u);
    c.bus.write(0x42000000 + 32 * (kIen - 0x40000000) + 4 * 2, 4, 0, 0);
    EXPECT_EQ(c.bus.read(kIen, 4, 0), 0x2u);
    c.bus.write(0x42000000 + 32 * (kIfs - 0x40000000) + 4 * 9, 4, 1, 0);  // IFS.FERR
    EXPECT_EQ(c.bus.read(0x42000000 + 32 * (kIf - 0x40000000) + 4 * 9, 4, 0), 1u);
    EXPECT_EQ(c.bus.register_name(c.bus.resolve(0x42000000 + 32 * (kIf - 0x40000000) + 4 * 9)), "IF[9]");
    EXPECT_TRUE(c.diag.messages.empty()) << c.diag.dump();
}

// A byte or halfword read of the alias reaches the register as a read of
// that width (README, Cortex-M4 TRM 3.7): a width the register does not take
// is reported as for a direct access.  IEN takes words only, STATUS bytes
// and words.
TEST(BitBand, APeripheralBitIsReadAtTheAccessesWidth) {
    struct Case {
        const char* reg;
        std::uint32_t offset;
        unsigned bit, size;
        const char* report;  // the width report, or nullptr for none
    };
    const Case cases[] = {
        {"IEN", 0x4C, 10, 1, "byte read of IEN"},     {"IEN", 0x4C, 10, 2, "halfword read of IEN"},
        {"IEN", 0x4C, 10, 4, nullptr},                {"STATUS", 0x10, 6, 1, nullptr},
        {"STATUS", 0x10, 6, 2, "halfword read of STATUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reg) + " by " + std::to_string(c.size));
        Chip chip;
        chip.bus.write(0x40010000 + 0x4C, 4, 1u << 10, 0);  // IEN.RXOF
        chip.diag.clear();
        const std::uint32_t alias = 0x42000000 + 32 * (0x00010000 + c.offset) + 4 * c.bit;
        EXPECT_EQ(chip.bus.read(alias, c.size, 0), 1u) << "IEN.RXOF, STATUS.TXBL";
        if (c.report != nullptr) {
            EXPECT_TRUE(chip.diag.has(c.report)) << chip.diag.dump();
        } else {
            EXPECT_TRUE(chip.diag.messages.empty()) << chip.diag.dump();
        }
    }
}

TEST(BitBand, TheAliasesToMapFollowTheRam) {
    Recorder diag;
    const Bus bus(diag, chip_map());
    const auto aliases = bus.bit_band_aliases(0x40000);
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_EQ(aliases[0], (std::pair<std::uint32_t, std::uint32_t>{0x22000000, 0x800000}));
    EXPECT_EQ(aliases[1], (std::pair<std::uint32_t, std::uint32_t>{0x42000000, 0x2000000}));
}

TEST(Unmodelled, ReservedSpaceReadsZeroAndIgnoresWrites) {
    Chip c;
    c.bus.write(0x400E3400, 4, 0x1234, 0);
    EXPECT_EQ(c.bus.read(0x400E3400, 4, 0), 0u);
    EXPECT_EQ(c.diag.count("where the chip has no block"), 1u) << "once for the address\n" << c.diag.dump();
    c.bus.reset();
    (void)c.bus.read(0x400E3400, 4, 0);
    EXPECT_EQ(c.diag.count("where the chip has no block"), 2u) << "reported afresh after a reset";
}

}  // namespace
}  // namespace sim::test
