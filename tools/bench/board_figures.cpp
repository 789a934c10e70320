#include "board_figures.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "sim/board.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/usart.hpp"

namespace bench {

namespace {

using sim::Board;
using sim::Cycles;
using sim::End;

void expect_end(const sim::RunResult& r, End want, const std::string& what) {
    if (r.end != want) {
        throw Unmeasurable(what + ": the run ended " + sim::to_string(r.end) + " (" + r.message + "), not " +
                           sim::to_string(want));
    }
}

// A board at the dialogue's first wait for input: Terminal_setup has run, and
// the prompt has left the wire.
std::unique_ptr<Board> board_after_setup(const elf::Image& image) {
    auto b = std::make_unique<Board>(image);
    expect_end(b->run(Board::Until::Input), End::InputWanted, "the run to the first wait for input");
    b->settle();
    return b;
}

struct Call {
    Cycles to_return = 0;            // virtual time, line waits included
    std::uint64_t instructions = 0;  // what the core executed
    Cycles to_last_byte = 0;  // until the last byte sent has left the wire
    std::size_t sent = 0;
    std::string output;
    std::uint32_t r0 = 0;
};

Call call(Board& b, const std::string& symbol, std::vector<std::uint32_t> args, const std::string& typed = "") {
    Call c;
    const std::size_t mark = b.output().size();
    std::optional<Cycles> last_out;  // the last frame's stop bit ends on PA0
    b.usart().on_transmit([&](std::uint8_t, Cycles when) { last_out = when; });
    const Cycles start = b.now();
    const std::uint64_t start_instructions = b.instructions();
    if (!typed.empty()) b.type(typed);
    b.prepare_call(symbol, std::move(args));
    expect_end(b.run(), End::Returned, symbol);
    c.to_return = b.now() - start;
    c.instructions = b.instructions() - start_instructions;
    c.r0 = b.reg(UC_ARM_REG_R0);
    b.settle();
    c.output = b.output().substr(mark);
    c.sent = c.output.size();
    c.to_last_byte = c.sent != 0 && last_out ? *last_out - start : 0;
    b.usart().on_transmit(nullptr);
    if (b.input_pending()) throw Unmeasurable(symbol + " returned with input " + shown(typed) + " left unread");
    return c;
}

std::string hex_digits(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

void expect_output(const Call& c, const std::string& want, const std::string& what) {
    if (c.output != want) throw Unmeasurable(what + " sent " + shown(c.output) + ", not " + shown(want));
}

void expect_r0(const Call& c, std::uint32_t want, const std::string& what) {
    if (c.r0 != want) throw Unmeasurable(what + " returned " + hex8(c.r0) + ", not " + hex8(want));
}

struct Stream {
    Cycles longest_gap = 0;
    std::size_t reads = 0;
    std::size_t overflows = 0;
};

// Input at full line rate: the terminal sends a long line back to back.  The
// firmware reads each byte long before the next has arrived, so read-to-read
// time is line time; what decides an overflow is how long the firmware stays
// away from the receiver.  For each pair of reads that is the time from one
// RXDATA read back to ReadChar's first poll of IF, plus the poll-to-read time
// that led to the next read: the read-to-read gap the firmware would show if
// the next byte were already waiting.
Stream stream(const elf::Image& image, const std::string& symbol, std::vector<std::uint32_t> args,
              const std::string& line) {
    auto b = board_after_setup(image);
    const elf::Symbol* rc = image.symbol("ReadChar");
    if (rc == nullptr) throw Unmeasurable("no ReadChar in the image");
    const std::uint32_t rc_start = rc->value & ~1u, rc_end = rc_start + rc->size;
    struct Seen {
        Cycles when;
        bool rxdata;  // else a poll of IF by ReadChar
    };
    std::vector<Seen> seen;
    b->set_trace_sink([&](const sim::Access& a) {
        if (a.block != "USART0" || a.write) return;
        if (a.reg == "RXDATA") seen.push_back({a.when, true});
        if (a.reg == "IF" && a.pc >= rc_start && a.pc < rc_end) seen.push_back({a.when, false});
    });
    const std::size_t overflows = b->usart().rx_overflows();
    call(*b, symbol, std::move(args), line);
    b->set_trace_sink(nullptr);
    Stream s;
    s.overflows = b->usart().rx_overflows() - overflows;
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].rxdata) reads.push_back(i);
    s.reads = reads.size();
    if (reads.size() != line.size()) {
        throw Unmeasurable(symbol + " read " + num(reads.size()) + " bytes of a " + num(line.size()) + "-byte line");
    }
    for (std::size_t k = 0; k + 1 < reads.size(); ++k) {
        const std::size_t r0 = reads[k], r1 = reads[k + 1];
        std::optional<Cycles> first_poll, last_poll;
        for (std::size_t i = r0 + 1; i < r1; ++i) {
            if (!first_poll) first_poll = seen[i].when;
            last_poll = seen[i].when;
        }
        if (!first_poll) throw Unmeasurable(symbol + ": two RXDATA reads without a poll of IF between them");
        const Cycles gap = (*first_poll - seen[r0].when) + (seen[r1].when - *last_poll);
        s.longest_gap = std::max(s.longest_gap, gap);
    }
    return s;
}

}  // namespace

void painted_stack_rows(const elf::Image& image, const Goals& goals, Report& report) {
    sim::BoardConfig config;
    config.track_memory = true;
    config.checked_variables = {"n"};
    Board b(image, config);
    b.paint_stack();
    b.input({sim::InputChunk::When::WhenWaiting, 0, false, kWorstLine});
    expect_end(b.run(), End::Halted, "the dialogue with " + shown(kWorstLine));
    const std::uint32_t painted = b.stack_depth(), written = b.stack_depth_from_writes();
    if (painted == 0) throw Unmeasurable("the painted stack shows no use at all");
    std::string cell = num(painted) + " B";
    if (written != painted) cell += " (lowest store: " + num(written) + " B)";
    report.rows.push_back({"Stack: deepest measured (painted, dialogue with " + shown(kWorstLine) + ")", cell,
                           "≤ " + num(goals.stack) + " B (bound " + num(goals.stack_bound) + ")",
                           yes_no(std::max(painted, written) <= goals.stack)});
}

void reset_rows(const elf::Image& image, Report& report) {
    Board b(image);
    std::optional<Cycles> first_write, first_out;
    b.set_trace_sink([&](const sim::Access& a) {
        if (!first_write && a.write && a.block == "USART0" && a.reg == "TXDATA") first_write = a.when;
    });
    // The end of the frame's stop bit on PA0; the terminal has read it a
    // little earlier, in the stop bit's middle.
    b.usart().on_transmit([&](std::uint8_t, Cycles when) {
        if (!first_out) first_out = when;
    });
    expect_end(b.run(Board::Until::Input), End::InputWanted, "the run to the first wait for input");
    b.set_trace_sink(nullptr);
    b.settle();
    if (!first_write || !first_out) throw Unmeasurable("nothing was sent before the first wait for input");
    const Cycles on_wire = *first_out;
    report.rows.push_back({"Reset → first TXDATA write", num(*first_write) + " cycles (" + micros(*first_write) + ")",
                           "—", "—"});
    report.rows.push_back({"Reset → first byte's frame complete on the wire",
                           num(on_wire) + " cycles (" + micros(on_wire) + ")", "—", "—"});
    report.notes.push_back("Reset times include the LFXO's start-up, which Reset_Handler waits for: LFXORDY comes " +
                           num(b.cmu().startup(sim::Oscillator::Lfxo)) +
                           " cycles after the enable, LFXOCTRL's reset TIMEOUT of 32768 crystal cycles (1 s).");
}

Cycles rx_rows(const elf::Image& image, const Goals& goals, Report& report) {
    Cycles frame = 0;
    std::string port_rate;
    {
        auto b = board_after_setup(image);
        frame = b->usart().frame_cycles();
        port_rate = fixed(b->usart().baud(), 0) + " bit/s";
    }
    if (frame == 0) throw Unmeasurable("USART0 has no frame time after Terminal_setup");
    std::string digits, text, hexes;
    for (int i = 0; i < 20; ++i) digits += "1234567890";
    for (int i = 0; i < 10; ++i) text += "The quick brown fox jumps";
    for (int i = 0; i < 12; ++i) hexes += "0123456789abcDEF";
    const std::uint32_t buffer = image.section("HEAP")->addr;  // RAM the firmware never uses
    struct StreamCase {
        std::string routine, line;
        std::vector<std::uint32_t> args;
    };
    const std::vector<StreamCase> streams = {
        {"ReadInt", digits + "\r", {}},
        {"ReadString", text + "\r", {buffer, static_cast<std::uint32_t>(text.size() + 1)}},
        {"ReadHex", hexes + "\r", {}},
    };
    Cycles longest = 0;
    std::size_t overflows = 0;
    for (const StreamCase& sc : streams) {
        const Stream s = stream(image, sc.routine, sc.args, sc.line);
        longest = std::max(longest, s.longest_gap);
        overflows += s.overflows;
        report.rows.push_back({"RX: longest gap between RXDATA reads, " + sc.routine + ", " + num(sc.line.size()) +
                                   " bytes at line rate",
                               num(s.longest_gap) + " cycles", "—", "—"});
    }
    report.rows.push_back({"RX: frame time at the port's " + port_rate, num(frame) + " cycles", "—", "—"});
    const double headroom = static_cast<double>(frame) / static_cast<double>(longest);
    report.rows.push_back({"RX: headroom (frame time / longest gap)",
                           fixed(headroom, 1) + "× (" + num(overflows) + " overflows)",
                           "≥ " + fixed(goals.headroom, 0) + "×", yes_no(headroom >= goals.headroom && overflows == 0)});
    const std::size_t rx_frames = sim::Usart::kBufferFrames + 1;
    report.notes.push_back(
        "RX gap: from one RXDATA read back to ReadChar's poll, plus that poll's way to the next read, so the wait for "
        "the next byte is left out. The receiver holds " + num(rx_frames) + " frames (" +
        num(sim::Usart::kBufferFrames) + " buffered + the shift register), so a single gap would have to reach about " +
        num(rx_frames) + " frame times to lose a byte; the headroom is taken against one frame, the rate that must be "
        "kept up with.");
    return frame;
}

void dialogue_speed_rows(const elf::Image& image, const Goals& goals, int runs, Report& report) {
    // A fresh board is what every efr32sim run and every test starts from:
    // Unicorn translates each block the first time it runs.  The same board
    // after a warm reset runs the dialogue again from code already
    // translated, which shows what the translation costs.
    struct Speed {
        std::vector<double> cycles_per_s, instructions_per_s;
        Cycles cycles = 0, busy = 0;
        std::uint64_t instructions = 0;
    };
    Speed fresh, warm;
    auto timed = [&](Board& b, Speed& into) {
        const Cycles c0 = b.now(), s0 = b.skipped();
        const std::uint64_t i0 = b.instructions();
        b.input({sim::InputChunk::When::WhenWaiting, 0, false, kWorstLine});
        const auto t0 = std::chrono::steady_clock::now();
        const sim::RunResult r = b.run();
        const auto t1 = std::chrono::steady_clock::now();
        expect_end(r, End::Halted, "the dialogue with " + shown(kWorstLine));
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        if (!(seconds > 0)) throw Unmeasurable("the clock did not advance over a run");
        into.cycles = b.now() - c0;
        into.busy = into.cycles - (b.skipped() - s0);
        into.instructions = b.instructions() - i0;
        into.cycles_per_s.push_back(static_cast<double>(into.cycles) / seconds);
        into.instructions_per_s.push_back(static_cast<double>(into.instructions) / seconds);
    };
    for (int i = 0; i < runs; ++i) {
        Board b(image);
        timed(b, fresh);
        b.warm_reset();
        timed(b, warm);
    }
    if (fresh.cycles != warm.cycles) {
        throw Unmeasurable("the dialogue took " + num(fresh.cycles) + " cycles from power-on but " + num(warm.cycles) +
                           " after a warm reset");
    }
    const std::string caveat = speed_caveat();
    const std::string median_of = "median of " + num(static_cast<std::uint64_t>(runs));
    for (const auto& [speed, how] : {std::pair{&fresh, "fresh board"}, std::pair{&warm, "after a warm reset"}}) {
        const double cycles_per_s = median(speed->cycles_per_s);
        const double ratio = cycles_per_s / sim::kHfrcoHz;
        const std::string when = std::string(how) + ", " + median_of;
        report.rows.push_back(
            {"Sim: simulated cycles per host second, " + when, sci(cycles_per_s) + " cycles/s" + caveat, "—", "—"});
        report.rows.push_back({"Sim: ratio to the chip's 19 MHz, " + std::string(how), fixed(ratio, 0) + "×" + caveat,
                               "≥ " + fixed(goals.dialogue_speed, 0) + "×", yes_no(ratio >= goals.dialogue_speed)});
        report.rows.push_back({"Sim: instructions executed per host second, " + std::string(how),
                               sci(median(speed->instructions_per_s)) + " instructions/s" + caveat, "—", "—"});
    }
    report.notes.push_back("Speed on the dialogue: the dialogue with " + shown(kWorstLine) + " runs " +
                           num(fresh.cycles) + " virtual cycles, " + num(fresh.busy) + " of them executing " +
                           num(fresh.instructions) + " instructions; the rest is time skipped while the firmware only "
                           "polls (the LFXO's second among it). A fresh board translates every block on its first "
                           "run; after a warm reset the translated code is reused.");
}

std::vector<RoutineFigure> routine_figures(const elf::Image& image) {
    std::vector<RoutineFigure> routines;
    auto b = board_after_setup(image);
    auto keep = [&](const std::string& name, const std::string& label, const Call& c) {
        routines.push_back({name, label, c.to_return, c.instructions, c.sent, c.to_last_byte});
    };
    auto out = [&](const std::string& name, std::vector<std::uint32_t> args, const std::string& label,
                   const std::string& want) {
        const Call c = call(*b, name, std::move(args));
        expect_output(c, want, name + "(" + label + ")");
        keep(name, label, c);
    };
    auto in = [&](const std::string& name, std::vector<std::uint32_t> args, const std::string& typed,
                  const std::string& label, std::optional<std::uint32_t> want) {
        const Call c = call(*b, name, std::move(args), typed);
        if (want) expect_r0(c, *want, name + "(" + shown(typed) + ")");
        keep(name, label, c);
    };
    out("WriteDec", {42}, "42", "42");
    out("WriteDec", {0xFFFFFFFFu}, "4294967295", "4294967295");
    out("WriteInt", {42}, "42", "42");
    out("WriteInt", {0x80000000u}, "-2147483648", "-2147483648");
    out("WriteHex", {0x2A}, "0x2A", "0000002A");
    out("WriteHex", {0xFFFFFFFFu}, "0xFFFFFFFF", hex_digits(0xFFFFFFFFu));
    // The image's own strings: the first prompt, and the longest.
    std::vector<std::pair<std::string, std::string>> strings;
    for (const elf::Symbol& s : image.symbols()) {
        if (s.type == 1 && s.name.rfind("prompt", 0) == 0) strings.push_back({s.name, image.read_cstring(s.value)});
    }
    if (strings.empty()) throw Unmeasurable("no prompt strings in the image to send with WriteString");
    std::sort(strings.begin(), strings.end());
    const auto longest_string = std::max_element(strings.begin(), strings.end(), [](const auto& x, const auto& y) {
        return x.second.size() < y.second.size();
    });
    for (const auto& s : {strings.front(), *longest_string}) {
        out("WriteString", {image.address_of(s.first)}, s.first + " (" + num(s.second.size()) + " chars)", s.second);
    }
    out("NewLine", {}, "—", "\r\n");
    const std::uint32_t buffer = image.section("HEAP")->addr;  // RAM the firmware never uses
    in("ReadInt", {}, "42\r", shown("42\r"), 42u);
    in("ReadInt", {}, kWorstLine, shown(kWorstLine), static_cast<std::uint32_t>(-2147483647));
    in("ReadHex", {}, "2A\r", shown("2A\r"), 0x2Au);
    in("ReadHex", {}, "FFFFFFFF\r", shown("FFFFFFFF\r"), 0xFFFFFFFFu);
    in("ReadString", {buffer, 16}, "hello\r", shown("hello\r") + ", capacity 16", std::nullopt);
    const std::string full(64, 'x');
    in("ReadString", {buffer, 64}, full, "64 bytes, capacity 64 (full)", std::nullopt);
    std::string stored(full.size() + 1, '\0');
    b->read_memory(buffer, reinterpret_cast<std::uint8_t*>(stored.data()), stored.size());
    if (stored != full + '\0') throw Unmeasurable("ReadString did not store the full buffer it was given");
    return routines;
}

void print_routines(const std::vector<RoutineFigure>& routines, Cycles frame, Report& report) {
    std::printf("| Routine | Input | Cycles to return | Instructions run | Bytes sent | Line time of those bytes | "
                "Cycles to the last byte on the wire |\n|---|---|---|---|---|---|---|\n");
    for (const RoutineFigure& r : routines) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.input.c_str(),
                    num(r.to_return).c_str(), num(r.instructions).c_str(), num(r.sent).c_str(),
                    num(r.sent * frame).c_str(), r.sent != 0 ? num(r.to_last_byte).c_str() : "—");
    }
    std::printf("\n");
    // How far ahead of the line an output routine returns: what the port
    // still holds when WriteChar stops waiting for TXBL.
    Cycles ahead = 0;
    for (const RoutineFigure& r : routines) {
        if (r.name.rfind("Write", 0) == 0 && r.sent != 0) ahead = std::max(ahead, r.to_last_byte - r.to_return);
    }
    report.notes.insert(
        report.notes.begin(),
        "Cycles are the simulator's virtual time at 19 MHz: the instructions' own cycles by the Cortex-M4's "
        "published timings with the flash's wait state, plus the time skipped while the firmware only polls, which "
        "is line time. \"Instructions run\" counts the instructions executed. Output is paced by the line: WriteChar "
        "waits for TXBL, so past the first bytes each byte costs a frame (" + num(frame) + " cycles), and a Write "
        "routine returns up to " + num(ahead) + " cycles (" +
            fixed(static_cast<double>(ahead) / static_cast<double>(frame), 1) +
            " frames) before its last byte is out. Input routines are called with the line queued at the terminal's "
            "pace, so their cycles include the input's own line time.");
}

}  // namespace bench
