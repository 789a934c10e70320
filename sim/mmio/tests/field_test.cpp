// Register fields: where a field's bits are, what each access mode does to a
// write, how the trace names a value, and what the framework says of a write
// to a read-only register or field.
#include <gtest/gtest.h>

#include <array>

#include "sim/base/tests/recorder.hpp"
#include "sim/mmio/field.hpp"
#include "sim/mmio/peripheral.hpp"

namespace sim::test {
namespace {

// A register of four fields, one of each kind a write treats differently.
constexpr std::array kFields{
    Field{"MODE", 0, 4},                                // read-write
    Field{"BUSY", 4, 1, FieldMode::ReadOnly},
    Field{"DONE", 5, 1, FieldMode::WriteOneToClear},
    Field{"FLAG", 6, 1, FieldMode::WriteOneToSet},
    Field{"GO", 7, 1, FieldMode::WriteOnly},
    Field{"DIV", 12, 20},                               // up to bit 31
};

struct PlaceCase {
    Field field;
    std::uint32_t mask;
    std::uint32_t reg, value;  // a register value and the field's value in it
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.field.name; }

class Place : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Place, AFieldIsItsBits) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(c.field.mask(), c.mask);
    EXPECT_EQ(static_cast<std::uint32_t>(c.field), c.mask) << "a field used as a number is its mask";
    EXPECT_EQ(c.field.get(c.reg), c.value);
    EXPECT_EQ(c.field.place(c.value), c.reg & c.mask);
    EXPECT_EQ(c.field.in(c.reg), c.value != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Place,
    ::testing::Values(PlaceCase{Field{"LOW", 0, 4}, 0x0000000F, 0xFFFFFFF5, 5},
                      PlaceCase{Field{"PARITY", 8, 2}, 0x00000300, 0x00000200, 2},
                      PlaceCase{Field{"STOPBITS", 12, 2}, 0x00003000, 0x00001005, 1},
                      PlaceCase{Field{"DIV", 3, 20}, 0x007FFFF8, 0x00000948, 0x129},
                      PlaceCase{Field{"TOP", 31, 1}, 0x80000000, 0x80000000, 1},
                      PlaceCase{Field{"ALL", 0, 32}, 0xFFFFFFFF, 0xDEADBEEF, 0xDEADBEEF},
                      PlaceCase{Field{"TIMEOUT", 24, 3}, 0x07000000, 0x07009000, 7}),
    [](const auto& info) { return std::string(info.param.field.name); });

struct WriteCase {
    const char* what;
    std::uint32_t old, written, after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, EachFieldTakesTheWriteByItsMode) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(apply_write(kFields, c.old, c.written), c.after) << std::hex << c.old << " <- " << c.written;
}

// Bits 8..11 belong to no field: they keep what they had.
INSTANTIATE_TEST_SUITE_P(
    Cases, Write,
    ::testing::Values(WriteCase{"read_write_takes_the_value", 0x00000003, 0x0000000C, 0x0000000C},
                      WriteCase{"read_only_keeps_its_bit", 0x00000010, 0x00000000, 0x00000010},
                      WriteCase{"read_only_is_not_set_by_a_write", 0x00000000, 0x00000010, 0x00000000},
                      WriteCase{"one_clears", 0x00000020, 0x00000020, 0x00000000},
                      WriteCase{"zero_leaves_a_clearable_bit", 0x00000020, 0x00000000, 0x00000020},
                      WriteCase{"one_sets", 0x00000000, 0x00000040, 0x00000040},
                      WriteCase{"zero_leaves_a_settable_bit", 0x00000040, 0x00000000, 0x00000040},
                      WriteCase{"write_only_takes_the_value", 0x00000000, 0x00000080, 0x00000080},
                      WriteCase{"wide_field_up_to_bit_31", 0x00000000, 0xFFFFF000, 0xFFFFF000},
                      WriteCase{"bits_of_no_field_keep_theirs", 0x00000A00, 0x00000500, 0x00000A00},
                      WriteCase{"all_at_once", 0x00000A35, 0x000011E6, 0x00001AD6}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Read, WriteOnlyFieldsReadAsZero) {
    EXPECT_EQ(apply_read(kFields, 0xFFFFFFFF), 0xFFFFFF7Fu);
    EXPECT_EQ(writable_mask(kFields), 0xFFFFF0EFu);
    EXPECT_EQ(fields_mask(kFields), 0xFFFFF0FFu);
}

struct DecodeCase {
    std::uint32_t value;
    const char* text;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, TheTraceNamesTheFields) {
    EXPECT_EQ(decode_fields(kFields, GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode,
                         ::testing::Values(DecodeCase{0x00000000, "MODE=0 DIV=0x0"},
                                           DecodeCase{0x00012095, "MODE=5 BUSY GO DIV=0x12"},
                                           DecodeCase{0x00000060, "MODE=0 DONE FLAG DIV=0x0"}));

TEST(FieldAt, FindsTheFieldOfABit) {
    EXPECT_STREQ(field_at(kFields, 2)->name, "MODE");
    EXPECT_STREQ(field_at(kFields, 31)->name, "DIV");
    EXPECT_EQ(field_at(kFields, 9), nullptr);
    EXPECT_EQ(field_at(kFields, 40), nullptr);
}

// A block of two registers: a status register that is read-only by its
// fields, and a control register with one read-only field among others.
class Block final : public Peripheral {
  public:
    explicit Block(Diagnostics& d) : Peripheral("BLOCK", 0x1000, 0x100, d) { reset(); }
    std::span<const RegisterInfo> registers() const override { return kRegisters; }
    int writes = 0;

  protected:
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override {
        ++writes;
        Peripheral::on_write(reg, value, now);
    }

  private:
    static constexpr std::array kStatus{Field{"READY", 0, 1, FieldMode::ReadOnly},
                                        Field{"COUNT", 4, 3, FieldMode::ReadOnly}};
    static constexpr std::array kRegisters{
        RegisterInfo{"STATUS", 0x00, kWord, 0x1, true, kStatus},
        RegisterInfo{"CTRL", 0x04, kWord | kByte, 0x10, true, kFields},
        RegisterInfo{"DATA", 0x08, kWord, 0},
    };
};

TEST(ReadOnly, ARegisterOfReadOnlyFieldsTakesNoWriteAndSaysSoEachTime) {
    Recorder diag;
    Block b(diag);
    b.write(0x00, 4, 0x70, 10);
    b.write(0x00, 4, 0x70, 20);
    EXPECT_EQ(b.writes, 0);
    EXPECT_EQ(b.read(0x00, 4, 30), 0x1u);
    EXPECT_EQ(diag.count("STATUS is read-only: write of 0x70 ignored"), 2u) << diag.dump();
}

TEST(ReadOnly, AReadOnlyFieldKeepsItsValueAndIsNamedOnce) {
    Recorder diag;
    Block b(diag);
    b.write(0x04, 4, 0x03, 10);  // BUSY from 1 to 0
    b.write(0x04, 4, 0x05, 20);  // again
    EXPECT_EQ(b.writes, 2) << "the rest of the write goes through";
    EXPECT_EQ(b.read(0x04, 4, 30), 0x15u);
    EXPECT_EQ(diag.count("CTRL BUSY is read-only: the write's BUSY=0 is ignored, it stays 1"), 1u) << diag.dump();
    EXPECT_EQ(diag.messages.size(), 1u) << diag.dump();
}

TEST(ReadOnly, AWriteThatLeavesTheReadOnlyFieldAsItIsSaysNothing) {
    Recorder diag;
    Block b(diag);
    b.write(0x04, 4, b.read(0x04, 4, 0) | 0x3, 10);  // a read-modify-write
    b.write(0x04, 1, 0x12, 20);                       // a byte write that keeps BUSY
    b.write(0x08, 4, 0xFFFFFFFF, 30);                 // a register without fields
    EXPECT_TRUE(diag.messages.empty()) << diag.dump();
    EXPECT_EQ(b.read(0x04, 4, 40), 0x12u);
}

TEST(ReadOnly, TheReportIsOnceAgainAfterAReset) {
    Recorder diag;
    Block b(diag);
    b.write(0x04, 4, 0x0, 10);
    const auto saved = b.save_registers();
    b.reset();
    b.write(0x04, 4, 0x0, 20);
    EXPECT_EQ(diag.count("BUSY is read-only"), 2u) << diag.dump();
    b.restore_registers(saved);
    b.write(0x04, 4, 0x0, 30);
    EXPECT_EQ(diag.count("BUSY is read-only"), 2u) << "restored: already told\n" << diag.dump();
}

TEST(Describe, ARegistersFieldsByOffset) {
    Recorder diag;
    Block b(diag);
    EXPECT_EQ(b.describe_fields(0x04, 0x25), "MODE=5 DONE DIV=0x0");
    EXPECT_EQ(b.describe_fields(0x00, 0x31), "READY COUNT=3");
    EXPECT_EQ(b.describe_fields(0x08, 0x31), "") << "no fields";
    EXPECT_EQ(b.describe_fields(0x05, 0x31), "") << "inside a register";
    EXPECT_EQ(b.describe_fields(0x40, 0x31), "") << "no register";
}

}  // namespace
}  // namespace sim::test
