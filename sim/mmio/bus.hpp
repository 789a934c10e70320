// A peripheral address space: the blocks of a chip's memory map (the chip's
// own list, sim/chip/blocks.hpp, handed in), whether the simulator models
// them or not, and the dispatch of a CPU access to the block it lands in.
//
// Unicorn maps MMIO in 4 KB pages, and one page can hold several blocks (the
// EFR32's four USARTs are 1 KB apart), so the board maps the pages this bus
// names and hands every access to it; the bus finds the block.  A block without a
// model keeps what is written to it, as registers of a block the firmware
// does not use would, and each address it is used at is reported once.
//
// The bit-band aliases (Cortex-M4 TRM, DDI 0439, 3.7 "Bit-banding"; Generic
// User Guide, DUI 0553, 2.2.5): each word of 0x22000000 to 0x23FFFFFF stands
// for one bit of SRAM 0x20000000 to 0x200FFFFF, each word of 0x42000000 to
// 0x43FFFFFF for one bit of the peripherals 0x40000000 to 0x400FFFFF (bit n
// of the byte at offset b is the alias word at 32 b + 4 n).  An access to
// the alias is an access of the same width to the region: a read gives the
// bit in bit 0, a write of bit 0 is a read-modify-write of the target, which
// the target's model sees as a read and a write.  SRAM goes through Memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/mmio/peripheral.hpp"

namespace sim {

struct Block {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    bool contains(std::uint32_t address) const { return address - base < size; }
};

// The block of `blocks` (in address order, none overlapping) that holds
// `address`, or nullptr in reserved address space.
const Block* block_at(std::span<const Block> blocks, std::uint32_t address);

// A chip's memory map as the bus sees it: its blocks in address order, and
// the names its manual gives their registers.
struct BlockMap {
    std::span<const Block> blocks;
    ManualNames names = nullptr;
};

inline constexpr std::uint32_t kMmioPage = 0x1000;

// The two bit-band regions: the alias's base, and the 1 MB it stands for.
struct BitBandRegion {
    std::uint32_t alias, target;
};
inline constexpr BitBandRegion kSramBitBand{0x22000000, 0x20000000}, kPeripheralBitBand{0x42000000, 0x40000000};
inline constexpr std::uint32_t kBitBandTargetSize = 0x00100000, kBitBandAliasSize = 32 * kBitBandTargetSize;

// Where an access to a bit-band alias lands: the target's byte, halfword or
// word (the access's own width) and the bit in it.
struct BitBandAccess {
    bool sram;
    std::uint32_t target;  // aligned to the access's width
    unsigned bit;
};
std::optional<BitBandAccess> bit_band(std::uint32_t address, unsigned size);

// The SRAM a bit-band access reaches; false where there is none.
class Memory {
  public:
    virtual ~Memory() = default;
    virtual bool read_ram(std::uint32_t address, std::uint8_t* out, std::size_t length) = 0;
    virtual bool write_ram(std::uint32_t address, const std::uint8_t* data, std::size_t length) = 0;
};

class Bus {
  public:
    Bus(Diagnostics& diagnostics, BlockMap map) : diag_(diagnostics), map_(map) {}

    // A model takes over its block; std::logic_error for a second model of
    // the same block, or one whose name, base and size are not a block's of
    // the map.
    void attach(Peripheral& model);
    // The SRAM behind 0x22000000's alias.
    void set_memory(Memory& memory) { memory_ = &memory; }

    // Where an address lands: a model, a block without one, or neither; for
    // a peripheral bit-band alias, the register it stands for and the bit.
    struct Target {
        Peripheral* model = nullptr;
        const Block* block = nullptr;
        std::uint32_t offset = 0;  // within the block
        std::optional<unsigned> bit;
    };
    Target resolve(std::uint32_t address) const;

    // The 4 KB pages that hold at least one block, in address order.
    std::vector<std::uint32_t> pages() const;
    // The bit-band aliases to map, as (base, size): the peripherals' whole,
    // SRAM's for the `ram_size` bytes there are.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bit_band_aliases(std::uint32_t ram_size) const;

    std::uint32_t read(std::uint32_t address, unsigned size, Cycles now);
    void write(std::uint32_t address, unsigned size, std::uint32_t value, Cycles now);

    // "IF"; for an offset the block's model does not know or a block without
    // a model, the reference manual's name ("PF_MODEL") or else "+0x010";
    // "" in reserved space.
    std::string register_name(const Target& t) const;
    bool known(const Target& t) const;
    // The fields of a whole-word `value` at a modelled register that declares
    // them ("DATABITS=5 PARITY=0 STOPBITS=1"); "" otherwise.
    std::string describe_fields(const Target& t, unsigned size, std::uint32_t value) const {
        return t.model != nullptr && size == 4 && !t.bit ? t.model->describe_fields(t.offset, value) : "";
    }

    // What blocks without a model hold goes back to 0, and their accesses are
    // reported afresh.  The models reset themselves.
    void reset();

    // What blocks without a model hold and what has been reported, for a
    // checkpoint of the board; the block map itself is wiring.
    struct Saved {
        std::map<std::uint32_t, std::uint8_t> unmodelled;
        std::set<std::uint32_t> reported;
    };
    Saved save() const { return {unmodelled_, reported_}; }
    void restore(const Saved& s) {
        unmodelled_ = s.unmodelled;
        reported_ = s.reported;
    }

  private:
    std::string manual_name(const Target& t) const {
        return map_.names != nullptr ? map_.names(t.block->name, t.offset) : "";
    }
    std::string unmodelled_register(const Target& t) const;
    std::string unmodelled_offset(const Target& t) const;
    void report_once(std::uint32_t address, Cycles now, const std::string& block, const std::string& message);
    std::uint32_t read_target(std::uint32_t address, unsigned size, Cycles now);
    void write_target(std::uint32_t address, unsigned size, std::uint32_t value, Cycles now);
    std::optional<std::uint32_t> read_ram(std::uint32_t address, unsigned size);
    std::uint32_t read_bit(const BitBandAccess& b, unsigned size, Cycles now);
    void write_bit(const BitBandAccess& b, unsigned size, bool set, Cycles now);

    Diagnostics& diag_;
    BlockMap map_;
    Memory* memory_ = nullptr;
    std::vector<Peripheral*> models_;
    mutable Target last_;  // the last block resolved: the firmware polls one register at a time
    std::map<std::uint32_t, std::uint8_t> unmodelled_;  // byte by byte
    std::set<std::uint32_t> reported_;
};

}  // namespace sim
