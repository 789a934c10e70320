// bench: the firmware's figures for the README, every one taken from the
// built files or from a run on the simulated board at the time it is printed.
//   bench IMAGE.elf [FIRMWARE_BUILD_DIR]
// FIRMWARE_BUILD_DIR (default: the image's directory) holds the -fstack-usage
// files.  Prints Markdown and exits 0; exits 1 when a figure cannot be
// measured, 2 on a usage error.  A goal that is missed is a "no" in the table,
// not a failure: the table is there to show it.
#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.hpp"
#include "elf.hpp"
#include "layout.hpp"

namespace {

namespace fs = std::filesystem;
using sim::Board;
using sim::Cycles;
using sim::End;

// Something the command cannot measure: the only reason to exit non-zero.
struct Unmeasurable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the speed figures are worth in this build: the default build carries
// the sanitizers, which slow the host code several times over.
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif
const char* speed_caveat() {
#if defined(BENCH_SANITIZED)
    return " (sanitizer build: use scripts/bench.sh)";
#elif !defined(__OPTIMIZE__)
    return " (unoptimised build: use scripts/bench.sh)";
#else
    return "";
#endif
}

constexpr std::uint32_t kFlashGoal = 1024;
constexpr std::uint32_t kStackGoal = 56, kStackBound = 80;
constexpr double kHeadroomGoal = 10.0;
constexpr double kSpeedGoal = 50.0;
constexpr int kSpeedRuns = 15;

// The input that drives every path to its deepest: ten digits in, and ten
// digits out of WriteDec both before and after function() adds 5.
constexpr const char kWorstLine[] = "-2147483647\r";

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// 1.23e9 style for the speed figures, which span orders of magnitude.
std::string sci(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

std::string micros(Cycles c) { return fixed(static_cast<double>(c) / sim::kHfrcoHz * 1e6, 1) + " µs"; }

// Input as a reader can see it in a table cell.
std::string shown(const std::string& bytes) {
    std::string s = "\"";
    for (char c : bytes) {
        if (c == '\r') s += "\\r";
        else if (c == '\n') s += "\\n";
        else if (c == '|') s += "\\|";
        else s += c;
    }
    return s + "\"";
}

struct Row {
    std::string figure, measured, goal, met;
};

std::string yes_no(bool met) { return met ? "yes" : "**no**"; }

// ---- stack use from -fstack-usage and the code's branches -----------------------

// One line of a .su file.
struct StackUsage {
    std::string where;      // FILE:LINE
    std::string decl;       // as GCC prints it: "void function(int32_t&)"
    std::string qualifier;  // "static", "dynamic", "dynamic,bounded"
    std::uint32_t bytes = 0;
};

// "void ns::f(int (*)(int)) const" -> "f": the identifier in front of the
// parameter list, which is what the symbol table calls an extern "C" routine
// and what a demangled C++ name reduces to.
std::string bare_name(std::string decl) {
    while (!decl.empty() && decl.back() == ' ') decl.pop_back();
    // Strip trailing cv/ref qualifiers after the parameter list.
    std::size_t close = decl.rfind(')');
    if (close == std::string::npos) {
        const std::size_t sp = decl.rfind(' ');
        return sp == std::string::npos ? decl : decl.substr(sp + 1);
    }
    int level = 0;
    std::size_t open = close;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (decl[i] == ')') ++level;
        if (decl[i] == '(' && --level == 0) {
            open = i;
            break;
        }
    }
    std::string head = decl.substr(0, open);
    // Template arguments are not part of the name the symbol table shows.
    while (!head.empty() && head.back() == '>') {
        int depth = 0;
        std::size_t i = head.size();
        while (i-- > 0) {
            if (head[i] == '>') ++depth;
            if (head[i] == '<' && --depth == 0) break;
        }
        head.erase(i == std::string::npos ? 0 : i);
    }
    const std::size_t colons = head.rfind("::");
    if (colons != std::string::npos) head = head.substr(colons + 2);
    const std::size_t sp = head.rfind(' ');
    if (sp != std::string::npos) head = head.substr(sp + 1);
    while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.erase(0, 1);
    return head;
}

std::string demangled_bare_name(const std::string& symbol) {
    if (symbol.rfind("_Z", 0) != 0) return symbol;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && d ? bare_name(d.get()) : symbol;
}

// "FILE:LINE:COL:DECL<TAB>BYTES<TAB>QUALIFIER"; DECL may hold "::" and FILE
// has no ":LINE:COL:" of its own, so the first such run ends the location.
std::optional<StackUsage> su_fields(const std::string& line) {
    const std::size_t tab2 = line.rfind('\t');
    if (tab2 == std::string::npos || tab2 == 0) return std::nullopt;
    const std::size_t tab1 = line.rfind('\t', tab2 - 1);
    if (tab1 == std::string::npos) return std::nullopt;
    const std::string bytes = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (bytes.empty() || bytes.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::string qualifier = line.substr(tab2 + 1);
    while (!qualifier.empty() && std::isspace(static_cast<unsigned char>(qualifier.back()))) qualifier.pop_back();
    const std::string head = line.substr(0, tab1);
    auto digits_then_colon = [&](std::size_t i) -> std::size_t {  // index after the ':' or npos
        const std::size_t j = head.find_first_not_of("0123456789", i);
        return j != std::string::npos && j > i && head[j] == ':' ? j + 1 : std::string::npos;
    };
    for (std::size_t c = head.find(':'); c != std::string::npos; c = head.find(':', c + 1)) {
        const std::size_t after_line = digits_then_colon(c + 1);
        if (after_line == std::string::npos) continue;
        const std::size_t after_col = digits_then_colon(after_line);
        if (after_col == std::string::npos) continue;
        return StackUsage{head.substr(0, after_line - 1), head.substr(after_col), qualifier,
                      static_cast<std::uint32_t>(std::stoul(bytes))};
    }
    return std::nullopt;
}

std::map<std::string, StackUsage> read_stack_usage(const fs::path& build_dir, std::size_t& files) {
    // The object files' .su files sit under CMakeFiles; anything else in the
    // build directory is the host's and was compiled without -fstack-usage.
    fs::path root = build_dir / "CMakeFiles";
    if (!fs::is_directory(root)) root = build_dir;
    if (!fs::is_directory(root)) throw Unmeasurable("no firmware build directory at " + build_dir.string());
    std::map<std::string, StackUsage> out;
    files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".su") continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            const std::optional<StackUsage> fields = su_fields(line);
            if (!fields) throw Unmeasurable(entry.path().string() + ": unreadable line: " + line);
            const StackUsage& u = *fields;
            // Two routines reduce to one name only when they are local to
            // different files; the larger frame keeps the figure an upper bound.
            auto [it, fresh] = out.emplace(bare_name(u.decl), u);
            if (!fresh && u.bytes > it->second.bytes) it->second = u;
        }
    }
    if (files == 0) throw Unmeasurable("no .su files under " + root.string() + " (built without -fstack-usage?)");
    return out;
}

struct Function {
    std::string name;
    std::uint32_t start = 0, end = 0;
    struct Edge {
        std::size_t callee;
        bool tail;  // B/B.W/CBZ out of the routine, after its epilogue
        std::uint32_t at;
    };
    std::vector<Edge> edges;
    // What keeps the graph from being followed past this routine: an
    // indirect branch, or one to no routine.  Only a problem when reachable.
    std::optional<std::string> unfollowable;
};

class CallGraph {
  public:
    explicit CallGraph(const elf::Image& image) : image_(image) {
        for (const elf::Symbol& s : image.symbols()) {
            if (!s.is_function() || s.size == 0) continue;
            const std::uint32_t start = s.value & ~1u;
            auto same = std::find_if(funcs_.begin(), funcs_.end(), [&](const Function& f) { return f.start == start; });
            if (same != funcs_.end()) {
                if (s.bind > 0) same->name = demangled_bare_name(s.name);
                continue;
            }
            funcs_.push_back({demangled_bare_name(s.name), start, start + s.size, {}, std::nullopt});
        }
        std::sort(funcs_.begin(), funcs_.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
        // ARM mapping symbols mark where literal pools sit among the code, so
        // that no constant is taken for a branch.
        for (const elf::Symbol& s : image.symbols()) {
            if (s.name.size() >= 2 && s.name[0] == '$' && (s.name[1] == 't' || s.name[1] == 'd' || s.name[1] == 'a') &&
                (s.name.size() == 2 || s.name[2] == '.')) {
                mapping_[s.value] = s.name[1] == 't';
            }
        }
        for (Function& f : funcs_) decode(f);
    }

    const std::vector<Function>& functions() const { return funcs_; }

    std::optional<std::size_t> containing(std::uint32_t addr) const {
        for (std::size_t i = 0; i < funcs_.size(); ++i)
            if (addr >= funcs_[i].start && addr < funcs_[i].end) return i;
        return std::nullopt;
    }

  private:
    bool is_code(std::uint32_t addr) const {
        if (mapping_.empty()) return true;
        auto it = mapping_.upper_bound(addr);
        if (it == mapping_.begin()) return true;
        return std::prev(it)->second;
    }

    void edge(Function& f, std::uint32_t at, std::uint32_t target, bool link) {
        if (target >= f.start && target < f.end) return;  // a branch within the routine
        const auto callee = containing(target);
        if (!callee) {
            if (!f.unfollowable) {
                f.unfollowable = "the branch at " + hex8(at) + " in " + f.name + " goes to " + hex8(target) +
                                 ", outside every routine of the image";
            }
            return;
        }
        f.edges.push_back({*callee, !link, at});
    }

    static void indirect(Function& f, std::uint32_t at) {
        if (!f.unfollowable) {
            f.unfollowable = "an indirect branch at " + hex8(at) + " in " + f.name +
                             ": the call graph cannot be followed from the code";
        }
    }

    void decode(Function& f) {
        const std::vector<std::uint8_t> code = image_.read(f.start, f.end - f.start);
        auto half = [&](std::size_t i) { return static_cast<std::uint32_t>(code[i] | (code[i + 1] << 8)); };
        for (std::size_t i = 0; i + 2 <= code.size();) {
            const auto at = static_cast<std::uint32_t>(f.start + i);
            if (!is_code(at)) {
                i += 2;
                continue;
            }
            const std::uint32_t hw1 = half(i);
            const std::uint32_t pc = at + 4;
            const bool wide = (hw1 >> 11) == 0x1D || (hw1 >> 11) == 0x1E || (hw1 >> 11) == 0x1F;
            if (!wide) {
                if ((hw1 & 0xF800) == 0xE000) {  // B T2
                    std::uint32_t off = (hw1 & 0x7FF) << 1;
                    if (off & 0x800) off |= 0xFFFFF000u;
                    edge(f, at, pc + off, false);
                } else if ((hw1 & 0xF000) == 0xD000 && ((hw1 >> 8) & 0xF) < 0xE) {  // B<c> T1
                    std::uint32_t off = (hw1 & 0xFF) << 1;
                    if (off & 0x100) off |= 0xFFFFFE00u;
                    edge(f, at, pc + off, false);
                } else if ((hw1 & 0xF500) == 0xB100) {  // CBZ, CBNZ
                    const std::uint32_t off = (((hw1 >> 9) & 1) << 6) | (((hw1 >> 3) & 0x1F) << 1);
                    edge(f, at, pc + off, false);
                } else if ((hw1 & 0xFF87) == 0x4780 ||                                 // BLX Rm
                           ((hw1 & 0xFF87) == 0x4700 && ((hw1 >> 3) & 0xF) != 14) ||  // BX Rm, not a return
                           (hw1 & 0xFF87) == 0x4687) {                                 // MOV PC, Rm
                    indirect(f, at);
                }
                i += 2;
                continue;
            }
            if (i + 4 > code.size()) break;
            const std::uint32_t hw2 = half(i + 2);
            if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0x8000) {
                const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
                if ((hw2 & 0x5000) == 0x5000 || (hw2 & 0x5000) == 0x1000) {  // BL T1, B T4
                    const std::uint32_t i1 = 1 - (j1 ^ s), i2 = 1 - (j2 ^ s);
                    std::uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
                    if (s) off |= 0xFE000000u;
                    edge(f, at, pc + off, (hw2 & 0x4000) != 0);
                } else if ((hw2 & 0x5000) == 0x0000 && ((hw1 >> 6) & 0xE) != 0xE) {  // B<c> T3
                    std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | (((hw1 >> 0) & 0x3F) << 12) |
                                        ((hw2 & 0x7FF) << 1);
                    if (s) off |= 0xFFE00000u;
                    edge(f, at, pc + off, false);
                } else if ((hw2 & 0x5000) == 0x4000) {  // BLX imm: ARM state, which an M4 does not have
                    indirect(f, at);
                }
            }
            i += 4;
        }
    }

    const elf::Image& image_;
    std::vector<Function> funcs_;
    std::map<std::uint32_t, bool> mapping_;  // address -> code ($t) or data ($d)
};

struct StackChain {
    std::uint32_t bytes = 0;
    std::string text;
};

// The deepest stack from `root`.  A BL pushes nothing itself: the callee's
// frame goes below the caller's.  A tail branch leaves after the caller has
// popped its frame, so the callee's frame starts where the caller's did.
StackChain deepest_chain(const CallGraph& graph, const std::map<std::string, StackUsage>& usage, std::size_t root) {
    const auto& funcs = graph.functions();
    struct Best {
        std::uint32_t depth;
        std::optional<std::size_t> next;
        bool tail;
    };
    std::map<std::size_t, Best> memo;
    std::vector<std::size_t> path;
    std::function<std::uint32_t(std::size_t)> depth = [&](std::size_t f) -> std::uint32_t {
        if (auto it = memo.find(f); it != memo.end()) return it->second.depth;
        if (std::find(path.begin(), path.end(), f) != path.end()) {
            std::string loop;
            for (std::size_t p : path) loop += funcs[p].name + " -> ";
            throw Unmeasurable("recursion, the stack has no static bound: " + loop + funcs[f].name);
        }
        if (funcs[f].unfollowable) throw Unmeasurable(*funcs[f].unfollowable);
        const auto found = usage.find(funcs[f].name);
        if (found == usage.end()) throw Unmeasurable("no -fstack-usage figure for " + funcs[f].name);
        const StackUsage& u = found->second;
        if (u.qualifier == "dynamic") {
            throw Unmeasurable(funcs[f].name + " (" + u.where + ") has a dynamic frame with no bound");
        }
        path.push_back(f);
        Best best{u.bytes, std::nullopt, false};
        for (const Function::Edge& e : funcs[f].edges) {
            const std::uint32_t d = e.tail ? depth(e.callee) : u.bytes + depth(e.callee);
            // On a tie the longer chain wins: a leaf with no frame still shows
            // where the deepest point is reached.
            if (d > best.depth || (d == best.depth && !best.next)) best = {d, e.callee, e.tail};
        }
        path.pop_back();
        memo[f] = best;
        return best.depth;
    };
    StackChain chain;
    chain.bytes = depth(root);
    for (std::optional<std::size_t> f = root; f;) {
        const Best& b = memo.at(*f);
        const std::uint32_t frame = usage.at(funcs[*f].name).bytes;
        chain.text += funcs[*f].name;
        if (b.next && b.tail) {
            chain.text += frame == 0 ? " ⇒ " : " (" + num(frame) + " popped) ⇒ ";
        } else {
            chain.text += " " + num(frame);
            if (b.next) chain.text += " → ";
        }
        f = b.next;
    }
    return chain;
}

// ---- the board ------------------------------------------------------------------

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
    Cycles to_return = 0;     // virtual time, line waits included
    Cycles instructions = 0;  // what the core executed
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
    const Cycles start = b.now(), start_skipped = b.skipped();
    if (!typed.empty()) b.type(typed);
    b.prepare_call(symbol, std::move(args));
    expect_end(b.run(), End::Returned, symbol);
    c.to_return = b.now() - start;
    c.instructions = c.to_return - (b.skipped() - start_skipped);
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int run(const std::string& elf_path, const fs::path& build_dir) {
    const elf::Image image = elf::Image::load(elf_path);
    std::vector<Row> rows;
    std::vector<std::string> notes;

    // ---- flash -------------------------------------------------------------
    for (const char* name : {"RESET", ".text", ".rodata"}) {
        const elf::Section* s = image.section(name);
        if (s == nullptr) throw Unmeasurable("no section " + std::string(name) + " in " + elf_path);
        const std::string label = std::string(name) == "RESET" ? "Flash: RESET (vector table)" : "Flash: " + std::string(name);
        rows.push_back({label, num(s->size) + " B", "—", "—"});
    }
    std::uint32_t flash = 0;
    for (const auto& [addr, bytes] : image.load_image()) flash += static_cast<std::uint32_t>(bytes.size());
    if (flash == 0) throw Unmeasurable("the image loads nothing");
    std::string flash_cell = num(flash) + " B";
    const fs::path bin = fs::path(elf_path).parent_path() / "demo.bin";
    if (fs::is_regular_file(bin)) flash_cell += " (demo.bin: " + num(fs::file_size(bin)) + " B)";
    rows.push_back({"Flash: total written (PT_LOAD contents)", flash_cell, "≤ " + num(kFlashGoal) + " B",
                    yes_no(flash <= kFlashGoal)});

    // ---- RAM -----------------------------------------------------------------
    const elf::Section* heap = image.section("HEAP");
    const elf::Section* ram = image.section("RAM");
    const elf::Section* stack = image.section("STACK");
    if (heap == nullptr || ram == nullptr || stack == nullptr) throw Unmeasurable("HEAP, RAM or STACK is missing");
    if (stack->addr < ram->addr + ram->size) throw Unmeasurable("STACK overlaps RAM");
    const std::uint32_t gap = stack->addr - (ram->addr + ram->size);
    const std::uint32_t ram_total = layout::ram_reserved(image)->bytes();
    rows.push_back({"RAM: HEAP", num(heap->size) + " B at " + hex8(heap->addr), "—", "—"});
    rows.push_back({"RAM: n (section RAM)", num(ram->size) + " B at " + hex8(ram->addr), "—", "—"});
    rows.push_back({"RAM: gap before STACK (alignment)", num(gap) + " B", "—", "—"});
    rows.push_back({"RAM: STACK", num(stack->size) + " B at " + hex8(stack->addr), "—", "—"});
    rows.push_back({"RAM: total, HEAP to top of STACK", num(ram_total) + " B", "≤ " + num(sim::kRamSize) + " B SRAM",
                    yes_no(heap->addr >= sim::kRamBase && ram_total <= sim::kRamSize)});

    // ---- deepest stack ---------------------------------------------------------
    {
        Board b(image);
        b.paint_stack();
        b.input({sim::InputChunk::When::WhenWaiting, 0, false, kWorstLine});
        expect_end(b.run(), End::Halted, "the dialogue with " + shown(kWorstLine));
        const std::uint32_t painted = b.stack_depth(), written = b.stack_depth_from_writes();
        if (painted == 0) throw Unmeasurable("the painted stack shows no use at all");
        std::string cell = num(painted) + " B";
        if (written != painted) cell += " (lowest store: " + num(written) + " B)";
        rows.push_back({"Stack: deepest measured (painted, dialogue with " + shown(kWorstLine) + ")", cell,
                        "≤ " + num(kStackGoal) + " B (bound " + num(kStackBound) + ")",
                        yes_no(std::max(painted, written) <= kStackGoal)});
    }
    {
        std::size_t su_files = 0;
        const auto usage = read_stack_usage(build_dir, su_files);
        const CallGraph graph(image);
        const auto root = graph.containing(image.entry() & ~1u);
        if (!root) throw Unmeasurable("the entry point " + hex8(image.entry()) + " is in no routine");
        const StackChain chain = deepest_chain(graph, usage, *root);
        rows.push_back({"Stack: deepest from -fstack-usage and the call graph",
                        num(chain.bytes) + " B: " + chain.text,
                        "≤ " + num(kStackGoal) + " B (bound " + num(kStackBound) + ")", yes_no(chain.bytes <= kStackGoal)});
        notes.push_back("Call graph from the image's BL (→, the callee's frame below the caller's) and B/B.W/CBZ out "
                        "of a routine (⇒, a tail call: the caller's frame is popped first and the callee's takes its "
                        "place); frames from " + num(su_files) + " .su files.");
    }

    // ---- reset to the first byte -------------------------------------------------
    {
        Board b(image);
        std::optional<Cycles> first_write, first_out;
        b.set_trace_sink([&](const sim::Access& a) {
            if (!first_write && a.write && a.block == "USART0" && a.reg == "TXDATA") first_write = a.when;
        });
        // The end of the frame's stop bit on PA0; the terminal has read it
        // a little earlier, in the stop bit's middle.
        b.usart().on_transmit([&](std::uint8_t, Cycles when) {
            if (!first_out) first_out = when;
        });
        expect_end(b.run(Board::Until::Input), End::InputWanted, "the run to the first wait for input");
        b.set_trace_sink(nullptr);
        b.settle();
        if (!first_write || !first_out) throw Unmeasurable("nothing was sent before the first wait for input");
        const Cycles on_wire = *first_out;
        rows.push_back({"Reset → first TXDATA write", num(*first_write) + " cycles (" + micros(*first_write) + ")",
                        "—", "—"});
        rows.push_back({"Reset → first byte's frame complete on the wire",
                        num(on_wire) + " cycles (" + micros(on_wire) + ")", "—", "—"});
        notes.push_back("Reset times include the modelled LFXO start-up of " + num(sim::BoardConfig{}.lfxo_startup) +
                        " cycles, which Reset_Handler waits for.");
    }

    // ---- receive gaps at full line rate -----------------------------------------------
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
        rows.push_back({"RX: longest gap between RXDATA reads, " + sc.routine + ", " + num(sc.line.size()) +
                            " bytes at line rate",
                        num(s.longest_gap) + " cycles", "—", "—"});
    }
    rows.push_back({"RX: frame time at the port's " + port_rate, num(frame) + " cycles", "—", "—"});
    const double headroom = static_cast<double>(frame) / static_cast<double>(longest);
    rows.push_back({"RX: headroom (frame time / longest gap)",
                    fixed(headroom, 1) + "× (" + num(overflows) + " overflows)", "≥ " + fixed(kHeadroomGoal, 0) + "×",
                    yes_no(headroom >= kHeadroomGoal && overflows == 0)});
    const std::size_t rx_frames = sim::Usart::kBufferFrames + 1;
    notes.push_back("RX gap: from one RXDATA read back to ReadChar's poll, plus that poll's way to the next read, so "
                    "the wait for the next byte is left out. The receiver holds " + num(rx_frames) + " frames (" +
                    num(sim::Usart::kBufferFrames) + " buffered + the shift register), so a single gap would have "
                    "to reach about " + num(rx_frames) + " frame times to lose a byte; the headroom is taken against "
                    "one frame, the rate that must be kept up with.");

    // ---- the simulator's speed ---------------------------------------------------------
    {
        // A fresh board is what every efr32sim run and every test starts
        // from: Unicorn translates each block the first time it runs.  The
        // same board after a warm reset runs the dialogue again from code
        // already translated, which shows what the translation costs.
        struct Speed {
            std::vector<double> cycles_per_s, instructions_per_s;
            Cycles cycles = 0, instructions = 0;
        };
        Speed fresh, warm;
        auto timed = [&](Board& b, Speed& into) {
            const Cycles c0 = b.now(), s0 = b.skipped();
            b.input({sim::InputChunk::When::WhenWaiting, 0, false, kWorstLine});
            const auto t0 = std::chrono::steady_clock::now();
            const sim::RunResult r = b.run();
            const auto t1 = std::chrono::steady_clock::now();
            expect_end(r, End::Halted, "the dialogue with " + shown(kWorstLine));
            const double seconds = std::chrono::duration<double>(t1 - t0).count();
            if (!(seconds > 0)) throw Unmeasurable("the clock did not advance over a run");
            into.cycles = b.now() - c0;
            into.instructions = into.cycles - (b.skipped() - s0);
            into.cycles_per_s.push_back(static_cast<double>(into.cycles) / seconds);
            into.instructions_per_s.push_back(static_cast<double>(into.instructions) / seconds);
        };
        for (int i = 0; i < kSpeedRuns; ++i) {
            Board b(image);
            timed(b, fresh);
            b.warm_reset();
            timed(b, warm);
        }
        if (fresh.cycles != warm.cycles) {
            throw Unmeasurable("the dialogue took " + num(fresh.cycles) + " cycles from power-on but " +
                               num(warm.cycles) + " after a warm reset");
        }
        const std::string caveat = speed_caveat();
        const std::string runs = "median of " + num(kSpeedRuns);
        for (const auto& [speed, how] : {std::pair{&fresh, "fresh board"}, std::pair{&warm, "after a warm reset"}}) {
            const double cycles_per_s = median(speed->cycles_per_s);
            const double ratio = cycles_per_s / sim::kHfrcoHz;
            const std::string when = std::string(how) + ", " + runs;
            rows.push_back({"Sim: simulated cycles per host second, " + when, sci(cycles_per_s) + " cycles/s" + caveat, "—", "—"});
            rows.push_back({"Sim: ratio to the chip's 19 MHz, " + std::string(how), fixed(ratio, 0) + "×" + caveat,
                            "≥ " + fixed(kSpeedGoal, 0) + "×", yes_no(ratio >= kSpeedGoal)});
            rows.push_back({"Sim: instructions executed per host second, " + std::string(how),
                            sci(median(speed->instructions_per_s)) + " instructions/s" + caveat, "—", "—"});
        }
        notes.push_back("Speed: the dialogue with " + shown(kWorstLine) + " runs " + num(fresh.cycles) +
                        " virtual cycles, " + num(fresh.instructions) + " of them executed instructions; the rest is "
                        "time skipped while the firmware only polls. A fresh board translates every block on its "
                        "first run; after a warm reset the translated code is reused.");
    }

    // ---- the library routines -------------------------------------------------------------
    struct Routine {
        std::string name, label;
        Call c;
    };
    std::vector<Routine> routines;
    {
        auto b = board_after_setup(image);
        auto out = [&](const std::string& name, std::vector<std::uint32_t> args, const std::string& label,
                       const std::string& want) {
            Call c = call(*b, name, std::move(args));
            expect_output(c, want, name + "(" + label + ")");
            routines.push_back({name, label, c});
        };
        auto in = [&](const std::string& name, std::vector<std::uint32_t> args, const std::string& typed,
                      const std::string& label, std::optional<std::uint32_t> want) {
            Call c = call(*b, name, std::move(args), typed);
            if (want) expect_r0(c, *want, name + "(" + shown(typed) + ")");
            routines.push_back({name, label, c});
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
        const auto longest_string = std::max_element(strings.begin(), strings.end(), [](const auto& a, const auto& b) {
            return a.second.size() < b.second.size();
        });
        for (const auto& s : {strings.front(), *longest_string}) {
            out("WriteString", {image.address_of(s.first)}, s.first + " (" + num(s.second.size()) + " chars)", s.second);
        }
        out("NewLine", {}, "—", "\r\n");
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
    }

    // ---- print ---------------------------------------------------------------------------------
    std::printf("| Figure | Measured | Goal | Met |\n|---|---|---|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.goal.c_str(), r.met.c_str());
    }
    std::printf("\n| Routine | Input | Cycles to return | Instructions run | Bytes sent | Line time of those bytes | "
                "Cycles to the last byte on the wire |\n|---|---|---|---|---|---|---|\n");
    for (const Routine& r : routines) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.label.c_str(), num(r.c.to_return).c_str(),
                    num(r.c.instructions).c_str(), num(r.c.sent).c_str(), num(r.c.sent * frame).c_str(),
                    r.c.sent != 0 ? num(r.c.to_last_byte).c_str() : "—");
    }
    std::printf("\n");
    // How far ahead of the line an output routine returns: what the port
    // still holds when WriteChar stops waiting for TXBL.
    Cycles ahead = 0;
    for (const Routine& r : routines) {
        if (r.name.rfind("Write", 0) == 0 && r.c.sent != 0) ahead = std::max(ahead, r.c.to_last_byte - r.c.to_return);
    }
    notes.insert(notes.begin(),
                 "Cycles are the simulator's virtual time at 19 MHz: one cycle per instruction executed, plus the "
                 "time skipped while the firmware only polls, which is line time. \"Instructions run\" is the first "
                 "part alone. Output is paced by the line: WriteChar waits for TXBL, so past the first bytes each "
                 "byte costs a frame (" + num(frame) + " cycles), and a Write routine returns up to " + num(ahead) +
                 " cycles (" + fixed(static_cast<double>(ahead) / static_cast<double>(frame), 1) +
                 " frames) before its last byte is out. Input routines are called with the line queued at the "
                 "terminal's pace, so their cycles include the input's own line time.");
    for (const std::string& n : notes) std::printf("- %s\n", n.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench IMAGE.elf [FIRMWARE_BUILD_DIR]\n");
        return 2;
    }
    const std::string elf_path = argv[1];
    const fs::path build_dir = argc == 3 ? fs::path(argv[2]) : fs::path(elf_path).parent_path();
    try {
        return run(elf_path, build_dir.empty() ? fs::path(".") : build_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: cannot measure: %s\n", e.what());
        return 1;
    }
}
