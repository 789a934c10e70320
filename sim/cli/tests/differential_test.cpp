// Random byte streams through the real image, each checked against the plain
// reference of the input rules: the whole dialogue from power-on under random
// timing, and each input routine called by name after Terminal_setup.
//
// The board may lose bytes by design (before the receiver is on, a fourth
// frame into a full receiver, an echo into a full transmit buffer).  The
// expected output is the reference applied to exactly the bytes the USART
// model says the firmware could hear, minus exactly the echo bytes it says
// were lost; so a firmware that reads, echoes or stores one byte differently
// fails, and so does one that loses a byte the model cannot explain.
//
// The CTest runs use a fixed base seed.  By hand:
//   DIFF_SEED=N   base seed (run i uses seed N + i)
//   DIFF_RUNS=N   runs per test
// A failing run prints its seed, its input as a C string with the timing and,
// for the dialogue, an efr32sim script that replays it.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reference.hpp"
#include "sim/board.hpp"
#include "sim/chip/usart.hpp"
#include "sim/cli/script.hpp"
#include "tests/support/images.hpp"

namespace {

using sim::Board;
using sim::Cycles;
using sim::End;
using sim::InputChunk;
using Loss = sim::Usart::Loss;

const elf::Image& Firmware() { return test_support::firmware(); }

constexpr std::uint32_t kHeap = 0x20000000, kHeapEnd = 0x20001000;
constexpr std::uint32_t kN = 0x20001000;
constexpr std::uint32_t kStackBase = 0x20001008, kStackTop = 0x20002008;
constexpr std::uint32_t kMaxStackDepth = 80;
constexpr std::uint32_t kRxdata = sim::Usart::kBase + sim::Usart::kRxdata;
constexpr std::string_view kPrompt = "Enter a number: ";
// The LFXO's start-up (LFXOCTRL's reset TIMEOUT: 32768 crystal cycles, one
// second) and ten times the longest plan after it (three pauses of under half
// a million cycles, the prompt, the echo and the result lines): reaching it
// means the firmware went somewhere it should not.
constexpr Cycles kRunLimit = 19'000'000 + 20'000'000;
// Enough failing runs to see a pattern.  A firmware that spins until the
// limit in every run would take minutes to fail them all.
constexpr std::size_t kShownFailures = 5;
constexpr std::size_t kGiveUpAfter = 50;

// ---- settings from the environment ---------------------------------------------

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::stoull(v, nullptr, 0);
}

std::uint64_t BaseSeed() { return EnvNumber("DIFF_SEED", 20250601); }
std::size_t Runs(std::size_t fallback) { return static_cast<std::size_t>(EnvNumber("DIFF_RUNS", fallback)); }

// ---- text for people ----------------------------------------------------------

// Quoted text with the usual escapes; other bytes as `byte_format` gives them.
std::string Quote(std::string_view s, const char* byte_format) {
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b >= 0x20 && b < 0x7F) {
                    out += c;
                } else {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, byte_format, b);
                    out += esc;
                }
        }
    }
    return out + "\"";
}

// A C string literal.  Octal escapes have three digits, so a digit that
// follows cannot join them as it would a \x escape.
std::string CString(std::string_view s) { return Quote(s, "\\%03o"); }

// The quoted text of a script's send line: there \x takes exactly two digits.
std::string ScriptString(std::string_view s) { return Quote(s, "\\x%02X"); }

std::string Hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

const char* KindName(Loss::Kind k) {
    switch (k) {
        case Loss::Kind::TxOverflow: return "echo lost to a full transmit buffer (TXOF)";
        case Loss::Kind::RxOverflow: return "lost to a full receiver (RXOF)";
        case Loss::Kind::RxNotReceived: return "not received (receiver not on)";
    }
    return "?";
}

// ---- random input -------------------------------------------------------------

class Gen {
  public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
    }
    bool chance(unsigned percent) { return between(0, 99) < percent; }
    std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
    template <typename T>
    T pick(std::initializer_list<T> options) {
        return *(options.begin() + between(0, options.size() - 1));
    }

    // One byte, weighted towards what the routines care about, with enough
    // of everything else to reach the skipping paths.
    char byte(bool hexy) {
        const auto w = between(0, 99);
        if (hexy) {
            if (w < 30) return digit();
            if (w < 55) return static_cast<char>(pick({'a', 'b', 'c', 'd', 'e', 'f', 'A', 'B', 'C', 'D', 'E', 'F'}));
            if (w < 60) return pick({'x', 'X', 'g', 'G', '@', '`'});  // just outside the letter ranges
        } else {
            if (w < 45) return digit();
            if (w < 53) return '-';
            if (w < 60) return letter();
        }
        if (w < 69) return '\r';
        if (w < 75) return '\n';
        if (w < 83) return static_cast<char>(between(0x80, 0xFF));
        if (w < 87) return '\0';
        if (w < 90) return '-';
        return pick({' ', '+', '.', '/', ':', '\t', '\x7F', '\x1B', '\x08', '\x01'});
    }
    char digit() { return static_cast<char>('0' + between(0, 9)); }
    char letter() {
        const auto i = between(0, 51);
        return static_cast<char>(i < 26 ? 'a' + i : 'A' + (i - 26));
    }
    char line_end() { return chance(60) ? '\r' : '\n'; }
    // A byte of text for ReadString: anything but a line end.
    char text_byte() {
        for (;;) {
            const char c = chance(70) ? (chance(50) ? letter() : digit()) : static_cast<char>(between(0, 255));
            if (c != '\r' && c != '\n') return c;
        }
    }

    std::string random_bytes(std::size_t length, bool hexy) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i) s += byte(hexy);
        return s;
    }

    // What a person might type for a number, and what a line noise might.
    std::string number_stream(bool hexy) {
        const auto shape = between(0, 99);
        if (shape < 40) return random_bytes(between(0, 16), hexy);
        if (shape < 55) {
            // Around the edge of the range, where one digit more or less is kept.
            const std::uint64_t edge = hexy ? 0xFFFFFFFFull : 2147483647ull;
            const std::uint64_t v = chance(50) ? edge - between(0, 12) : edge + between(1, 12);
            const std::string digits = hexy ? Hex(v).substr(2) : std::to_string(chance(20) ? v / 10 : v);
            std::string s = !hexy && chance(40) ? "-" : "";
            s += digits + random_bytes(chance(30) ? between(1, 3) : 0, hexy);
            if (chance(90)) s += line_end();
            return s;
        }
        if (shape < 80) {
            std::string s = random_bytes(chance(25) ? between(1, 2) : 0, hexy);
            if (!hexy && chance(30)) s += '-';
            if (hexy && chance(25)) s += "0x";
            const auto digits = between(1, 12);
            for (std::uint64_t i = 0; i < digits; ++i) {
                s += hexy ? "0123456789abcdefABCDEF"[between(0, 21)] : digit();
                if (chance(6)) s += byte(hexy);
            }
            if (chance(90)) s += line_end();
            return s + random_bytes(between(0, 4), hexy);
        }
        return random_bytes(between(17, 48), hexy);
    }

    std::string string_stream(std::uint32_t capacity) {
        if (chance(50)) return random_bytes(between(0, capacity + 6), false);
        std::string s;
        const auto length = between(0, capacity + 4);
        for (std::uint64_t i = 0; i < length; ++i) s += text_byte();
        if (chance(75)) s += line_end();
        return s + random_bytes(between(0, 3), false);
    }

  private:
    std::mt19937_64 rng_;
};

// ---- timing -----------------------------------------------------------------------

// When the image reaches two points of its start-up, the same from every
// power-on (nothing before them depends on RAM or input).
struct Landmarks {
    Cycles receiver_on = 0;    // Terminal_setup writes RXEN
    Cycles prompt_starts = 0;  // main calls WriteString for the prompt
};

const Landmarks& Times() {
    static const Landmarks times = [] {
        sim::BoardConfig config;
        config.trace = true;
        Board b(Firmware(), config);
        b.add_breakpoint(Firmware().address_of("WriteString") & ~1u);
        Landmarks l;
        const sim::RunResult r = b.run();
        if (r.end == End::Breakpoint) l.prompt_starts = r.cycles;
        for (const sim::Access& a : b.trace()) {
            if (a.block == "USART0" && a.reg == "CMD" && a.write && (a.value & sim::Usart::kCmdRxen) != 0) {
                l.receiver_on = a.when;
                break;
            }
        }
        return l;
    }();
    return times;
}

enum class Flavour {
    Asked,      // typed when the firmware waits, paced, a few pauses
    TypeAhead,  // the first bytes go out from power-on while the prompt is being sent
    Bursts,     // no pacing and long pauses: the receiver overflows
    Call,       // input to a routine called by name
};

struct Plan {
    std::string bytes;  // everything the terminal would send, in order
    std::string script;  // efr32sim --script text; the chunks are parsed from it
    std::vector<InputChunk> chunks;
    std::string timing;  // the same, in words
};

unsigned BurstPercent(Flavour f) {
    switch (f) {
        case Flavour::Asked: return 4;
        case Flavour::TypeAhead: return 12;
        // Bursts overflow the receiver.  A routine starts with the transmitter
        // idle, and only bursts close together fill it far enough to lose an echo.
        case Flavour::Bursts:
        case Flavour::Call: return 50;
    }
    return 0;
}

InputChunk RandomChunk(Gen& g, Flavour f, bool first) {
    InputChunk c;
    const auto w = g.between(0, 99);
    c.burst = g.chance(BurstPercent(f));
    if (first) {
        switch (f) {
            case Flavour::Asked:
                if (w < 85) {
                    c.when = InputChunk::When::WhenWaiting;
                } else {
                    // Not in step with the firmware: some of it while the prompt still goes out.
                    c.when = InputChunk::When::AfterDelay;
                    c.delay = Times().prompt_starts + g.between(10000, 150000);
                }
                return c;
            case Flavour::TypeAhead:
                if (w < 80) {
                    // From a little before the receiver is on to the end of the prompt.
                    c.when = InputChunk::When::AfterDelay;
                    const Cycles early = std::min<Cycles>(Times().prompt_starts, 6000);
                    c.delay = Times().prompt_starts - early + g.between(0, early + 28000);
                } else {
                    c.when = InputChunk::When::Now;  // at power-on: the first bytes go unheard
                }
                return c;
            case Flavour::Bursts:
                if (w < 50) {
                    c.when = InputChunk::When::WhenWaiting;
                } else {
                    c.when = InputChunk::When::AfterDelay;
                    c.delay = Times().prompt_starts + g.between(0, 60000);
                }
                return c;
            case Flavour::Call:
                // Not AfterDelay: that counts from the last input queued, long
                // before the call, so it would be the same as Now.
                c.when = w < 55 ? InputChunk::When::WhenWaiting : InputChunk::When::Now;
                return c;
        }
    }
    const unsigned pauses = f == Flavour::Bursts ? 30 : 12;
    if (w < 45) {
        c.when = InputChunk::When::WhenWaiting;
    } else if (w < 65) {
        c.when = InputChunk::When::Now;
    } else if (w < 100 - pauses) {
        // Typed while the echo of the last chunk is still going out; under a
        // frame apart, the transmit buffer may still be full.
        c.when = InputChunk::When::AfterDelay;
        c.delay = g.chance(50) ? g.between(0, 1600) : g.between(0, 6000);
    } else {
        c.when = InputChunk::When::AfterDelay;
        c.delay = g.between(10000, 400000);
    }
    return c;
}

// The end of `frames` back-to-back 8N1 frames at the default 115 200 baud,
// from their first start bit.
Cycles FramesEnd(std::size_t frames) {
    return static_cast<Cycles>(std::llround(static_cast<long double>(frames) * 10 * 19'000'000 / 115'200));
}

struct Piece {
    InputChunk chunk;
    std::string bytes;
};

// A frame on PA1 when the receiver is switched on is caught part way: the
// receiver locks onto a falling edge inside it and can stay out of step for
// the rest of a back-to-back stream, as on the chip, which no reference of
// the rules predicts.  So the pieces queued before the firmware first waits
// are split where the receiver comes on: what fits before goes as planned,
// the rest starts as the receiver comes on.
std::vector<Piece> ClearOfTheReceiverSwitchOn(std::vector<Piece> pieces) {
    const Cycles on = Times().receiver_on;
    Cycles queued = 0, line_free = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Piece& p = pieces[i];
        if (p.chunk.when == InputChunk::When::WhenWaiting) break;
        const Cycles at = p.chunk.when == InputChunk::When::AfterDelay ? queued + p.chunk.delay : queued;
        const Cycles start = p.chunk.burst ? at : std::max(at, line_free);
        if (start >= on) break;
        const Cycles before = queued;
        queued = at;
        if (p.chunk.burst) continue;  // no frame on the line
        std::size_t fit = 0;
        while (fit < p.bytes.size() && start + FramesEnd(fit + 1) <= on) ++fit;
        line_free = start + FramesEnd(fit);
        if (fit == p.bytes.size()) continue;
        // A delay counts from the chunk queued last: this one, unless nothing
        // of it is left to queue.
        Piece rest{p.chunk, p.bytes.substr(fit)};
        rest.chunk.when = InputChunk::When::AfterDelay;
        rest.chunk.delay = on - (fit == 0 ? before : queued);
        p.bytes.resize(fit);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
        if (fit == 0) pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    return pieces;
}

Plan MakePlan(Gen& g, std::string bytes, Flavour f) {
    Plan plan;
    plan.bytes = std::move(bytes);
    const std::size_t len = plan.bytes.size();
    const std::size_t pieces = len == 0 ? 1 : g.between(1, std::min<std::size_t>(len, 4));
    std::vector<std::size_t> cuts = {0, len};
    while (cuts.size() < pieces + 1) {
        const std::size_t at = g.between(1, len - 1);  // more than one piece: len >= 2
        if (std::find(cuts.begin(), cuts.end(), at) == cuts.end()) cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<Piece> planned;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        planned.push_back({RandomChunk(g, f, i == 0), plan.bytes.substr(cuts[i], cuts[i + 1] - cuts[i])});
    if (f != Flavour::Call) planned = ClearOfTheReceiverSwitchOn(std::move(planned));

    bool burst = false;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const InputChunk& c = planned[i].chunk;
        const std::string& piece = planned[i].bytes;
        if (c.burst != burst) plan.script += c.burst ? "burst on\n" : "burst off\n";
        burst = c.burst;
        std::string when;
        switch (c.when) {
            case InputChunk::When::Now:
                when = i == 0 ? (f == Flavour::Call ? "before the call" : "at power-on") : "right after the last chunk";
                break;
            case InputChunk::When::AfterDelay:
                plan.script += "delay " + std::to_string(c.delay) + "\n";
                when = std::to_string(c.delay) + " cycles after " + (i == 0 ? "power-on" : "the last chunk was queued");
                break;
            case InputChunk::When::WhenWaiting:
                plan.script += "wait\n";
                when = "once the firmware waits for input";
                break;
        }
        plan.script += "send " + ScriptString(piece) + "\n";
        plan.timing += "  " + std::to_string(i + 1) + ". " + when + (c.burst ? ", all at once: " : ", paced: ") +
                       CString(piece) + "\n";
    }
    // What runs is what the script says, so the script replays it exactly.
    plan.chunks = sim::parse_script(plan.script);
    return plan;
}

// ---- one run's findings ---------------------------------------------------------

struct Report {
    std::uint64_t seed = 0;
    std::string setup;  // board and call, in words
    std::optional<Plan> plan;
    std::string replay;  // how to replay outside the test, when there is a way
    std::string detail;  // what the board did
    std::vector<std::string> problems;

    void check(bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    }

    std::string text() const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string s = "seed " + std::to_string(seed) + "; rerun with DIFF_SEED=" + std::to_string(seed) +
                        " DIFF_RUNS=1 sim_differential_test --gtest_filter=" + test->test_suite_name() + "." +
                        test->name() + "\n";
        s += setup;
        if (plan) s += "input " + CString(plan->bytes) + ", in chunks:\n" + plan->timing;
        s += replay;
        s += detail;
        for (const std::string& p : problems) s += "  * " + p + "\n";
        return s;
    }
};

struct Tally {
    std::size_t runs = 0, failed = 0, finished = 0, waiting = 0;  // finished: halted, or returned
    std::size_t with_tx_loss = 0, with_rx_overflow = 0, with_unheard = 0;
    std::uint32_t deepest_stack = 0;
};

// Runs `body` once per seed and reports the failing runs.
template <typename Body>
Tally ForEachRun(std::size_t default_runs, std::uint64_t salt, Body body) {
    Tally tally;
    const std::uint64_t base = BaseSeed();
    const std::size_t runs = Runs(default_runs);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < runs; ++i) {
        const std::uint64_t seed = base + i;
        Gen g(seed * 0x9E3779B97F4A7C15ull ^ salt);
        Report report;
        report.seed = seed;
        body(g, report, tally);
        ++tally.runs;
        if (!report.problems.empty() && ++tally.failed <= kShownFailures) ADD_FAILURE() << report.text();
        if (tally.failed == kGiveUpAfter) break;
    }
    if (tally.failed > kShownFailures) {
        ADD_FAILURE() << tally.failed << " of " << tally.runs << " runs failed"
                      << (tally.runs < runs ? " (stopped there, of " + std::to_string(runs) + ")" : "")
                      << "; the first " << kShownFailures << " are shown above";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu runs from seed %llu in %.2f s: %zu finished, %zu waiting; with echo lost %zu, receiver "
                "overflow %zu, bytes unheard %zu",
                tally.runs, static_cast<unsigned long long>(base), seconds, tally.finished, tally.waiting,
                tally.with_tx_loss, tally.with_rx_overflow, tally.with_unheard);
    if (tally.deepest_stack != 0) std::printf("; deepest stack %u bytes", tally.deepest_stack);
    std::printf("\n");
    ::testing::Test::RecordProperty("runs", static_cast<int>(tally.runs));
    if (tally.deepest_stack != 0) ::testing::Test::RecordProperty("deepest_stack_bytes", static_cast<int>(tally.deepest_stack));
    return tally;
}

// A random generator that stops finding the cases that matter would pass
// quietly; over a full set of runs each of them has to turn up.  An echo that
// waited for TXBL would never be lost, and would show here too.
struct Wanted {
    bool tx_loss = true, unheard = false;
};

void ExpectCoverage(const Tally& t, Wanted wanted) {
    if (t.runs < 200) return;
    EXPECT_GT(t.finished, 0u) << "no run reached the end";
    EXPECT_GT(t.waiting, 0u) << "no run ran out of input";
    EXPECT_GT(t.with_rx_overflow, 0u) << "no run overflowed the receiver";
    if (wanted.tx_loss) {
        EXPECT_GT(t.with_tx_loss, 0u) << "no run lost an echo: the timing no longer reaches TXOF";
    }
    if (wanted.unheard) {
        EXPECT_GT(t.with_unheard, 0u) << "no run typed before the receiver was on";
    }
}

// ---- what the board lost, and what the firmware should then have done ---------------

// The USART's record, from `first` on, split by direction.  RX indices are
// taken relative to `rx_base`, TX ones to `tx_base`.
struct Losses {
    std::vector<Loss> rx, tx;
};

Losses LossesSince(Board& b, std::size_t first, std::size_t rx_base, std::size_t tx_base) {
    Losses l;
    const auto& all = b.usart().losses();
    for (std::size_t i = first; i < all.size(); ++i) {
        Loss x = all[i];
        if (x.kind == Loss::Kind::TxOverflow) {
            x.index -= tx_base;
            l.tx.push_back(x);
        } else {
            x.index -= rx_base;
            l.rx.push_back(x);
        }
    }
    return l;
}

std::string Describe(const Losses& l) {
    std::string s;
    for (const auto* list : {&l.rx, &l.tx}) {
        for (const Loss& x : *list) {
            s += "    " + std::string(list == &l.rx ? "input byte " : "output byte ") + std::to_string(x.index) + " " +
                 CString(std::string(1, static_cast<char>(x.byte))) + " at cycle " + std::to_string(x.when) + ": " +
                 KindName(x.kind) + "\n";
        }
    }
    return s.empty() ? "    none\n" : s;
}

// The bytes that reached the firmware's receiver: those delivered, minus the
// ones the model reports lost.  Each reported loss has to name a delivered
// byte, as it was sent.
std::string Heard(const std::string& sent, std::size_t delivered, const Losses& l, Report& r) {
    r.check(delivered <= sent.size(), std::to_string(delivered) + " bytes arrived, but only " +
                                          std::to_string(sent.size()) + " were sent");
    delivered = std::min(delivered, sent.size());
    std::vector<bool> lost(delivered, false);
    for (const Loss& x : l.rx) {
        if (x.index >= delivered || static_cast<unsigned char>(sent[x.index]) != x.byte) {
            r.check(false, "the model reports input byte " + std::to_string(x.index) + " lost, which was not sent");
            continue;
        }
        lost[x.index] = true;
    }
    std::string heard;
    for (std::size_t i = 0; i < delivered; ++i)
        if (!lost[i]) heard += sent[i];
    return heard;
}

// What the terminal should have shown: the reference's bytes without the
// lost echoes.  Only echoes may be lost (every other byte waits for TXBL),
// so each loss must fall in [echo_from, echo_to) and be the byte the
// reference has there.
std::string WithoutLostEchoes(const std::string& expected, const Losses& l, std::size_t echo_from,
                              std::size_t echo_to, Report& r) {
    std::vector<bool> gone(expected.size(), false);
    for (const Loss& x : l.tx) {
        const bool in_echo = x.index >= echo_from && x.index < echo_to;
        const bool same = x.index < expected.size() && static_cast<unsigned char>(expected[x.index]) == x.byte;
        r.check(in_echo && same, "output byte " + std::to_string(x.index) + " " +
                                     CString(std::string(1, static_cast<char>(x.byte))) +
                                     " was lost to a full transmit buffer, but the reference has " +
                                     (x.index < expected.size() ? CString(expected.substr(x.index, 1)) : "nothing") +
                                     " there" + (in_echo ? "" : ", outside the echo"));
        if (x.index < expected.size()) gone[x.index] = true;
    }
    std::string out;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!gone[i]) out += expected[i];
    return out;
}

// The bytes still in the receiver, read out as the firmware would have.
std::string DrainReceiver(Board& b) {
    std::string left;
    while ((b.usart().peek_if() & sim::Usart::kIfRxdatav) != 0 && left.size() < 8) {
        std::uint8_t byte = 0;
        b.read_memory(kRxdata, &byte, 1);
        left += static_cast<char>(byte);
    }
    return left;
}

// The model's warnings that the firmware's design accepts.  Any other (RXDATA
// read while empty, a register width, the baud rate, a fault) is a fault.
bool Accepted(const sim::Warning& w) {
    static const char* const kAccepted[] = {
        "fits, but wait for TXBL first",  // an echo into a half-full buffer
        "lost (TXOF)",
        "from the terminal not received",
        "overwrote it in the shift register (RXOF)",
        "counted, no longer told one by one",  // past the first few TXOF or RXOF losses
    };
    return std::any_of(std::begin(kAccepted), std::end(kAccepted),
                       [&](const char* part) { return w.message.find(part) != std::string::npos; });
}

// A firmware that polls wrongly can raise a warning every few cycles until
// the cycle limit, which takes long and fills memory: stop it early.
void StopOnAWarningFlood(Board& b) {
    b.set_warning_sink([&b, unexpected = std::size_t{0}](const sim::Warning& w) mutable {
        if (!Accepted(w) && ++unexpected == 100) b.request_stop();
    });
}

void CheckWarnings(const Board& b, Report& r) {
    std::size_t unexpected = 0;
    for (const sim::Warning& w : b.warnings()) {
        if (!Accepted(w) && ++unexpected <= 3) {
            r.check(false, "unexpected warning at cycle " + std::to_string(w.when) + ": [" + w.block + "] " + w.message);
        }
    }
    if (unexpected > 3) r.check(false, std::to_string(unexpected - 3) + " more unexpected warnings");
}

void CheckNoFault(const Board& b, const sim::RunResult& run, Report& r) {
    r.check(run.end != End::Faulted && !b.fault().has_value(),
            "faulted: " + run.message + (b.fault() ? " (" + b.fault()->kind + ": " + b.fault()->detail + ")" : ""));
}

void Tell(Report& r, const sim::RunResult& run, const std::string& heard, const Losses& l, const std::string& want,
          const std::string& got) {
    r.detail += std::string("ended: ") + sim::to_string(run.end) + " (" + run.message + ") at cycle " +
                std::to_string(run.cycles) + "\n";
    r.detail += "heard by the firmware: " + CString(heard) + "\nlosses the model reported:\n" + Describe(l);
    r.detail += "expected output: " + CString(want) + "\nactual output:   " + CString(got) + "\n";
}

void Count(Tally& t, const Losses& l) {
    const auto has = [&](Loss::Kind k) {
        const auto& list = k == Loss::Kind::TxOverflow ? l.tx : l.rx;
        return std::any_of(list.begin(), list.end(), [&](const Loss& x) { return x.kind == k; });
    };
    t.with_tx_loss += has(Loss::Kind::TxOverflow);
    t.with_rx_overflow += has(Loss::Kind::RxOverflow);
    t.with_unheard += has(Loss::Kind::RxNotReceived);
}

// ---- the dialogue from power-on ------------------------------------------------------

void DialogueRun(Gen& g, Report& r, Tally& tally, Flavour flavour) {
    sim::BoardConfig config;
    config.ram_seed = g.u32();
    config.track_memory = true;
    config.checked_variables = {"n"};
    r.plan = MakePlan(g, g.number_stream(false), flavour);
    const Plan& plan = *r.plan;
    r.setup = "power-on with RAM seed " + Hex(config.ram_seed) + "\n";
    r.replay = "replay: efr32sim --ram-seed " + Hex(config.ram_seed) + " --script repro.txt " + FIRMWARE_ELF +
               "\n----- repro.txt -----\n" + plan.script + "---------------------\n";

    Board b(Firmware(), config);
    StopOnAWarningFlood(b);
    b.paint_stack();
    for (const InputChunk& c : plan.chunks) b.input(c);
    const sim::RunResult run = b.run(Board::Until::Halt, kRunLimit);
    CheckNoFault(b, run, r);

    const Losses losses = LossesSince(b, 0, 0, 0);
    const std::string heard = Heard(plan.bytes, b.usart().rx_arrivals(), losses, r);
    for (const Loss& x : losses.rx) {
        if (x.kind == Loss::Kind::RxNotReceived) {
            r.check(x.when <= Times().receiver_on, "input byte " + std::to_string(x.index) +
                                                       " went unheard at cycle " + std::to_string(x.when) +
                                                       ", after the receiver was turned on at cycle " +
                                                       std::to_string(Times().receiver_on));
        }
    }
    const reference::DialogueResult ref = reference::Dialogue(heard);
    const reference::ReadIntResult typed = reference::ReadInt(heard);
    const std::size_t echo_to = kPrompt.size() + typed.sent.size() - (typed.finished ? 2 : 0);
    const std::string want = WithoutLostEchoes(ref.sent, losses, kPrompt.size(), echo_to, r);
    Tell(r, run, heard, losses, want, b.output());

    const End end = ref.finished ? End::Halted : End::WaitingForInput;
    r.check(run.end == end, std::string("ended ") + sim::to_string(run.end) + ", the reference says " +
                                sim::to_string(end));
    r.check(b.output() == want, "the output differs from the reference");
    const std::string left = DrainReceiver(b);
    r.check(left == heard.substr(ref.consumed), "left unread: " + CString(left) + ", the reference leaves " +
                                                    CString(heard.substr(ref.consumed)));

    const sim::MemoryReport m = b.memory_report();
    for (const auto& [from, to] : m.written) {
        const bool in_n = from >= kN && to <= kN + 4;
        const bool in_stack = from >= kStackBase && to <= kStackTop;
        r.check(in_n || in_stack, "RAM written outside n and the stack: " + Hex(from) + ".." + Hex(to));
    }
    r.check(m.read_before_write.empty(), "n was read before it was written");
    const std::uint32_t depth = b.stack_depth();
    r.check(depth > 0 && depth <= kMaxStackDepth, "stack depth " + std::to_string(depth) + " bytes");
    tally.deepest_stack = std::max(tally.deepest_stack, depth);
    CheckWarnings(b, r);

    tally.finished += run.end == End::Halted;
    tally.waiting += run.end == End::WaitingForInput;
    Count(tally, losses);
}

TEST(Dialogue, TypedWhenAsked) {
    ASSERT_GT(Times().receiver_on, 0u);
    ASSERT_GT(Times().prompt_starts, Times().receiver_on);
    const Tally t = ForEachRun(700, 1, [](Gen& g, Report& r, Tally& tally) { DialogueRun(g, r, tally, Flavour::Asked); });
    // Typed in step with the firmware, an echo is lost only now and then.
    ExpectCoverage(t, {.tx_loss = false});
}

TEST(Dialogue, TypeAheadWhileThePromptGoesOut) {
    ASSERT_GT(Times().prompt_starts, Times().receiver_on);
    const Tally t =
        ForEachRun(700, 2, [](Gen& g, Report& r, Tally& tally) { DialogueRun(g, r, tally, Flavour::TypeAhead); });
    ExpectCoverage(t, {.tx_loss = true, .unheard = true});
}

TEST(Dialogue, BurstsAndPauses) {
    ASSERT_GT(Times().prompt_starts, Times().receiver_on);
    const Tally t =
        ForEachRun(700, 3, [](Gen& g, Report& r, Tally& tally) { DialogueRun(g, r, tally, Flavour::Bursts); });
    ExpectCoverage(t, {});
}

// ---- each input routine by name ------------------------------------------------------

enum class Routine { ReadInt, ReadHex, ReadString };

void CallRun(Gen& g, Report& r, Tally& tally, Routine routine) {
    sim::BoardConfig config;
    config.ram_seed = g.u32();
    config.track_memory = true;
    config.checked_variables = {"n"};
    Board b(Firmware(), config);
    StopOnAWarningFlood(b);
    const sim::RunResult setup = b.run(Board::Until::Input, kRunLimit);
    if (setup.end != End::InputWanted) {
        r.check(false, std::string("the image did not reach its first wait for input: ") + setup.message);
        return;
    }
    b.settle();  // the end of the prompt is still going out

    // Guards: the whole heap area gets fresh garbage, and only buf[0..count]
    // may change.
    std::string heap(kHeapEnd - kHeap, '\0');
    for (char& c : heap) c = static_cast<char>(g.between(0, 255));
    b.write_memory(kHeap, reinterpret_cast<const std::uint8_t*>(heap.data()), heap.size());

    const char* symbol = routine == Routine::ReadInt ? "ReadInt" : routine == Routine::ReadHex ? "ReadHex" : "ReadString";
    std::vector<std::uint32_t> args;
    std::uint32_t capacity = 0, buf = 0;
    std::string bytes;
    if (routine == Routine::ReadString) {
        capacity = static_cast<std::uint32_t>(g.chance(10) ? g.pick({0u, 1u, 64u}) : g.between(0, 64));
        // Room for the guards on either side, anywhere in the heap.
        buf = static_cast<std::uint32_t>(g.between(kHeap + 8, kHeapEnd - capacity - 1 - 8));
        args = {buf, capacity};
        bytes = g.string_stream(capacity);
    } else {
        bytes = g.number_stream(routine == Routine::ReadHex);
    }
    r.plan = MakePlan(g, bytes, Flavour::Call);
    const Plan& plan = *r.plan;
    r.setup = "power-on with RAM seed " + Hex(config.ram_seed) + ", run to the first wait for input, then " + symbol +
              (routine == Routine::ReadString ? "(" + Hex(buf) + ", " + std::to_string(capacity) + ")" : "()") + "\n";

    const std::size_t mark = b.output().size(), loss_mark = b.usart().losses().size();
    const std::size_t rx_base = b.usart().rx_arrivals(), tx_base = b.usart().tx_writes();
    const std::uint32_t sp = b.reg(UC_ARM_REG_SP);
    for (const InputChunk& c : plan.chunks) b.input(c);
    b.prepare_call(symbol, args);
    const sim::RunResult run = b.run(Board::Until::Halt, b.now() + kRunLimit);
    b.settle();  // the CR LF is still going out when the routine returns
    CheckNoFault(b, run, r);
    const std::uint32_t r0 = b.reg(UC_ARM_REG_R0);

    const Losses losses = LossesSince(b, loss_mark, rx_base, tx_base);
    const std::string heard = Heard(plan.bytes, b.usart().rx_arrivals() - rx_base, losses, r);
    for (const Loss& x : losses.rx) r.check(x.kind != Loss::Kind::RxNotReceived, "a byte went unheard with the receiver on");

    std::string sent;
    std::size_t consumed = 0;
    bool finished = false;
    std::string value_problem;
    std::string stored;
    switch (routine) {
        case Routine::ReadInt: {
            const auto ref = reference::ReadInt(heard);
            sent = ref.sent;
            consumed = ref.consumed;
            finished = ref.finished;
            const auto got = static_cast<std::int32_t>(r0);
            if (finished && got != ref.value)
                value_problem = "returned " + std::to_string(got) + ", the reference " + std::to_string(ref.value);
            break;
        }
        case Routine::ReadHex: {
            const auto ref = reference::ReadHex(heard);
            sent = ref.sent;
            consumed = ref.consumed;
            finished = ref.finished;
            if (finished && r0 != ref.value) value_problem = "returned " + Hex(r0) + ", the reference " + Hex(ref.value);
            break;
        }
        case Routine::ReadString: {
            const auto ref = reference::ReadString(heard, capacity);
            sent = ref.sent;
            consumed = ref.consumed;
            finished = ref.finished;
            stored = ref.stored;
            break;
        }
    }
    const std::string want = WithoutLostEchoes(sent, losses, 0, sent.size() - (finished ? 2 : 0), r);
    const std::string got = b.output().substr(mark);
    Tell(r, run, heard, losses, want, got);

    const End end = finished ? End::Returned : End::WaitingForInput;
    r.check(run.end == end, std::string("ended ") + sim::to_string(run.end) + ", the reference says " +
                                sim::to_string(end));
    r.check(value_problem.empty(), value_problem);
    r.check(got == want, "the bytes sent differ from the reference");
    const std::string left = DrainReceiver(b);
    r.check(left == heard.substr(consumed), "left unread: " + CString(left) + ", the reference leaves " +
                                                CString(heard.substr(consumed)));
    if (run.end == End::Returned) r.check(b.reg(UC_ARM_REG_SP) == sp, "SP not restored on return");

    // RAM: the stack, and for ReadString the stored bytes with their NUL.
    std::uint32_t stored_to = buf;
    if (routine == Routine::ReadString) {
        std::string expected_heap = heap;
        expected_heap.replace(buf - kHeap, stored.size(), stored);
        if (finished) expected_heap[buf - kHeap + stored.size()] = '\0';
        stored_to = buf + static_cast<std::uint32_t>(stored.size()) + (finished ? 1 : 0);
        std::string now(heap.size(), '\0');
        b.read_memory(kHeap, reinterpret_cast<std::uint8_t*>(now.data()), now.size());
        if (now != expected_heap) {
            std::size_t i = 0;
            while (now[i] == expected_heap[i]) ++i;
            r.check(false, "heap byte at " + Hex(kHeap + i) + " is " + Hex(static_cast<unsigned char>(now[i])) +
                               ", expected " + Hex(static_cast<unsigned char>(expected_heap[i])) + " (buf " + Hex(buf) +
                               ", stored " + CString(stored) + ")");
        }
    } else {
        std::string now(heap.size(), '\0');
        b.read_memory(kHeap, reinterpret_cast<std::uint8_t*>(now.data()), now.size());
        r.check(now == heap, "the heap area changed");
    }
    const sim::MemoryReport m = b.memory_report();
    for (const auto& [from, to] : m.written) {
        const bool in_stack = from >= kStackBase && to <= kStackTop;
        const bool in_buf = from >= buf && to <= stored_to;
        r.check(in_stack || in_buf, "RAM written outside the stack and buf[0..count]: " + Hex(from) + ".." + Hex(to));
    }
    r.check(m.read_before_write.empty(), "n was read");
    CheckWarnings(b, r);

    tally.finished += run.end == End::Returned;
    tally.waiting += run.end == End::WaitingForInput;
    Count(tally, losses);
}

TEST(Routines, ReadIntByName) {
    const Tally t = ForEachRun(500, 11, [](Gen& g, Report& r, Tally& tally) { CallRun(g, r, tally, Routine::ReadInt); });
    ExpectCoverage(t, {});
}

TEST(Routines, ReadHexByName) {
    const Tally t = ForEachRun(500, 12, [](Gen& g, Report& r, Tally& tally) { CallRun(g, r, tally, Routine::ReadHex); });
    ExpectCoverage(t, {});
}

TEST(Routines, ReadStringByNameStaysInItsBuffer) {
    const Tally t =
        ForEachRun(500, 13, [](Gen& g, Report& r, Tally& tally) { CallRun(g, r, tally, Routine::ReadString); });
    ExpectCoverage(t, {});
}

}  // namespace
