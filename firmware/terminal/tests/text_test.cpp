// The conversion routines against a scripted byte stream.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../terminal.h"
#include "param_name.hpp"
#include "scripted_port.hpp"

namespace {

using namespace std::string_literals;

// ---- output ---------------------------------------------------------------

TEST(Output, NewLineIsCrLf) {
    port::Script("");
    NewLine();
    EXPECT_EQ(port::Sent(), "\r\n");
}

TEST(Output, WriteStringSendsUpToTheNulAndNothingElse) {
    port::Script("");
    WriteString("");
    EXPECT_EQ(port::Sent(), "");
    WriteString("ab\ncd\0ef");
    EXPECT_EQ(port::Sent(), "ab\ncd");  // no translation, stops at the NUL
    WriteString("\xFF\x80");
    EXPECT_EQ(port::Sent(), "ab\ncd\xFF\x80");
}

struct DecCase {
    std::uint32_t value;
    const char* text;
};

class WriteDecTest : public ::testing::TestWithParam<DecCase> {};
TEST_P(WriteDecTest, SendsDigitsOnly) {
    port::Script("");
    WriteDec(GetParam().value);
    EXPECT_EQ(port::Sent(), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Values, WriteDecTest,
                         ::testing::Values(DecCase{0, "0"}, DecCase{7, "7"}, DecCase{10, "10"},
                                           DecCase{1000000000, "1000000000"}, DecCase{2147483648u, "2147483648"},
                                           DecCase{4294967295u, "4294967295"}),
                         [](const auto& info) { return std::to_string(info.param.value); });

struct IntCase {
    std::int32_t value;
    const char* text;
};

class WriteIntTest : public ::testing::TestWithParam<IntCase> {};
TEST_P(WriteIntTest, SignThenDigits) {
    port::Script("");
    WriteInt(GetParam().value);
    EXPECT_EQ(port::Sent(), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Values, WriteIntTest,
                         ::testing::Values(IntCase{0, "0"}, IntCase{-1, "-1"}, IntCase{42, "42"},
                                           IntCase{INT32_MAX, "2147483647"}, IntCase{-2147483647, "-2147483647"},
                                           IntCase{INT32_MIN, "-2147483648"}),
                         [](const auto& info) { return param_name::from_bytes(std::to_string(info.param.value)); });

class WriteHexTest : public ::testing::TestWithParam<DecCase> {};
TEST_P(WriteHexTest, EightUpperCaseDigits) {
    port::Script("");
    WriteHex(GetParam().value);
    EXPECT_EQ(port::Sent(), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Values, WriteHexTest,
                         ::testing::Values(DecCase{0, "00000000"}, DecCase{0xBEE, "00000BEE"},
                                           DecCase{0x20001000, "20001000"}, DecCase{0x9ABCDEF0, "9ABCDEF0"},
                                           DecCase{0xFFFFFFFF, "FFFFFFFF"}),
                         [](const auto& info) { return std::string("0x") + info.param.text; });

// ---- ReadInt --------------------------------------------------------------

struct ReadCase {
    std::string input;
    std::uint32_t value;  // as returned, read as unsigned for ReadHex
    std::string sent;     // echo plus the routine's own line end
    std::string left;     // bytes not taken
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class ReadIntTest : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadIntTest, ValueEchoAndWhatIsLeft) {
    const ReadCase& c = GetParam();
    port::Script(c.input);
    EXPECT_EQ(ReadInt(), static_cast<std::int32_t>(c.value));
    EXPECT_EQ(port::Sent(), c.sent);
    EXPECT_EQ(port::Unread(), c.left);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadIntTest,
    ::testing::Values(
        ReadCase{"42\r", 42, "42\r\n", ""},
        ReadCase{"\r", 0, "\r\n", ""},
        ReadCase{"\n", 0, "\r\n", ""},
        ReadCase{"-\r", 0, "-\r\n", ""},
        ReadCase{"12a3\r", 123, "12a3\r\n", ""},
        ReadCase{"1-2\r", static_cast<std::uint32_t>(-12), "1-2\r\n", ""},
        ReadCase{"--5\r", static_cast<std::uint32_t>(-5), "--5\r\n", ""},
        ReadCase{"+5\r", 5, "+5\r\n", ""},
        ReadCase{"007\r", 7, "007\r\n", ""},
        ReadCase{"2147483647\r", 2147483647, "2147483647\r\n", ""},
        ReadCase{"2147483648\r", 214748364, "2147483648\r\n", ""},
        ReadCase{"-2147483648\r", static_cast<std::uint32_t>(-214748364), "-2147483648\r\n", ""},
        // A digit that would pass 2147483647 is dropped, never wrapped.
        ReadCase{"4294967300\r", 429496730, "4294967300\r\n", ""},
        ReadCase{"99999999999\r", 999999999, "99999999999\r\n", ""},
        ReadCase{"10000000000\r", 1000000000, "10000000000\r\n", ""},
        ReadCase{"2147483649\r", 214748364, "2147483649\r\n", ""},
        ReadCase{"214748364712\r", 2147483647, "214748364712\r\n", ""},
        // Bytes with bit 7 set and NUL are echoed and skipped like any other.
        ReadCase{"\x80" "1\0" "2\xFF\r"s, 12, "\x80" "1\0" "2\xFF\r\n"s, ""},
        // A terminal that sends CR LF: the LF is left for the next read.
        ReadCase{"5\r\n", 5, "5\r\n", "\n"},
        ReadCase{"9\n\r", 9, "9\r\n", "\r"}),
    [](const auto& info) { return param_name::from_bytes(info.param.input); });

TEST(ReadInt, CrLfTerminalEndsTheNextReadAtOnce) {
    port::Script("17\r\n3\r\n");
    EXPECT_EQ(ReadInt(), 17);
    EXPECT_EQ(ReadInt(), 0);
    EXPECT_EQ(ReadInt(), 3);
    EXPECT_EQ(port::Sent(), "17\r\n\r\n3\r\n");
}

TEST(ReadInt, WaitsForTheLineEnd) {
    port::Script("123");
    EXPECT_THROW(ReadInt(), port::InputExhausted);
    EXPECT_EQ(port::Sent(), "123");
}

// ---- ReadHex --------------------------------------------------------------

class ReadHexTest : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadHexTest, ValueEchoAndWhatIsLeft) {
    const ReadCase& c = GetParam();
    port::Script(c.input);
    EXPECT_EQ(ReadHex(), c.value);
    EXPECT_EQ(port::Sent(), c.sent);
    EXPECT_EQ(port::Unread(), c.left);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHexTest,
    ::testing::Values(
        ReadCase{"ff\r", 255, "ff\r\n", ""},
        ReadCase{"FF\r", 255, "FF\r\n", ""},
        ReadCase{"aBcD\r", 0xABCD, "aBcD\r\n", ""},
        ReadCase{"0x1F\r", 31, "0x1F\r\n", ""},
        ReadCase{"-1\r", 1, "-1\r\n", ""},
        ReadCase{"\r", 0, "\r\n", ""},
        ReadCase{"\n", 0, "\r\n", ""},
        ReadCase{"g\r", 0, "g\r\n", ""},
        ReadCase{"G@`[{/:\r", 0, "G@`[{/:\r\n", ""},  // neighbours of the digit ranges
        ReadCase{"12345678\r", 0x12345678, "12345678\r\n", ""},
        ReadCase{"123456789\r", 0x12345678, "123456789\r\n", ""},
        ReadCase{"00000000012\r", 0, "00000000012\r\n", ""},
        ReadCase{"FFFFFFFF\r", 0xFFFFFFFF, "FFFFFFFF\r\n", ""},
        // After eight digits an LF does not end the wait; the next CR does.
        ReadCase{"12345678\nzz\r", 0x12345678, "12345678zz\r\n", ""},
        ReadCase{"12345678\r\n", 0x12345678, "12345678\r\n", "\n"},
        ReadCase{"7\n\r", 7, "7\r\n", "\r"}),
    [](const auto& info) { return param_name::from_bytes(info.param.input); });

TEST(ReadHex, AfterEightDigitsWaitsForCr) {
    port::Script("12345678\n");
    EXPECT_THROW(ReadHex(), port::InputExhausted);
    EXPECT_EQ(port::Sent(), "12345678");
}

// ---- ReadString -----------------------------------------------------------

// The buffer is allocated to exactly capacity + 1 bytes, so that a write past
// its end is caught by AddressSanitizer.
struct Guarded {
    explicit Guarded(std::uint32_t capacity) : bytes(new char[capacity + 1]), size(capacity + 1) {
        std::fill_n(bytes.get(), size, '#');
    }
    std::string text() const { return std::string(bytes.get()); }
    std::string raw() const { return std::string(bytes.get(), size); }
    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

struct StringCase {
    std::uint32_t capacity;
    std::string input;
    std::string stored;  // all capacity + 1 bytes of the buffer afterwards
    std::string sent;
    std::string left;
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.capacity << " " << ::testing::PrintToString(c.input);
}

class ReadStringTest : public ::testing::TestWithParam<StringCase> {};
TEST_P(ReadStringTest, StoresWithinTheBuffer) {
    const StringCase& c = GetParam();
    Guarded buf(c.capacity);
    port::Script(c.input);
    ReadString(buf.bytes.get(), c.capacity);
    EXPECT_EQ(buf.raw(), c.stored);
    EXPECT_EQ(port::Sent(), c.sent);
    EXPECT_EQ(port::Unread(), c.left);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStringTest,
    ::testing::Values(
        StringCase{3, "abcdef", "abc\0"s, "abc\r\n", "def"},  // full: stops at once
        StringCase{3, "ab\rcd", "ab\0#"s, "ab\r\n", "cd"},
        StringCase{3, "abc\r", "abc\0"s, "abc\r\n", "\r"},   // the CR stays unread
        StringCase{8, "\r", "\0########"s, "\r\n", ""},
        StringCase{8, "\nx", "\0########"s, "\r\n", "x"},
        StringCase{1, "xyz", "x\0"s, "x\r\n", "yz"},
        StringCase{5, "a\0b\r"s, "a\0b\0##"s, "a\0b\r\n"s, ""},  // NUL stored and counted
        StringCase{4, "\xC3\xA9\x7F\r", "\xC3\xA9\x7F\0#"s, "\xC3\xA9\x7F\r\n", ""},
        // Capacity 0 reads nothing and only terminates buf[0].
        StringCase{0, "abc\r", "\0"s, "\r\n", "abc\r"}),
    [](const auto& info) {
        return "capacity" + std::to_string(info.param.capacity) + "_" + param_name::from_bytes(info.param.input);
    });

}  // namespace
