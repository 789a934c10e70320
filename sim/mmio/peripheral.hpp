// What every memory-mapped register block of the simulated board has in
// common, whichever chip or core it belongs to: a block of registers at a
// base address, a register table, virtual time, and a way to say what a
// person got wrong.  The chip's block map and the names its manuals give
// registers come from the layer above (sim/chip/, sim/cpu/).
//
// The register maps of the models are written from the chip's documentation on
// their own, independently of the firmware's register header, so that a wrong
// address or bit on either side shows up as a failing test.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/diagnostics.hpp"
#include "sim/base/time.hpp"
#include "sim/mmio/field.hpp"

namespace sim {

// Access widths, as a bit mask of allowed sizes.
inline constexpr std::uint8_t kByte = 1, kHalf = 2, kWord = 4;

struct RegisterInfo {
    const char* name;       // as the reference manual spells it, e.g. "IF"
    std::uint32_t offset;   // within the block
    std::uint8_t widths;    // allowed access sizes (kByte | kWord, ...)
    std::uint32_t reset;    // value after reset
    // A register of the chip that the model only stores: using it is
    // reported once, since nothing it would do on the chip happens here.
    bool modelled = true;
    // Its fields, as the manual lists them (none: the register is one value).
    // A register whose fields are all read-only is a read-only register: a
    // write to it is reported and goes no further.  A write that would change
    // a read-only field of another register is reported once by the field's
    // name, and the field keeps its value.
    std::span<const Field> fields{};

    bool read_only() const {
        return !fields.empty() && writable_mask(fields) == 0;
    }
};

// What can make a polled register read differently in the future.
enum class Wake {
    Time,   // a pending event of the model will change it
    Input,  // only a byte from the terminal can change it
    Never,  // nothing will: the poll is stuck
};

struct Outlook {
    Wake wake;
    std::string reason;  // for Never: why, in words a person can act on
};

// The name a manual gives the register at `offset` of the block `block`, for
// offsets a model's table leaves out and blocks without a model; "" where the
// manual's tables hold none.
using ManualNames = std::string (*)(std::string_view block, std::uint32_t offset);

class Peripheral {
  public:
    // The block `name` at `base`, `size` bytes long; `manual` names the
    // offsets the register table leaves out (none if null).
    Peripheral(std::string name, std::uint32_t base, std::uint32_t size, Diagnostics& diagnostics,
               ManualNames manual = nullptr);
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    // Counts the writes and resets, so that another model can tell cheaply
    // whether anything here may have changed since it last looked.
    std::uint64_t changes() const { return rs_.changes; }

    // A CPU access at `offset` into the block, of 1, 2 or 4 bytes.  Known
    // registers go to the model; an access of a width the register does not
    // allow is reported (and then carried out on the bytes it covers).  Other
    // offsets read back what was last written there, 0 after reset, and the
    // first access at each is reported.
    std::uint32_t read(std::uint32_t offset, unsigned size, Cycles now);
    void write(std::uint32_t offset, unsigned size, std::uint32_t value, Cycles now);

    // The register that holds `offset`, or nullptr for an offset the model
    // does not know.
    const RegisterInfo* find(std::uint32_t offset) const;
    // "IF", or "+0x123" for an unknown offset.
    std::string register_name(std::uint32_t offset) const;
    // "DATABITS=5 PARITY=0 STOPBITS=1": the fields of the register at
    // `offset` in a whole-register `value`; "" for a register without
    // fields, an unknown offset or a byte inside a register.
    std::string describe_fields(std::uint32_t offset, std::uint32_t value) const;

    // Back to the state after a reset: register values and internal state.
    virtual void reset();
    // Brings the model's time-driven state up to `now` (monotonic).
    virtual void advance(Cycles now) { (void)now; }
    // The earliest time after the last advance() at which the model changes
    // state by itself, if any.
    virtual std::optional<Cycles> next_event() const { return std::nullopt; }
    // For a register that a loop polls: what could change its value.
    virtual Outlook outlook(std::uint32_t offset) const;

    virtual std::span<const RegisterInfo> registers() const = 0;

    // What every model keeps here, for a checkpoint of the board: the
    // register values, the bytes at unknown offsets, what has been reported
    // and the change count.  Each model adds its own state beside it in a
    // State of its own (save() and restore()).
    struct RegisterState {
        std::vector<std::uint32_t> values;               // known registers, in table order
        std::map<std::uint32_t, std::uint8_t> unknown;   // unknown offsets, byte by byte
        std::set<std::uint32_t> reported;                // offsets already reported as not modelled
        std::set<const Field*> reported_fields;          // read-only fields a write was told of
        bool warned_clock = false;
        std::uint64_t changes = 0;
    };
    RegisterState save_registers() const { return rs_; }
    // Then restored() recomputes what the model derives from its state.  A
    // model with a State of its own restores that first.
    void restore_registers(const RegisterState& s) {
        rs_ = s;
        restored();
    }
    // The block as a checkpoint of the board holds it, whatever its model
    // keeps: the board saves and restores every block the same way, so that
    // a new model needs no line of its own there.  By default the registers;
    // a model with a State of its own gives its save() (Saved) instead.
    virtual std::any checkpoint() const { return save_registers(); }
    virtual void restore_checkpoint(const std::any& saved) {
        restore_registers(std::any_cast<const RegisterState&>(saved));
    }

  protected:
    // After a checkpoint's restore: caches and whatever else the model
    // derives from its state are worked out afresh, not saved (QEMU's
    // post_load).
    virtual void restored() {}
    // Whole-register accesses to known registers, after the width check.
    // The default is a plain storage register.
    virtual std::uint32_t on_read(const RegisterInfo& reg, Cycles now);
    virtual void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now);
    // Whether the block's clock runs; when it does not, reads give 0 and writes
    // are dropped, and both are reported.
    virtual bool clocked() const { return true; }
    virtual std::string clock_hint() const { return {}; }
    // What the report of an access to an offset that no register of the
    // table covers says (the first access at each offset is reported, then
    // carried out as plain storage).  By default, that the model leaves out
    // the register there; a model that knows its block has nothing else
    // there says so instead.
    virtual std::string unknown_offset(std::uint32_t offset, bool write) const;
    // What a narrow write puts in the bytes of `reg` it does not cover, so
    // that they keep their value: by default what was stored.  A model that
    // keeps a register's value elsewhere answers from there, and one whose
    // register acts on the ones written (write-one-to-clear, set-pending)
    // answers 0.  Without side effects: it is not a read.
    virtual std::uint32_t kept_bytes(const RegisterInfo& reg, Cycles now) const {
        (void)now;
        return stored(reg);
    }

    std::uint32_t stored(const RegisterInfo& reg) const;
    void store(const RegisterInfo& reg, std::uint32_t value);
    // Nothing is said of the debugger's accesses (Diagnostics::debugger_access).
    void warn(Cycles when, const std::string& message) {
        if (!diag_.debugger_access()) diag_.warn(when, name_, message);
    }
    Diagnostics& diagnostics() { return diag_; }

  private:
    bool gate(const char* what, std::uint32_t offset, Cycles now);
    void report_unmodelled(std::uint32_t offset, const std::string& what, Cycles now);
    void report_unknown(std::uint32_t offset, bool write, Cycles now);
    bool check_read_only(const RegisterInfo& reg, std::uint32_t& whole, Cycles now);

    std::string manual_name(std::uint32_t offset) const { return manual_ != nullptr ? manual_(name_, offset) : ""; }

    std::string name_;
    std::uint32_t base_, size_;
    ManualNames manual_;
    Diagnostics& diag_;
    // Register lookups happen at every access and in every model's sums, so
    // each word of the block points straight at its register (-1: none).
    // Built at the first lookup, as registers() is the derived model's.
    void index_registers() const;
    mutable std::span<const RegisterInfo> regs_;
    mutable std::vector<int> word_index_;
    RegisterState rs_;
};

}  // namespace sim
