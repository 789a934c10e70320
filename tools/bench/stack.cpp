#include "stack.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

namespace bench {

namespace fs = std::filesystem;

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

void static_stack_rows(const elf::Image& image, const fs::path& build_dir, std::uint32_t goal, std::uint32_t bound,
                       Report& report) {
    std::size_t su_files = 0;
    const auto usage = read_stack_usage(build_dir, su_files);
    const CallGraph graph(image);
    const auto root = graph.containing(image.entry() & ~1u);
    if (!root) throw Unmeasurable("the entry point " + hex8(image.entry()) + " is in no routine");
    const StackChain chain = deepest_chain(graph, usage, *root);
    report.rows.push_back({"Stack: deepest from -fstack-usage and the call graph", num(chain.bytes) + " B: " + chain.text,
                           "≤ " + num(goal) + " B (bound " + num(bound) + ")", yes_no(chain.bytes <= goal)});
    report.notes.push_back("Call graph from the image's BL (→, the callee's frame below the caller's) and B/B.W/CBZ "
                           "out of a routine (⇒, a tail call: the caller's frame is popped first and the callee's takes "
                           "its place); frames from " + num(su_files) + " .su files.");
}

}  // namespace bench
