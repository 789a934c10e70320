// The real firmware image on the simulated board, from reset: the register
// accesses of the start-up, the dialogue byte for byte, memory discipline,
// the library routines the demo never calls, and broken images.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "param_name.hpp"
#include "sim/base/tests/recorder.hpp"
#include "sim/board.hpp"
#include "sim/chip/emu.hpp"
#include "sim/chip/usart.hpp"
#include "tests/support/images.hpp"

namespace {

using sim::Board;
using sim::End;

const elf::Image& Firmware() { return test_support::firmware(); }

// A board that follows every RAM access, for the memory reports.
sim::BoardConfig Tracked() {
    sim::BoardConfig config;
    config.track_memory = true;
    config.checked_variables = {"n"};
    return config;
}

std::string Transcript(const std::string& echo, const std::string& before, const std::string& after) {
    return "Enter a number: " + echo + "\r\n" + "Before calling function: n = " + before + "\r\n" +
           "   Within function: n = " + after + "\r\n" + "After  calling function: n = " + after + "\r\n\r\n";
}

// Types `line` once the firmware waits for it, as a person would.
sim::RunResult Converse(Board& b, const std::string& line) {
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, line});
    return b.run();
}

bool HasWarning(const Board& b, const std::string& part) {
    return std::any_of(b.warnings().begin(), b.warnings().end(),
                       [&](const sim::Warning& w) { return w.message.find(part) != std::string::npos; });
}

std::string Warnings(const Board& b) {
    std::string s;
    for (const auto& w : b.warnings()) s += "[" + w.block + "] " + w.message + "\n";
    return s;
}

// The firmware's widths, from registers.hpp: IF, TXDATA and RXDATA byte by
// byte, every other register as a word.
bool IsByteRegister(const sim::Access& a) {
    return a.block == "USART0" && (a.reg == "IF" || a.reg == "TXDATA" || a.reg == "RXDATA");
}

// "" when every access keeps to those widths (and to registers the model
// knows); else how many do not, and the first of them.
std::string WrongWidths(const std::vector<sim::Access>& trace) {
    std::size_t wrong = 0;
    std::string first;
    for (const sim::Access& a : trace) {
        if (a.known && a.size == (IsByteRegister(a) ? 1u : 4u)) continue;
        if (wrong++ == 0) first = Board::describe(a);
    }
    if (wrong == 0) return "";
    return std::to_string(wrong) + " of " + std::to_string(trace.size()) + " accesses of the wrong width or to an "
           "unknown register, the first: " + first;
}

// ---- start-up ---------------------------------------------------------------------

struct Expected {
    const char* block;
    const char* reg;
    bool write;
    unsigned size;
    std::uint32_t value;
};

std::string Line(const std::string& block, const std::string& reg, bool write, unsigned size, std::uint32_t value) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-6s %-12s %s%-2u 0x%08X", block.c_str(), reg.c_str(), write ? "W" : "R", 8 * size,
                  value);
    return buf;
}

// How an access differs from the one wanted, in words: "a write instead of
// a read", "CMU HFCLKSEL instead of CMU STATUS", "8-bit instead of 32-bit".
std::string Difference(const Expected& want, const sim::Access& got, bool check_value) {
    std::string d;
    auto add = [&d](const std::string& s) { d += (d.empty() ? "" : ", ") + s; };
    if (got.block != want.block || got.reg != want.reg) {
        add(got.block + " " + got.reg + " instead of " + want.block + " " + want.reg);
    }
    if (got.write != want.write) add(got.write ? "a write instead of a read" : "a read instead of a write");
    if (got.size != want.size) {
        add(std::to_string(8 * got.size) + "-bit instead of " + std::to_string(8 * want.size) + "-bit");
    }
    if (check_value && got.value != want.value) add("value " + sim::hex(got.value) + " instead of " + sim::hex(want.value));
    if (!got.known) add("an offset the model does not know");
    return d;
}

// The accesses wanted and seen side by side, the first difference marked.
std::string Listing(const std::vector<Expected>& want, const std::vector<sim::Access>& seen, std::size_t first) {
    std::string s = "     wanted                                 seen\n";
    for (std::size_t i = 0; i < std::max(want.size(), seen.size()); ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "%s%3zu ", i == first ? ">" : " ", i);
        const std::string w = i < want.size() ? Line(want[i].block, want[i].reg, want[i].write, want[i].size,
                                                     want[i].value)
                                              : "(nothing)";
        const std::string g = i < seen.size() ? Line(seen[i].block, seen[i].reg, seen[i].write, seen[i].size,
                                                     seen[i].value)
                                              : "(nothing)";
        char row[160];
        std::snprintf(row, sizeof row, "%s%-38s %s\n", head, w.c_str(), g.c_str());
        s += row;
    }
    return s;
}

TEST(StartUp, ResetHandlerAndTerminalSetupAccessRegistersInOrder) {
    sim::BoardConfig config;
    config.trace = true;
    Board b(Firmware(), config);
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted) << Warnings(b);

    // The accesses up to the first byte of the prompt, with the STATUS poll
    // folded into its last read.
    std::vector<sim::Access> seen;
    for (const sim::Access& a : b.trace()) {
        if (a.block == "USART0" && (a.reg == "IF" || a.reg == "TXDATA")) break;
        if (!seen.empty() && !a.write && !seen.back().write && seen.back().reg == a.reg && a.reg == "STATUS") {
            seen.back() = a;
        } else {
            seen.push_back(a);
        }
    }
    const std::vector<Expected> want = {
        // Reset_Handler: power, oscillators, clocks
        {"EMU", "PWRCFG", true, 4, 2},
        // The read-modify-writes keep the documented reset values' bits.
        {"EMU", "DCDCMISCCTRL", false, 4, 0x03107706},
        {"EMU", "DCDCMISCCTRL", true, 4, 0x031F7706},
        {"EMU", "DCDCCLIMCTRL", false, 4, 0x00000100},
        {"EMU", "DCDCCLIMCTRL", true, 4, 0x00002100},
        {"EMU", "DCDCCTRL", true, 4, 0},
        {"EMU", "PWRCTRL", true, 4, 0x400},
        {"CMU", "OSCENCMD", true, 4, 0x190},
        {"CMU", "STATUS", false, 4, 0},  // value checked below: LFXORDY set on the last read
        {"CMU", "HFCLKSEL", true, 4, 1},
        {"CMU", "HFBUSCLKEN0", false, 4, 0},
        {"CMU", "HFBUSCLKEN0", true, 4, 4},
        {"CMU", "LFACLKSEL", true, 4, 2},
        {"CMU", "LFECLKSEL", true, 4, 2},
        // Terminal_setup
        {"CMU", "HFPERCLKEN0", false, 4, 0},
        {"CMU", "HFPERCLKEN0", true, 4, 0x10},
        {"CMU", "HFBUSCLKEN0", false, 4, 4},
        {"CMU", "HFBUSCLKEN0", true, 4, 0x0C},
        {"USART0", "CLKDIV", true, 4, 2376},
        {"USART0", "ROUTEPEN", true, 4, 3},
        {"GPIO", "PA_MODEL", false, 4, 0},
        {"GPIO", "PA_MODEL", true, 4, 0x14},
        {"USART0", "CMD", true, 4, 5},
        {"USART0", "IEN", true, 4, 4},
    };
    // One failure, at the first access that differs: which one, how, and
    // the whole sequence beside the one wanted.
    std::optional<std::size_t> first;
    std::string how;
    for (std::size_t i = 0; i < std::max(want.size(), seen.size()) && !first; ++i) {
        if (i >= seen.size()) {
            first = i, how = "missing: the start-up ended " + std::to_string(want.size() - i) + " accesses early";
        } else if (i >= want.size()) {
            first = i, how = "one access too many: " + Board::describe(seen[i]);
        } else if (const std::string d = Difference(want[i], seen[i], std::string(want[i].reg) != "STATUS");
                   !d.empty()) {
            first = i, how = d;
        }
    }
    if (first) ADD_FAILURE() << "access " << *first << " differs: " << how << "\n" << Listing(want, seen, *first);
    const auto last_status =
        std::find_if(seen.begin(), seen.end(), [](const sim::Access& a) { return a.reg == "STATUS"; });
    ASSERT_NE(last_status, seen.end());
    EXPECT_NE(last_status->value & 0x200u, 0u) << "Reset_Handler went on before LFXORDY";
    // The polled status register waited for the LFXO start-up, then went on.
    // LFXOCTRL's TIMEOUT resets to 32768 crystal cycles: one second, 19e6
    // core cycles after the enable.  The poll loop is skipped to that moment
    // and its next read, the first of its block, comes exactly then.
    const auto enable = std::find_if(b.trace().begin(), b.trace().end(),
                                     [](const sim::Access& a) { return a.reg == "OSCENCMD"; });
    const auto sel = std::find_if(b.trace().begin(), b.trace().end(),
                                  [](const sim::Access& a) { return a.reg == "HFCLKSEL"; });
    ASSERT_NE(sel, b.trace().end());
    const auto ready = std::prev(sel);
    ASSERT_EQ(ready->reg, "STATUS");
    EXPECT_EQ(ready->when - enable->when, 19'000'000u);
    EXPECT_EQ(std::prev(ready)->value & 0x200u, 0u) << "the read before it saw LFXORDY already";

    // The terminal library reads IF and writes TXDATA one byte at a time.
    EXPECT_EQ(WrongWidths(b.trace()), "");
    EXPECT_FALSE(HasWarning(b, " is read as a ") || HasWarning(b, " is written as a ")) << Warnings(b);
    EXPECT_FALSE(HasWarning(b, "off by")) << Warnings(b);
}

// ---- the trace ----------------------------------------------------------------------

// Every register of every model on the board, and each with a byte offset
// as a narrow access names it: the width, arrow and value start in the same
// column.
TEST(Trace, ColumnsLineUpForEveryRegisterName) {
    sim::test::Recorder diag;
    sim::Emu emu(diag);
    sim::Cmu cmu(diag);
    sim::Gpio gpio(diag, cmu);
    sim::Line pa0, pa1;
    sim::Terminal terminal(pa1, pa0);
    sim::Usart usart(diag, cmu, gpio, pa0, pa1, terminal);
    sim::Exceptions exc(diag);
    sim::SysTick systick(diag, exc);
    sim::Nvic nvic(diag, exc);
    sim::Scb scb(diag, exc);
    const sim::Peripheral* blocks[] = {&emu, &cmu, &gpio, &usart, &systick, &nvic, &scb};
    std::optional<std::size_t> column;
    for (const sim::Peripheral* p : blocks) {
        for (const sim::RegisterInfo& r : p->registers()) {
            for (const std::string& name : {std::string(r.name), std::string(r.name) + "+3"}) {
                for (const bool write : {false, true}) {
                    const sim::Access a{123456789, 0x1234, p->name(), name, true, write, write ? 4u : 1u,
                                        p->base() + r.offset, 0xABCD};
                    const std::string line = Board::describe(a);
                    const std::size_t at = line.find(write ? " W32 <- " : " R8  -> ");
                    ASSERT_NE(at, std::string::npos) << line;
                    if (!column) column = at;
                    EXPECT_EQ(at, *column) << "out of line: " << line;
                }
            }
        }
    }
}

// A write's line ends in the fields the model declares for the register, as
// the manual names them; a read's does not.
TEST(Trace, AWriteNamesTheFieldsItSets) {
    sim::BoardConfig config;
    config.trace = true;
    Board b(Firmware(), config);
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted) << Warnings(b);
    std::map<std::string, std::string> last;  // "W CLKDIV" -> its line
    for (const sim::Access& a : b.trace()) last[(a.write ? "W " : "R ") + a.reg] = Board::describe(a);
    const auto ends = [&](const std::string& key, const std::string& tail) {
        const std::string& line = last[key];
        EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << key << ": " << line;
    };
    ends("W CLKDIV", "<- 0x00000948  DIV=0x129");
    ends("W CMD", "<- 0x00000005  RXEN TXEN");
    ends("W ROUTEPEN", "<- 0x00000003  RXPEN TXPEN");
    ends("W PA_MODEL", "MODE0=4 MODE1=1 MODE2=0 MODE3=0 MODE4=0 MODE5=0 MODE6=0 MODE7=0");
    ends("W OSCENCMD", "<- 0x00000190  AUXHFRCOEN LFRCODIS LFXOEN");
    const std::string& read = last["R STATUS"];
    EXPECT_EQ(read.rfind("-> 0x"), read.size() - 13) << "a read ends at its value: " << read;
}

TEST(StartUp, MainIsEnteredByABranchWithTheInitialStack) {
    Board b(Firmware());
    const std::uint32_t main_addr = Firmware().address_of("main") & ~1u;
    b.add_breakpoint(main_addr);
    const sim::RunResult r = b.run();
    ASSERT_EQ(r.end, End::Breakpoint) << r.message;
    EXPECT_EQ(b.pc(), main_addr);
    EXPECT_EQ(b.reg(UC_ARM_REG_SP), 0x20002008u) << "Reset_Handler used the stack before main";
    EXPECT_EQ(b.reg(UC_ARM_REG_LR), 0xFFFFFFFFu) << "main was called, not branched to";
}

// ---- the dialogue -------------------------------------------------------------------

struct Dialogue {
    std::string typed;
    std::string expected;
};

void PrintTo(const Dialogue& d, std::ostream* os) { *os << ::testing::PrintToString(d.typed); }

class DialogueTest : public ::testing::TestWithParam<Dialogue> {};

TEST_P(DialogueTest, ByteForByte) {
    Board b(Firmware(), Tracked());
    const sim::RunResult r = Converse(b, GetParam().typed);
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_NE(r.message.find("main"), std::string::npos) << r.message;
    EXPECT_EQ(b.output(), GetParam().expected);
    EXPECT_TRUE(b.warnings().empty()) << Warnings(b);
    const sim::MemoryReport m = b.memory_report();
    EXPECT_TRUE(m.read_before_write.empty()) << "n was read before it was written";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DialogueTest,
    ::testing::Values(Dialogue{"42\r", Transcript("42", "42", "47")}, Dialogue{"\r", Transcript("", "0", "5")},
                      Dialogue{"-5\r", Transcript("-5", "-5", "0")},
                      Dialogue{"2147483647\r", Transcript("2147483647", "2147483647", "-2147483644")},
                      Dialogue{"2147483648\r", Transcript("2147483648", "214748364", "214748369")},
                      Dialogue{"4294967300\r", Transcript("4294967300", "429496730", "429496735")},
                      Dialogue{"-2147483648\r", Transcript("-2147483648", "-214748364", "-214748359")},
                      Dialogue{"\xFF" "7\n", Transcript("\xFF" "7", "7", "12")}),
    [](const auto& info) { return param_name::from_bytes(info.param.typed); });

// Over the whole dialogue, RXDATA's reads included, every access keeps to
// the firmware's widths.
TEST(Dialogue, EveryAccessHasItsRegistersWidth) {
    sim::BoardConfig config;
    config.trace = true;
    Board b(Firmware(), config);
    ASSERT_EQ(Converse(b, "-42\r").end, End::Halted);
    EXPECT_EQ(WrongWidths(b.trace()), "");
    std::set<std::string> byte_registers_seen;
    for (const sim::Access& a : b.trace()) {
        if (IsByteRegister(a)) byte_registers_seen.insert(a.reg);
    }
    EXPECT_EQ(byte_registers_seen, (std::set<std::string>{"IF", "RXDATA", "TXDATA"}));
    EXPECT_TRUE(b.warnings().empty()) << Warnings(b);
}

TEST(Dialogue, KeysTypedOneAtATimeAtALiveTerminal) {
    // As at an interactive terminal: the run stops each time the firmware
    // waits with nothing queued, and goes on from there with the next key.
    Board b(Firmware());
    b.set_live_input(true);
    int stops = 0;
    for (const char* key : {"-", "1", "7", "\r"}) {
        const sim::RunResult r = b.run();
        ASSERT_EQ(r.end, End::InputWanted) << r.message;
        EXPECT_EQ(r.pc, b.pc());
        ++stops;
        b.type(key);
    }
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_EQ(stops, 4);
    EXPECT_EQ(b.output(), Transcript("-17", "-17", "-12"));
}

TEST(Dialogue, CrLfTerminalLeavesTheLfUnread) {
    Board b(Firmware());
    const sim::RunResult r = Converse(b, "42\r\n");
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_EQ(b.output(), Transcript("42", "42", "47"));
    EXPECT_NE(b.usart().peek_if() & 0x4u, 0u) << "the LF should still wait in the receiver";
}

TEST(Dialogue, BytesTypedAfterTheDialogueAreNeitherReadNorEchoed) {
    Board b(Firmware());
    ASSERT_EQ(Converse(b, "7\r").end, End::Halted);
    const std::string before = b.output();
    b.type("99\r");
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_EQ(b.output(), before);
    EXPECT_NE(b.usart().peek_if() & 0x4u, 0u);
}

TEST(Dialogue, TypeAheadWhileThePromptGoesOut) {
    // "42\r" typed as the prompt starts arrives while it is still being sent
    // and waits in the receiver.  When ReadInt starts, WriteChar has just put
    // the prompt's last byte in the buffer behind the one in the shift
    // register: the echo of 4 fills the buffer, and the echo of 2, which
    // does not wait for the transmitter, finds it full and is lost (TXOF).
    // A frame takes 1645 cycles, ReadChar a few dozen, so nothing has gone
    // out in between.  The number is read right all the same.
    Board b(Firmware());
    const std::uint32_t write_string = Firmware().address_of("WriteString") & ~1u;
    b.add_breakpoint(write_string);
    ASSERT_EQ(b.run().end, End::Breakpoint);  // about to send the prompt
    b.remove_breakpoint(write_string);
    b.type("42\r");
    const sim::RunResult r = b.run();
    ASSERT_EQ(r.end, End::Halted) << r.message;
    EXPECT_EQ(b.output(), Transcript("4", "42", "47"));
    ASSERT_EQ(b.usart().losses().size(), 1u) << Warnings(b);
    const sim::Usart::Loss& lost = b.usart().losses()[0];
    EXPECT_EQ(lost.kind, sim::Usart::Loss::Kind::TxOverflow);
    EXPECT_EQ(lost.byte, '2');
    EXPECT_NE(b.usart().peek_if() & 0x40u, 0u) << "TXOF";
    EXPECT_TRUE(HasWarning(b, "byte 0x32 lost (TXOF)")) << Warnings(b);
}

TEST(Dialogue, BytesTypedBeforeTheReceiverIsOnAreLostAndReported) {
    // At power-on the board is still waiting for its crystal: nothing listens.
    Board b(Firmware());
    b.type("42\r");
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::WaitingForInput) << r.message;
    EXPECT_EQ(b.output(), "Enter a number: ");
    EXPECT_TRUE(HasWarning(b, "not received")) << Warnings(b);
}

TEST(Dialogue, SameInputSameOutputAndCycles) {
    auto once = [] {
        Board b(Firmware());
        b.type("-1");
        b.input({sim::InputChunk::When::AfterDelay, 50000, false, "23\r"});
        const sim::RunResult r = b.run();
        return std::make_tuple(b.output(), b.output_times(), r.cycles);
    };
    EXPECT_EQ(once(), once());
}

// ---- memory -----------------------------------------------------------------------

TEST(Memory, OnlyNAndTheStackAreWrittenAndTheStackStaysShallow) {
    Board b(Firmware(), Tracked());
    b.paint_stack();
    ASSERT_EQ(Converse(b, "-1234567890\r").end, End::Halted);
    const std::uint32_t n = Firmware().address_of("n");
    for (const auto& [from, to] : b.memory_report().written) {
        const bool in_n = from >= n && to <= n + 4;
        const bool in_stack = from >= 0x20001008 && to <= 0x20002008;
        EXPECT_TRUE(in_n || in_stack) << std::hex << "RAM written at 0x" << from << "-0x" << to;
    }
    const std::uint32_t depth = b.stack_depth();
    EXPECT_GT(depth, 0u);
    EXPECT_LE(depth, 80u);
    EXPECT_EQ(depth, b.stack_depth_from_writes());
    RecordProperty("stack_depth_bytes", static_cast<int>(depth));
    std::printf("deepest stack use: %u bytes\n", depth);
}

TEST(Memory, WarmResetKeepsRamButNeverShowsTheOldN) {
    Board b(Firmware(), Tracked());
    ASSERT_EQ(Converse(b, "42\r").end, End::Halted);
    std::uint32_t old_n = b.read_word(0x20001000);
    ASSERT_EQ(old_n, 47u);
    const std::uint32_t heap_word = b.read_word(0x20000000);
    b.warm_reset();
    EXPECT_EQ(b.read_word(0x20001000), 47u) << "a warm reset keeps RAM";
    EXPECT_EQ(b.read_word(0x20000000), heap_word);
    const std::size_t mark = b.output().size();
    ASSERT_EQ(Converse(b, "\r").end, End::Halted);
    EXPECT_EQ(b.output().substr(mark), Transcript("", "0", "5"));
    EXPECT_TRUE(b.memory_report().read_before_write.empty());
}

// A warm reset starts every block again from its reset state: the second
// dialogue makes the same accesses, with the same values, at the same times
// after its reset, as the first one after power-on.  A model left as the
// first run left it (the LFXO still ready, the DC-DC limits still set) shows
// up as a difference.
TEST(Memory, WarmResetStartsEveryBlockFromItsResetState) {
    sim::BoardConfig config;
    config.trace = true;
    Board b(Firmware(), config);
    auto dialogue = [&b] {
        const std::size_t from = b.trace().size();
        const sim::Cycles start = b.now();
        EXPECT_EQ(Converse(b, "42\r").end, End::Halted);
        std::vector<std::string> lines;
        for (std::size_t i = from; i < b.trace().size(); ++i) {
            sim::Access a = b.trace()[i];
            a.when -= start;
            lines.push_back(Board::describe(a));
        }
        return lines;
    };
    const std::vector<std::string> first = dialogue();
    b.warm_reset();
    const std::vector<std::string> second = dialogue();
    ASSERT_FALSE(first.empty());
    const auto differs = std::mismatch(first.begin(), first.end(), second.begin(), second.end());
    if (differs.first != first.end() || differs.second != second.end()) {
        ADD_FAILURE() << "access " << (differs.first - first.begin()) << " after the warm reset differs:\n  after power-on: "
                      << (differs.first != first.end() ? *differs.first : "(nothing)")
                      << "\n  after the reset: " << (differs.second != second.end() ? *differs.second : "(nothing)");
    }
}

TEST(Memory, NReadBeforeAnythingStoredIsReportedWithWhere) {
    // function() called by name straight after power-on reads n through its
    // reference before main has stored into it: power-on garbage.  (It then
    // waits for a transmitter whose clock is off: that end is not the point.)
    Board b(Firmware(), Tracked());
    b.prepare_call("function", {Firmware().address_of("n")});
    b.run();
    const sim::MemoryReport m = b.memory_report();
    ASSERT_FALSE(m.read_before_write.empty());
    EXPECT_EQ(m.read_before_write.front(), Firmware().address_of("n"));
    EXPECT_TRUE(HasWarning(b, "n read at ")) << Warnings(b);
    EXPECT_TRUE(HasWarning(b, "(function")) << Warnings(b);
}

// Back at a checkpoint the memory report is the one of that moment: what
// was written after it, and a read of n before anything was stored, are
// gone with the rest of the later run.
TEST(Memory, ACheckpointHoldsTheReportOfItsMoment) {
    Board b(Firmware(), Tracked());
    const Board::Saved at_power_on = b.save();
    const sim::MemoryReport empty = b.memory_report();
    b.prepare_call("function", {Firmware().address_of("n")});
    b.run();
    ASSERT_FALSE(b.memory_report().read_before_write.empty());
    ASSERT_NE(b.stack_depth_from_writes(), 0u);
    b.restore(at_power_on);
    const sim::MemoryReport back = b.memory_report();
    EXPECT_EQ(back.written, empty.written);
    EXPECT_TRUE(back.read_before_write.empty());
    EXPECT_EQ(b.stack_depth_from_writes(), 0u);
    ASSERT_EQ(back.checked.size(), 1u);
    EXPECT_EQ(back.checked[0].name, "n");
    EXPECT_FALSE(back.checked[0].read_before_write);
}

TEST(Memory, PowerOnRamHoldsGarbage) {
    Board b(Firmware());
    EXPECT_NE(b.read_word(0x20001000), 0u);
    EXPECT_NE(b.read_word(0x20000000), 0u);
    EXPECT_NE(b.read_word(0x2003FFFC), 0u);
}

// ---- the library routines the demo does not call ------------------------------------

// The board after Terminal_setup, with the dialogue waiting for its number.
class Library : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted); }
    // Calls `symbol` and returns r0; `typed` is queued first.
    std::uint32_t Call(const std::string& symbol, std::vector<std::uint32_t> args, const std::string& typed = "") {
        mark = b.output().size();
        if (!typed.empty()) b.type(typed);
        b.prepare_call(symbol, std::move(args));
        const sim::RunResult r = b.run();
        EXPECT_EQ(r.end, End::Returned) << r.message;
        b.settle();  // the last bytes are still going out when the routine returns
        return b.reg(UC_ARM_REG_R0);
    }
    std::string Sent() const { return b.output().substr(mark); }
    std::string Ram(std::uint32_t address, std::size_t length) {
        std::string s(length, '\0');
        b.read_memory(address, reinterpret_cast<std::uint8_t*>(s.data()), length);
        return s;
    }
    Board b{Firmware()};
    std::size_t mark = 0;
};

TEST_F(Library, WriteHexByName) {
    Call("WriteHex", {0xBEE});
    EXPECT_EQ(Sent(), "00000BEE");
    Call("WriteHex", {0x20001000});
    EXPECT_EQ(Sent(), "20001000");
}

TEST_F(Library, ReadHexByName) {
    EXPECT_EQ(Call("ReadHex", {}, "0x1F\r"), 31u);
    EXPECT_EQ(Sent(), "0x1F\r\n");
    EXPECT_EQ(Call("ReadHex", {}, "123456789\r"), 0x12345678u);
    EXPECT_EQ(Sent(), "123456789\r\n");
}

TEST_F(Library, ReadStringByNameStaysInItsBuffer) {
    // The heap area is the one RAM nothing else uses.
    const std::uint32_t buf = 0x20000000;
    b.write_memory(buf, reinterpret_cast<const std::uint8_t*>("########"), 8);
    Call("ReadString", {buf, 3}, "abcdef");
    EXPECT_EQ(Sent(), "abc\r\n");
    EXPECT_EQ(Ram(buf, 8), std::string("abc\0####", 8));
    Call("ReadString", {buf, 0}, "");
    EXPECT_EQ(Ram(buf, 8), std::string("\0bc\0####", 8)) << "capacity 0 writes only buf[0]";
    EXPECT_EQ(Sent(), "\r\n");
    // "def" was left in the port by the first call.
    Call("ReadString", {buf, 7}, "\r");
    EXPECT_EQ(Ram(buf, 8), std::string("def\0####", 8));
}

// ---- broken images --------------------------------------------------------------------

// The PC of the first write to `reg` in a clean run.
std::uint32_t PcOfFirstWrite(const char* reg) {
    sim::BoardConfig config;
    config.trace = true;
    Board b(Firmware(), config);
    b.run(Board::Until::Input);
    for (const sim::Access& a : b.trace())
        if (a.write && a.reg == reg) return a.pc;
    ADD_FAILURE() << "no write to " << reg;
    return 0;
}

void Patch16(Board& b, std::uint32_t address, std::uint16_t halfword) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(halfword), static_cast<std::uint8_t>(halfword >> 8)};
    ASSERT_TRUE(b.write_memory(address, bytes, 2));
}

void PatchWord(Board& b, std::uint32_t address, std::uint32_t word) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                   static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    ASSERT_TRUE(b.write_memory(address, bytes, 4));
}

// A store replaced by NOPs, so that the write never happens.
void RemoveStore(Board& b, std::uint32_t pc) {
    std::uint8_t insn[2];
    b.read_memory(pc, insn, 2);
    const unsigned top = insn[1] >> 3;
    const bool wide = top == 0x1D || top == 0x1E || top == 0x1F;
    Patch16(b, pc, 0xBF00);
    if (wide) Patch16(b, pc + 2, 0xBF00);
}

TEST(BrokenImage, LfxoNeverEnabledIsStuckInReset) {
    const std::uint32_t at = PcOfFirstWrite("OSCENCMD");
    Board b(Firmware());
    RemoveStore(b, at);
    b.warm_reset();
    const sim::RunResult r = b.run();
    std::printf("%s\n", r.message.c_str());
    EXPECT_EQ(r.end, End::Stuck);
    EXPECT_NE(r.message.find("LFXORDY"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("never enabled"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("Reset_Handler"), std::string::npos) << r.message;
    EXPECT_TRUE(b.output().empty());
}

TEST(BrokenImage, Usart0ClockNeverEnabledIsStuckInWriteChar) {
    const std::uint32_t at = PcOfFirstWrite("HFPERCLKEN0");
    Board b(Firmware());
    RemoveStore(b, at);
    b.warm_reset();
    const sim::RunResult r = b.run();
    std::printf("%s\n", r.message.c_str());
    EXPECT_EQ(r.end, End::Stuck) << r.message;
    EXPECT_NE(r.message.find("WriteChar"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("clock"), std::string::npos) << r.message;
    EXPECT_TRUE(HasWarning(b, "clock is off")) << Warnings(b);
}

TEST(BrokenImage, TxNotRoutedLosesEveryByteAndSaysWhy) {
    const std::uint32_t at = PcOfFirstWrite("ROUTEPEN");
    Board b(Firmware());
    RemoveStore(b, at);
    b.warm_reset();
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    const sim::RunResult r = b.run();
    std::printf("%s\n", r.message.c_str());
    // No route for RX either: the firmware waits for a byte that can never come.
    EXPECT_EQ(r.end, End::Stuck) << r.message;
    EXPECT_TRUE(b.output().empty());
    EXPECT_TRUE(HasWarning(b, "ROUTEPEN")) << Warnings(b);
}

struct VectorCase {
    const char* name;
    unsigned word;
    std::uint32_t value;  // 0xFFFFFFFF: Reset_Handler without its Thumb bit
    End end;
    const char* says;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class BadVector : public ::testing::TestWithParam<VectorCase> {};

TEST_P(BadVector, EndsAsTheCoreWould) {
    const VectorCase& c = GetParam();
    Board b(Firmware());
    const std::uint32_t value = c.value == 0xFFFFFFFF ? (Firmware().address_of("Reset_Handler") & ~1u) : c.value;
    PatchWord(b, 4 * c.word, value);
    if (c.word == 3) PatchWord(b, 4, 0x00200001);  // and a reset vector that faults
    b.warm_reset();
    const sim::RunResult r = b.run();
    std::printf("%s\n", r.message.c_str());
    EXPECT_EQ(r.end, c.end) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_TRUE(b.output().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadVector,
    ::testing::Values(VectorCase{"reset_without_thumb_bit", 1, 0xFFFFFFFF, End::Faulted, "Default_Handler"},
                      VectorCase{"reset_into_unmapped_memory", 1, 0x00200001, End::Faulted, "Default_Handler"},
                      VectorCase{"reset_into_ram_garbage", 1, 0x20003001, End::Faulted, "Default_Handler"},
                      VectorCase{"no_hardfault_handler", 3, 0, End::Faulted, "locked up"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SleepCase {
    const char* name;
    std::uint16_t insn;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class Sleep : public ::testing::TestWithParam<SleepCase> {};

// The demo enables no interrupt, so a WFI or WFE in it sleeps for good (a
// WFE, as an undefined instruction would, ends this Unicorn's run: it is
// not one).
TEST_P(Sleep, WithNothingToWakeTheCoreItIsAsleepAndSaysSo) {
    const SleepCase& c = GetParam();
    Board b(Firmware());
    const std::uint32_t function = Firmware().address_of("function") & ~1u;
    Patch16(b, function, c.insn);
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Asleep) << r.message;
    EXPECT_NE(r.message.find("asleep, and nothing can wake it"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("(function+2) after a " + std::string(c.name)), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("no interrupt is enabled in the NVIC"), std::string::npos) << r.message;
    EXPECT_EQ(b.pc(), function + 2);
    EXPECT_FALSE(b.fault().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, Sleep, ::testing::Values(SleepCase{"WFI", 0xBF30}, SleepCase{"WFE", 0xBF20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asleep with interrupts enabled that nothing here can raise: the end says
// which, and why (the block has no model, or its model raises none).
struct UnraisedCase {
    const char* name;
    std::vector<unsigned> irqs;
    const char* says;
};

void PrintTo(const UnraisedCase& c, std::ostream* os) { *os << c.name; }

class Unraised : public ::testing::TestWithParam<UnraisedCase> {};

TEST_P(Unraised, TheSleepSaysWhichEnabledInterruptHasNoModel) {
    const UnraisedCase& c = GetParam();
    Board b(Firmware());
    Patch16(b, Firmware().address_of("function") & ~1u, 0xBF30);  // WFI
    std::uint32_t iser[2] = {};
    for (unsigned irq : c.irqs) iser[irq / 32] |= 1u << (irq % 32);
    ASSERT_TRUE(b.write_memory(0xE000E100, reinterpret_cast<const std::uint8_t*>(iser), sizeof iser));
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Asleep) << r.message;
    EXPECT_NE(r.message.find(std::string("no enabled interrupt has anything left to raise it: ") + c.says),
              std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.substr(r.message.size() - std::string(c.says).size()), c.says) << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unraised,
    ::testing::Values(
        UnraisedCase{"timer0", {11}, "IRQ 11 (TIMER0) is enabled, but TIMER0 is not modelled"},
        UnraisedCase{"radio", {1}, "IRQ 1 (FRC_PRI) is enabled, but FRC is not modelled"},
        UnraisedCase{"gpio_model_without_interrupts", {10},
                     "IRQ 10 (GPIO_EVEN) is enabled, but the GPIO model raises no interrupt"},
        UnraisedCase{"unnamed_line", {50}, "IRQ 50 is enabled, but no block of the chip raises it"},
        UnraisedCase{"two_and_usart0_left_out", {13, 24, 37},
                     "IRQ 24 (CMU) is enabled, but the CMU model raises no interrupt; "
                     "IRQ 37 (WTIMER1) is enabled, but WTIMER1 is not modelled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, WriteToFlashEntersDefaultHandlerAndSaysWhere) {
    Board b(Firmware());
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    b.type("x");
    b.prepare_call("ReadString", {0x00000200, 4});
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Faulted) << r.message;
    EXPECT_NE(r.message.find("Default_Handler"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("flash"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("ReadString"), std::string::npos) << r.message;
    ASSERT_TRUE(b.fault().has_value());
    EXPECT_EQ(b.fault()->address, 0x00000200u);
}

TEST(Faults, UndefinedInstructionIsAUsageFault) {
    Board b(Firmware());
    const std::uint32_t function = Firmware().address_of("function") & ~1u;
    Patch16(b, function, 0xDE00);  // UDF #0
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    const sim::RunResult r = b.run();
    std::printf("%s\n", r.message.c_str());
    EXPECT_EQ(r.end, End::Faulted) << r.message;
    EXPECT_NE(r.message.find("undefined instruction"), std::string::npos) << r.message;
    ASSERT_TRUE(b.fault().has_value());
    EXPECT_EQ(b.fault()->pc, function);
    // The frame the core pushed holds the faulting PC, as a handler would see it.
    const std::uint32_t sp = b.reg(UC_ARM_REG_SP);
    EXPECT_EQ(b.read_word(sp + 24), function);
    EXPECT_EQ(b.reg(UC_ARM_REG_LR), 0xFFFFFFF9u);
}

// What the fault status registers hold after each kind of fault, as a
// HardFault handler would read them (UsageFault and BusFault are disabled
// in the demo, so each escalates), and what the end line makes of them.
enum class Broken { ReadUnmapped, WriteFlash, FetchUnmapped, Undefined };

struct StatusCase {
    const char* name;
    Broken broken;
    std::uint32_t cfsr;
    std::uint32_t bfar;
    const char* says;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class FaultStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FaultStatus, IsWhatTheChipRecords) {
    const StatusCase& c = GetParam();
    Board b(Firmware());
    const std::uint32_t function = Firmware().address_of("function") & ~1u;
    if (c.broken == Broken::FetchUnmapped) {
        PatchWord(b, 4, 0x00200001);
        b.warm_reset();
    } else if (c.broken == Broken::Undefined) {
        Patch16(b, function, 0xDE00);
        b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    } else {
        ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
        b.type("x");
        if (c.broken == Broken::ReadUnmapped) b.prepare_call("WriteString", {0x30000000});
        else b.prepare_call("ReadString", {0x00000200, 4});
    }
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Faulted) << r.message;
    EXPECT_EQ(b.read_word(0xE000ED28), c.cfsr);        // CFSR
    EXPECT_EQ(b.read_word(0xE000ED2C), 0x40000000u);   // HFSR: FORCED
    EXPECT_EQ(b.read_word(0xE000ED38), c.bfar);        // BFAR
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("escalated to HardFault (HFSR.FORCED)"), std::string::npos) << r.message;
    // The stacked PC is the faulting instruction's.
    ASSERT_TRUE(b.fault().has_value());
    EXPECT_EQ(b.read_word(b.reg(UC_ARM_REG_SP) + 24), b.fault()->pc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultStatus,
    ::testing::Values(
        StatusCase{"read_unmapped", Broken::ReadUnmapped, 0x00008200, 0x30000000,
                   "precise data bus error (BFSR.PRECISERR) at 0x30000000 (BFAR)"},
        StatusCase{"store_to_flash", Broken::WriteFlash, 0x00000400, 0, "imprecise data bus error (BFSR.IMPRECISERR)"},
        StatusCase{"fetch_unmapped", Broken::FetchUnmapped, 0x00000100, 0,
                   "bus error on an instruction fetch (BFSR.IBUSERR)"},
        StatusCase{"undefined", Broken::Undefined, 0x00010000, 0, "undefined instruction (UFSR.UNDEFINSTR)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, ReadOfUnmappedMemoryIsABusFault) {
    Board b(Firmware());
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    b.prepare_call("WriteString", {0x30000000});
    const sim::RunResult r = b.run();
    EXPECT_EQ(r.end, End::Faulted) << r.message;
    EXPECT_NE(r.message.find("bus fault"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("0x30000000"), std::string::npos) << r.message;
}

// The debugger reads a register as the firmware would, once: a word read of
// RXDATA takes one received byte, not one for each of its four bytes.
// The waveform file ended while the dialogue goes on: the bytes sent after
// it reach no writer that is gone (under the sanitizers, a use after free).
TEST(Waveforms, TheDialogueGoesOnAfterTheFileIsFinished) {
    Board b(Firmware());
    b.write_waveforms(std::make_unique<std::ostringstream>());
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    b.finish_waveforms();
    const sim::RunResult r = Converse(b, "42\r");
    EXPECT_EQ(r.end, End::Halted) << r.message;
    EXPECT_EQ(b.output(), Transcript("42", "42", "47"));
}

TEST(DebuggerAccess, AWordReadOfRxdataTakesOneByte) {
    constexpr std::uint32_t kRxdata = 0x4001001C;
    Board b(Firmware());
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    b.input({sim::InputChunk::When::Now, 0, true, "ab"});
    std::uint8_t word[4] = {};
    ASSERT_TRUE(b.read_memory(kRxdata, word, 4));
    EXPECT_EQ(word[0], 'a');
    std::uint8_t next = 0;
    ASSERT_TRUE(b.read_memory(kRxdata, &next, 1));
    EXPECT_EQ(next, 'b') << "the second byte is still there";
}

// ---- interrupt requests ----------------------------------------------------------------

// USART0's request lines reach the NVIC at the chip's levels: pending while
// a flag and its IEN bit are set, and still pending after the flag drops,
// until ICPR clears it.  The demo enables RXDATAV in IEN but no interrupt in
// the NVIC, so nothing is taken.
TEST(Interrupts, Usart0RequestLinesPendTheirInterrupts) {
    constexpr std::uint32_t kIen = 0x4001004C, kIspr0 = 0xE000E200, kIcpr0 = 0xE000E280, kIabr0 = 0xE000E300;
    constexpr std::uint32_t kRx = 1u << 12, kTx = 1u << 13;
    Board b(Firmware());
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    EXPECT_EQ(b.read_word(kIspr0) & (kRx | kTx), 0u);
    const std::uint32_t ien = b.read_word(kIen);
    ASSERT_EQ(ien & 0x4u, 0x4u);  // RXDATAV, from Terminal_setup
    // TXBL is set while the transmit buffer has room.
    PatchWord(b, kIen, ien | 0x2u);
    EXPECT_EQ(b.read_word(kIspr0) & (kRx | kTx), kTx);
    PatchWord(b, kIen, ien);
    EXPECT_EQ(b.read_word(kIspr0) & kTx, kTx);
    PatchWord(b, kIcpr0, kTx);
    EXPECT_EQ(b.read_word(kIspr0) & kTx, 0u);
    // A byte raises RX until ReadChar takes it; the pend stays.
    b.type("4");
    ASSERT_EQ(b.run(Board::Until::Input).end, End::InputWanted);
    EXPECT_EQ(b.output(), "Enter a number: 4");
    EXPECT_EQ(b.read_word(kIspr0) & kRx, kRx);
    EXPECT_EQ(b.read_word(kIabr0), 0u);
    PatchWord(b, kIcpr0, kRx);
    EXPECT_EQ(b.read_word(kIspr0) & kRx, 0u);
}

// ---- input held back, in a checkpoint ---------------------------------------------

// A script's chunks held back cost a checkpoint a pointer per block of them,
// not a copy of each, and a file's bytes are shared: 20 000 chunks held, or
// 4 MiB, add less than 64 KB.
TEST(HeldInput, ACheckpointSharesTheChunksHeldBack) {
    using When = sim::InputChunk::When;
    Board few(Firmware()), many(Firmware()), file(Firmware());
    few.input({When::WhenWaiting, 0, false, "42\r"});
    many.input({When::WhenWaiting, 0, false, "42\r"});
    for (int i = 0; i < 20'000; ++i) many.input({When::WhenWaiting, 0, false, "9\r"});
    file.input({When::WhenWaiting, 0, false, "42\r" + std::string(4 << 20, 'a')});
    const std::size_t base = few.save().fixed_bytes;
    EXPECT_LT(many.save().fixed_bytes - base, 64u * 1024) << "bytes for 20 000 chunks held";
    EXPECT_LT(file.save().fixed_bytes - base, 64u * 1024) << "bytes for a file of 4 MiB held";
}

// What the board adds to a chunk it shares with a checkpoint goes into a
// copy: back at the checkpoint, the chunk is as it was then.
TEST(HeldInput, TypingIntoAChunkAfterACheckpointLeavesTheCheckpointAsItWas) {
    Board b(Firmware());
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, "4"});
    const Board::Saved before = b.save();
    b.type_live("2\r");  // joins the chunk still held: "42\r"
    ASSERT_EQ(b.run().end, End::Halted);
    EXPECT_EQ(b.output(), Transcript("42", "42", "47"));
    b.restore(before);
    b.restore_transcript({});
    b.type_live("7\r");
    ASSERT_EQ(b.run().end, End::Halted);
    EXPECT_EQ(b.output(), Transcript("47", "47", "52"));
}

}  // namespace
