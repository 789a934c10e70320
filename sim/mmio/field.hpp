// A field of a register, declared once beside the register table: its name as
// the manual spells it, its place, and what a read and a write do to it.  The
// models take their bits from these, the trace names the fields of a value, and
// the framework reports a write to a read-only field by its name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

enum class FieldMode : std::uint8_t {
    ReadWrite,
    ReadOnly,         // a write leaves it as it is
    ReadClears,       // read-only, and a read clears it (SysTick's COUNTFLAG)
    WriteOnly,        // reads as 0; a write acts (a command, a data word)
    WriteOneToClear,  // a 1 clears the bit, a 0 leaves it
    WriteOneToSet,    // a 1 sets the bit, a 0 leaves it
};

// Whether a write leaves a field of this mode as it is.
constexpr bool read_only(FieldMode m) { return m == FieldMode::ReadOnly || m == FieldMode::ReadClears; }

struct Field {
    const char* name;  // "DATABITS"
    std::uint8_t shift, width;
    FieldMode access = FieldMode::ReadWrite;
    // A field of the chip that the model has no behaviour for: the trace names
    // it like the others; the model says what it leaves out.
    bool modelled = true;

    constexpr std::uint32_t mask() const {
        return (width >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << width) - 1) << shift;
    }
    // The field's largest value: all its bits set, shifted down.
    constexpr std::uint32_t max() const { return mask() >> shift; }
    // The field's value in a register value, and a value put in its place.
    constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr std::uint32_t place(std::uint32_t v) const { return (v << shift) & mask(); }
    // `reg` with the field set to `value` (its bits beyond the width dropped).
    constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t value) const { return (reg & ~mask()) | place(value); }
    constexpr bool in(std::uint32_t reg) const { return (reg & mask()) != 0; }
    // A one-bit flag stands for its bit in a mask: IF & kIfTxbl.
    constexpr operator std::uint32_t() const { return mask(); }  // NOLINT(google-explicit-constructor)
};

// The bits of all of `fields`.
constexpr std::uint32_t fields_mask(std::span<const Field> fields) {
    std::uint32_t m = 0;
    for (const Field& f : fields) m |= f.mask();
    return m;
}

// The bits of the fields a write of any kind acts on (all but the read-only).
constexpr std::uint32_t writable_mask(std::span<const Field> fields) {
    std::uint32_t m = 0;
    for (const Field& f : fields)
        if (!read_only(f.access)) m |= f.mask();
    return m;
}

// The bits of the fields the model acts on.
constexpr std::uint32_t modelled_mask(std::span<const Field> fields) {
    std::uint32_t m = 0;
    for (const Field& f : fields)
        if (f.modelled) m |= f.mask();
    return m;
}

// What a register holding `old` holds after a write of `written`, field by
// field by its access: read-write and write-only fields take the written
// bits, read-only ones keep theirs, write-one-to-clear and -set act on the
// ones.  Bits outside every field keep their old value.
constexpr std::uint32_t apply_write(std::span<const Field> fields, std::uint32_t old, std::uint32_t written) {
    std::uint32_t v = old;
    for (const Field& f : fields) {
        const std::uint32_t m = f.mask();
        switch (f.access) {
            case FieldMode::ReadWrite:
            case FieldMode::WriteOnly: v = (v & ~m) | (written & m); break;
            case FieldMode::ReadOnly:
            case FieldMode::ReadClears: break;
            case FieldMode::WriteOneToClear: v &= ~(written & m); break;
            case FieldMode::WriteOneToSet: v |= written & m; break;
        }
    }
    return v;
}

// What a read of a register holding `value` gives: write-only fields read as 0.
constexpr std::uint32_t apply_read(std::span<const Field> fields, std::uint32_t value) {
    for (const Field& f : fields)
        if (f.access == FieldMode::WriteOnly) value &= ~f.mask();
    return value;
}

// "DATABITS=5 PARITY=0 STOPBITS=1", "OVS=0 TXBIL", "TXC RXOF": every field
// of more than one bit with its value (past 8 bits in hex, "DIV=0x948"), the
// one-bit ones by name when set; for the trace.
std::string decode_fields(std::span<const Field> fields, std::uint32_t value);

// The one field of `fields` that holds `bit`, or nullptr.
const Field* field_at(std::span<const Field> fields, unsigned bit);

}  // namespace sim
