// The timed-input script: what each line queues, comments wherever a person
// puts them, and one clear line for each mistake.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/cli/script.hpp"

namespace {

using sim::InputChunk;
using When = InputChunk::When;

struct ScriptCase {
    const char* name;
    std::string text;
    std::vector<InputChunk> chunks;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Parses : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Parses, IntoTheseChunks) {
    const std::vector<InputChunk> got = sim::parse_script(GetParam().text);
    ASSERT_EQ(got.size(), GetParam().chunks.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(got[i].when, GetParam().chunks[i].when);
        EXPECT_EQ(got[i].delay, GetParam().chunks[i].delay);
        EXPECT_EQ(got[i].burst, GetParam().chunks[i].burst);
        EXPECT_EQ(got[i].bytes, GetParam().chunks[i].bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Parses,
    ::testing::Values(
        ScriptCase{"comment_after_every_command",
                   "wait   # at the prompt\nsend \"4\"  # one key\ndelay 50000 # later\nburst on # at once\n"
                   "send \"2\\r\"\t# the rest\n",
                   {{When::WhenWaiting, 0, false, "4"}, {When::AfterDelay, 50000, true, "2\r"}}},
        ScriptCase{"hash_inside_quotes_is_text", "send \"#1 # 2\"  # but this is not\n",
                   {{When::Now, 0, false, "#1 # 2"}}},
        ScriptCase{"escaped_quote_then_hash", "send \"a\\\"#b\"\n", {{When::Now, 0, false, "a\"#b"}}},
        ScriptCase{"escapes", "send \"\\r\\n\\t\\0\\\\\\x41\"\n", {{When::Now, 0, false, std::string("\r\n\t\0\\A", 6)}}},
        ScriptCase{"comment_lines_blank_lines_and_crlf", "# first\r\n\r\n   # indented\nsend \"x\"\r\n",
                   {{When::Now, 0, false, "x"}}},
        ScriptCase{"cr_only_line_endings", "wait\r\rsend \"42\\r\"\rdelay 5\rsend \"x\"",
                   {{When::WhenWaiting, 0, false, "42\r"}, {When::AfterDelay, 5, false, "x"}}},
        ScriptCase{"utf8_byte_order_mark_first", "\xEF\xBB\xBFwait\r\nsend \"42\\r\"\r\n",
                   {{When::WhenWaiting, 0, false, "42\r"}}},
        ScriptCase{"text_above_ascii_sent_as_it_is", "send \"\xC3\xA9\xFF\"\n", {{When::Now, 0, false, "\xC3\xA9\xFF"}}},
        ScriptCase{"burst_off_again", "burst on\nsend \"a\"\nburst off\nsend \"b\"\n",
                   {{When::Now, 0, true, "a"}, {When::Now, 0, false, "b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;  // the whole message
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Refuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Refuses, WithTheLineAndTheReason) {
    try {
        sim::parse_script(GetParam().text);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, Refuses,
    ::testing::Values(
        ErrorCase{"unknown_command", "wait\nsned \"x\"\n", "line 2: unknown command \"sned\" (send, delay, wait, burst)"},
        ErrorCase{"line_after_cr_only_endings", "wait\rwiat\r", "line 2: unknown command \"wiat\" (send, delay, wait, burst)"},
        ErrorCase{"control_characters_shown_as_escapes", "\x1b[2Jwait\n",
                  "line 1: unknown command \"\\x1B[2Jwait\" (send, delay, wait, burst)"},
        ErrorCase{"bytes_above_ascii_shown_as_escapes", "s\xC3\xA9nd \"x\"\n",
                  "line 1: unknown command \"s\\xC3\\xA9nd\" (send, delay, wait, burst)"},
        ErrorCase{"byte_order_mark_after_the_start", "wait\n\xEF\xBB\xBFwait\n",
                  "line 2: unknown command \"\\xEF\\xBB\\xBFwait\" (send, delay, wait, burst)"},
        ErrorCase{"send_unquoted", "send 42\n", "line 1: send needs a \"quoted\" text"},
        ErrorCase{"send_unterminated", "send \"42\n", "line 1: the quoted text of send has no closing \""},
        ErrorCase{"send_then_more", "send \"4\" \"2\"\n",
                  "line 1: send takes one quoted text, but \"2\" follows it (a comment starts with #)"},
        ErrorCase{"bad_escape", "send \"\\q\"\n", "line 1: unknown escape \\q"},
        ErrorCase{"short_hex_escape", "send \"\\x4\"\n", "line 1: \\x needs two hex digits"},
        ErrorCase{"negative_delay", "delay -5\n", "line 1: delay needs a number of cycles, not \"-5\""},
        ErrorCase{"delay_without_number", "delay # soon\n", "line 1: delay needs a number of cycles, not \"\""},
        ErrorCase{"wait_with_argument", "wait 5\n",
                  "line 1: wait takes nothing after it, but 5 follows it (a comment starts with #)"},
        ErrorCase{"burst_maybe", "burst maybe\n", "line 1: burst takes on or off, not \"maybe\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
