// The reference pinned to the rules, case by case: everything else that
// checks the firmware trusts these results, so they are written out by hand
// here rather than derived.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "param_name.hpp"
#include "reference.hpp"

namespace {

using namespace std::string_literals;

// ---- output ---------------------------------------------------------------

TEST(Write, DecIntAndHex) {
    struct Case {
        std::uint32_t bits;
        const char* dec;
        const char* as_int;
        const char* hex;
    };
    const Case cases[] = {
        {0, "0", "0", "00000000"},
        {9, "9", "9", "00000009"},
        {10, "10", "10", "0000000A"},
        {0xBEEF, "48879", "48879", "0000BEEF"},
        {2147483647u, "2147483647", "2147483647", "7FFFFFFF"},
        {2147483648u, "2147483648", "-2147483648", "80000000"},
        {4294967295u, "4294967295", "-1", "FFFFFFFF"},
        {0xFFFFFFFBu, "4294967291", "-5", "FFFFFFFB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dec);
        EXPECT_EQ(reference::WriteDec(c.bits), c.dec);
        EXPECT_EQ(reference::WriteInt(static_cast<std::int32_t>(c.bits)), c.as_int);
        EXPECT_EQ(reference::WriteHex(c.bits), c.hex);
    }
}

// ---- the reading routines -------------------------------------------------

struct ReadCase {
    std::string input;
    std::uint32_t value;  // as the routine returns it, read as unsigned for ReadInt
    std::string sent;
    std::size_t consumed;
    bool finished;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

constexpr bool kFinished = true;
constexpr bool kWaiting = false;

std::uint32_t Bits(std::int32_t value) { return static_cast<std::uint32_t>(value); }

class ReadIntTest : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadIntTest, Rules) {
    const ReadCase& c = GetParam();
    const reference::ReadIntResult r = reference::ReadInt(c.input);
    EXPECT_EQ(r.finished, c.finished);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.sent, c.sent);
    if (c.finished) {
        EXPECT_EQ(Bits(r.value), c.value);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadIntTest,
    ::testing::Values(
        ReadCase{"42\r", 42, "42\r\n", 3, kFinished},
        ReadCase{"\r", 0, "\r\n", 1, kFinished},
        ReadCase{"\n", 0, "\r\n", 1, kFinished},
        ReadCase{"-\r", 0, "-\r\n", 2, kFinished},
        ReadCase{"12a3\r", 123, "12a3\r\n", 5, kFinished},
        ReadCase{"1-2\r", Bits(-12), "1-2\r\n", 4, kFinished},
        ReadCase{"--5\r", Bits(-5), "--5\r\n", 4, kFinished},
        ReadCase{"+5\r", 5, "+5\r\n", 3, kFinished},
        ReadCase{"007\r", 7, "007\r\n", 4, kFinished},
        ReadCase{"2147483647\r", 2147483647, "2147483647\r\n", 11, kFinished},
        ReadCase{"2147483648\r", 214748364, "2147483648\r\n", 11, kFinished},
        ReadCase{"-2147483648\r", Bits(-214748364), "-2147483648\r\n", 12, kFinished},
        ReadCase{"4294967300\r", 429496730, "4294967300\r\n", 11, kFinished},
        ReadCase{"99999999999\r", 999999999, "99999999999\r\n", 12, kFinished},
        ReadCase{"10000000000\r", 1000000000, "10000000000\r\n", 12, kFinished},
        // A dropped digit does not stop later ones that fit.
        ReadCase{"2147483650\r", 214748365, "2147483650\r\n", 11, kFinished},
        ReadCase{"\x80" "1\0" "2\xFF\r"s, 12, "\x80" "1\0" "2\xFF\r\n"s, 6, kFinished},
        // The first line end ends the read; what follows is left.
        ReadCase{"5\r\n", 5, "5\r\n", 2, kFinished},
        ReadCase{"9\n\r", 9, "9\r\n", 2, kFinished},
        ReadCase{"123", 0, "123", 3, kWaiting},
        ReadCase{"", 0, "", 0, kWaiting}),
    [](const auto& info) { return param_name::from_bytes(info.param.input); });

class ReadHexTest : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadHexTest, Rules) {
    const ReadCase& c = GetParam();
    const reference::ReadHexResult r = reference::ReadHex(c.input);
    EXPECT_EQ(r.finished, c.finished);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.sent, c.sent);
    if (c.finished) {
        EXPECT_EQ(r.value, c.value);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHexTest,
    ::testing::Values(
        ReadCase{"ff\r", 255, "ff\r\n", 3, kFinished},
        ReadCase{"aBcD\r", 0xABCD, "aBcD\r\n", 5, kFinished},
        ReadCase{"0x1F\r", 31, "0x1F\r\n", 5, kFinished},
        ReadCase{"-1\r", 1, "-1\r\n", 3, kFinished},
        ReadCase{"g\r", 0, "g\r\n", 2, kFinished},
        ReadCase{"G@`[{/:\r", 0, "G@`[{/:\r\n", 8, kFinished},  // neighbours of the digit ranges
        ReadCase{"\n", 0, "\r\n", 1, kFinished},
        ReadCase{"FFFFFFFF\r", 0xFFFFFFFF, "FFFFFFFF\r\n", 9, kFinished},
        ReadCase{"123456789\r", 0x12345678, "123456789\r\n", 10, kFinished},
        ReadCase{"00000000012\r", 0, "00000000012\r\n", 12, kFinished},
        // After the eighth digit only a CR ends the line; an LF is taken and dropped.
        ReadCase{"12345678\nzz\r", 0x12345678, "12345678zz\r\n", 12, kFinished},
        ReadCase{"12345678\r\n", 0x12345678, "12345678\r\n", 9, kFinished},
        ReadCase{"7\n\r", 7, "7\r\n", 2, kFinished},
        ReadCase{"12345678", 0, "12345678", 8, kWaiting},
        ReadCase{"12345678\n", 0, "12345678", 9, kWaiting},
        ReadCase{"1234", 0, "1234", 4, kWaiting}),
    [](const auto& info) { return param_name::from_bytes(info.param.input); });

struct StringCase {
    std::uint32_t capacity;
    std::string input;
    std::string stored;
    std::string sent;
    std::size_t consumed;
    bool finished;
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.capacity << " " << ::testing::PrintToString(c.input);
}

class ReadStringTest : public ::testing::TestWithParam<StringCase> {};
TEST_P(ReadStringTest, Rules) {
    const StringCase& c = GetParam();
    const reference::ReadStringResult r = reference::ReadString(c.input, c.capacity);
    EXPECT_EQ(r.finished, c.finished);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.stored, c.stored);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStringTest,
    ::testing::Values(
        // Full: CR LF at once, the rest unread.
        StringCase{3, "abcdef", "abc", "abc\r\n", 3, kFinished},
        StringCase{3, "abc\r", "abc", "abc\r\n", 3, kFinished},
        StringCase{3, "ab\rcd", "ab", "ab\r\n", 3, kFinished},
        StringCase{8, "\nx", "", "\r\n", 1, kFinished},
        StringCase{5, "a\0b\r"s, "a\0b"s, "a\0b\r\n"s, 4, kFinished},
        StringCase{4, "\xC3\xA9\x7F\r", "\xC3\xA9\x7F", "\xC3\xA9\x7F\r\n", 4, kFinished},
        StringCase{0, "abc\r", "", "\r\n", 0, kFinished},
        StringCase{0, "", "", "\r\n", 0, kFinished},
        StringCase{4, "ab", "ab", "ab", 2, kWaiting},
        StringCase{1, "", "", "", 0, kWaiting}),
    [](const auto& info) {
        return "capacity" + std::to_string(info.param.capacity) + "_" + param_name::from_bytes(info.param.input);
    });

// ---- the demo -------------------------------------------------------------

TEST(Dialogue, FullTranscript) {
    const reference::DialogueResult r = reference::Dialogue("42\r");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.consumed, 3u);
    EXPECT_EQ(r.sent,
              "Enter a number: 42\r\n"
              "Before calling function: n = 42\r\n"
              "   Within function: n = 47\r\n"
              "After  calling function: n = 47\r\n"
              "\r\n");
}

TEST(Dialogue, WrapsAtTheTopAndLeavesTheRestUnread) {
    const reference::DialogueResult r = reference::Dialogue("2147483647\r\nmore\r");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.consumed, 11u);
    EXPECT_EQ(r.sent,
              "Enter a number: 2147483647\r\n"
              "Before calling function: n = 2147483647\r\n"
              "   Within function: n = -2147483644\r\n"
              "After  calling function: n = -2147483644\r\n"
              "\r\n");
}

TEST(Dialogue, WaitsWithOnlyThePromptAndTheEcho) {
    const reference::DialogueResult r = reference::Dialogue("-1");
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_EQ(r.sent, "Enter a number: -1");
}

}  // namespace
