// Each round makes a page of text like a device's log ("t=42 id rx -7 ..."),
// and then does to it what firmware does to its input: a table-driven lexer
// (a state machine over character classes), a hashed symbol table, a sort of
// the numbers found (recursive, through a comparison function), a linked
// list kept in order, a small bytecode interpreter, and a bitwise CRC-32.
// Everything is deterministic; the checksum says the same work was done.
#include "workload.hpp"

#include <cstddef>

namespace workload {

namespace {

// ---- the text ------------------------------------------------------------------

struct Random {
    std::uint32_t state;
    // Numerical Recipes' LCG: what small firmware uses for test patterns.
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

constexpr std::size_t kTextSize = 2048;
std::uint8_t text[kTextSize];

constexpr char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
constexpr char kPunctuation[] = ",;:()";

// Words are drawn from a small vocabulary, as a log's are: the symbol table
// sees the same keys again and again.
std::size_t put_word(Random& r, std::size_t at) {
    const std::uint32_t word = r.below(48);
    const std::uint32_t length = 2 + word % 7;
    std::uint32_t seed = word * 2654435761u;
    for (std::uint32_t i = 0; i < length && at < kTextSize; ++i) {
        seed = seed * 1103515245u + 12345u;
        text[at++] = static_cast<std::uint8_t>(kLetters[(seed >> 16) % 26]);
    }
    return at;
}

std::size_t put_number(Random& r, std::size_t at) {
    if (r.below(4) == 0 && at < kTextSize) text[at++] = '-';
    const std::uint32_t digits = 1 + r.below(5);
    for (std::uint32_t i = 0; i < digits && at < kTextSize; ++i) text[at++] = static_cast<std::uint8_t>('0' + r.below(10));
    return at;
}

void make_text(Random& r) {
    std::size_t at = 0;
    while (at < kTextSize) {
        const std::uint32_t pick = r.below(16);
        if (pick < 7) {
            at = put_word(r, at);
        } else if (pick < 12) {
            at = put_number(r, at);
        } else if (pick < 13) {
            text[at++] = '=';
            continue;  // a key=value pair has no space in it
        } else if (pick < 14) {
            text[at++] = static_cast<std::uint8_t>(kPunctuation[r.below(5)]);
        } else if (pick < 15) {
            text[at++] = '\n';
            continue;
        }
        if (at < kTextSize) text[at++] = ' ';
    }
}

// ---- the symbol table ------------------------------------------------------------

struct Symbol {
    std::uint32_t hash;
    std::uint16_t length;
    std::uint16_t count;
};

struct SymbolTable {
    Symbol slots[kMaxSymbols];
    std::uint32_t capacity, used, probes;

    void clear(std::uint32_t size) {
        for (Symbol& s : slots) s = Symbol{0, 0, 0};
        capacity = size;
        used = probes = 0;
    }

    // Open addressing with linear probing; a full table stops counting new keys.
    std::uint32_t add(std::uint32_t hash, std::uint16_t length) {
        std::uint32_t i = hash % capacity;
        for (std::uint32_t n = 0; n < capacity; ++n) {
            Symbol& s = slots[i];
            ++probes;
            if (s.length == 0) {
                if (used + 1 >= capacity) return 0;
                s = Symbol{hash, length, 1};
                ++used;
                return 1;
            }
            if (s.hash == hash && s.length == length) return ++s.count;
            if (++i == capacity) i = 0;
        }
        return 0;
    }
};

constinit SymbolTable symbols{};

// ---- the lexer: character classes and a transition table ---------------------------

enum Class : std::uint8_t { kOther, kLetter, kDigit, kMinus, kEquals, kSpace, kNewline, kClasses };
enum State : std::uint8_t { kIdle, kWord, kSign, kNumber, kKey, kValue, kStates };
enum Action : std::uint8_t { kNone, kBeginWord, kBeginNumber, kEndWord, kEndNumber, kEndKey, kEndLine, kSkip };

constexpr auto kClassOf = [] {
    struct Table {
        Class of[256];
    } t{};
    for (unsigned c = 0; c < 256; ++c) {
        Class k = kOther;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') k = kLetter;
        else if (c >= '0' && c <= '9') k = kDigit;
        else if (c == '-') k = kMinus;
        else if (c == '=') k = kEquals;
        else if (c == ' ' || c == '\t') k = kSpace;
        else if (c == '\n' || c == '\r') k = kNewline;
        t.of[c] = k;
    }
    return t;
}();

struct Transition {
    State next;
    Action action;
};

// Rows: states; columns: Other, Letter, Digit, Minus, Equals, Space, Newline.
constexpr Transition kMachine[kStates][kClasses] = {
    /* Idle   */ {{kIdle, kSkip}, {kWord, kBeginWord}, {kNumber, kBeginNumber}, {kSign, kNone}, {kIdle, kSkip},
                  {kIdle, kNone}, {kIdle, kEndLine}},
    /* Word   */ {{kIdle, kEndWord}, {kWord, kNone}, {kWord, kNone}, {kIdle, kEndWord}, {kKey, kEndKey},
                  {kIdle, kEndWord}, {kIdle, kEndWord}},
    /* Sign   */ {{kIdle, kSkip}, {kWord, kBeginWord}, {kNumber, kBeginNumber}, {kSign, kNone}, {kIdle, kSkip},
                  {kIdle, kSkip}, {kIdle, kEndLine}},
    /* Number */ {{kIdle, kEndNumber}, {kIdle, kEndNumber}, {kNumber, kNone}, {kIdle, kEndNumber},
                  {kIdle, kEndNumber}, {kIdle, kEndNumber}, {kIdle, kEndNumber}},
    /* Key    */ {{kIdle, kSkip}, {kWord, kBeginWord}, {kValue, kBeginNumber}, {kSign, kNone}, {kIdle, kSkip},
                  {kIdle, kNone}, {kIdle, kEndLine}},
    /* Value  */ {{kIdle, kEndNumber}, {kIdle, kEndNumber}, {kValue, kNone}, {kIdle, kEndNumber},
                  {kIdle, kEndNumber}, {kIdle, kEndNumber}, {kIdle, kEndNumber}},
};

constexpr std::size_t kMaxReadings = 256;

struct Scan {
    std::int32_t readings[kMaxReadings];
    std::uint32_t count, words, keys, lines, skipped, repeats;

    void clear() { count = words = keys = lines = skipped = repeats = 0; }
};

constinit Scan scan{};

// FNV-1a, the usual hash for short keys.
std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void lex() {
    State state = kIdle;
    std::size_t start = 0;
    bool negative = false;
    std::int32_t value = 0;
    for (std::size_t i = 0; i <= kTextSize; ++i) {
        // One newline past the end closes whatever is open.
        const std::uint8_t c = i < kTextSize ? text[i] : '\n';
        const Class k = kClassOf.of[c];
        const Transition t = kMachine[state][k];
        switch (t.action) {
            case kBeginWord: start = i; break;
            case kBeginNumber:
                negative = state == kSign;
                value = c - '0';
                break;
            case kEndWord:
            case kEndKey: {
                const auto length = static_cast<std::uint16_t>(i - start);
                if (symbols.add(fnv1a(&text[start], length), length) > 1) ++scan.repeats;
                if (t.action == kEndKey) ++scan.keys;
                else ++scan.words;
                break;
            }
            case kEndNumber:
                if (scan.count < kMaxReadings) scan.readings[scan.count++] = negative ? -value : value;
                if (k == kNewline) ++scan.lines;
                break;
            case kEndLine: ++scan.lines; break;
            case kSkip: ++scan.skipped; break;
            case kNone:
                if (state == kNumber || state == kValue) value = value * 10 + (c - '0');
                break;
        }
        state = t.next;
    }
}

// ---- sorting the readings: quicksort through a comparison function -----------------

using Compare = int (*)(std::int32_t, std::int32_t);

int ascending(std::int32_t a, std::int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }
int by_magnitude(std::int32_t a, std::int32_t b) {
    const std::uint32_t x = a < 0 ? 0u - static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(a);
    const std::uint32_t y = b < 0 ? 0u - static_cast<std::uint32_t>(b) : static_cast<std::uint32_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// GCC would see through a direct call; firmware's sort callbacks come from
// elsewhere, so does this one.
Compare volatile compare_by[2] = {ascending, by_magnitude};

void quicksort(std::int32_t* v, int lo, int hi, Compare cmp) {
    while (lo < hi) {
        const std::int32_t pivot = v[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (cmp(v[i], pivot) < 0) ++i;
            while (cmp(v[j], pivot) > 0) --j;
            if (i <= j) {
                const std::int32_t t = v[i];
                v[i++] = v[j];
                v[j--] = t;
            }
        }
        // Recurse into the smaller side, loop on the larger: bounded depth.
        if (j - lo < hi - i) {
            quicksort(v, lo, j, cmp);
            lo = i;
        } else {
            quicksort(v, i, hi, cmp);
            hi = j;
        }
    }
}

std::uint32_t sorted_check(const std::int32_t* v, std::uint32_t n) {
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < n; ++i) h = h * 31u + static_cast<std::uint32_t>(v[i]);
    return h;
}

// ---- a list kept in order, from a pool of nodes ------------------------------------

struct Node {
    Node* next;
    std::int32_t key;
    std::uint32_t seen;
};

constexpr std::size_t kNodes = 96;
constinit Node pool[kNodes]{};

std::uint32_t ordered_list(const std::int32_t* keys, std::uint32_t n) {
    Node* head = nullptr;
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < n && used < kNodes; ++i) {
        Node** at = &head;
        while (*at != nullptr && (*at)->key < keys[i]) at = &(*at)->next;
        if (*at != nullptr && (*at)->key == keys[i]) {
            ++(*at)->seen;
            continue;
        }
        Node* fresh = &pool[used++];
        *fresh = Node{*at, keys[i], 1};
        *at = fresh;
    }
    // Reverse it in place, then weigh each key by its place.
    Node* reversed = nullptr;
    while (head != nullptr) {
        Node* next = head->next;
        head->next = reversed;
        reversed = head;
        head = next;
    }
    std::uint32_t h = 0, place = 1;
    for (const Node* p = reversed; p != nullptr; p = p->next) h += place++ * (static_cast<std::uint32_t>(p->key) ^ p->seen);
    return h;
}

// ---- a bytecode interpreter ----------------------------------------------------------

enum Op : std::uint8_t { kPush, kLoad, kStore, kAdd, kSub, kMul, kAnd, kShr, kLt, kJz, kJmp, kHalt };

struct Machine {
    std::uint32_t stack[16];
    std::uint32_t locals[4];
};

// The steps of the Collatz sequence from locals[0] down to 1 into locals[1],
// at most locals[2] of them.  The numbers on the left are the offsets the
// jumps name.
constexpr std::uint8_t kLoop = 4, kEven = 35, kStoreN = 40, kEnd = 51;
constexpr std::uint8_t kCollatz[] = {
    kPush, 0, kStore, 1,                      //  0: steps = 0
    kLoad, 0, kPush, 1, kSub, kJz, kEnd,      //  4: loop: n == 1?
    kLoad, 1, kLoad, 2, kLt, kJz, kEnd,       // 11:   steps < cap?
    kLoad, 0, kPush, 1, kAnd, kJz, kEven,     // 18:   n odd?
    kLoad, 0, kPush, 3, kMul, kPush, 1, kAdd, // 25:   3n + 1
    kJmp, kStoreN,                            // 33
    kLoad, 0, kPush, 1, kShr,                 // 35: even: n / 2
    kStore, 0,                                // 40: store n
    kLoad, 1, kPush, 1, kAdd, kStore, 1,      // 42:   ++steps
    kJmp, kLoop,                              // 49
    kHalt,                                    // 51: end
};
static_assert(kCollatz[kLoop] == kLoad && kCollatz[kEven] == kLoad && kCollatz[kStoreN] == kStore &&
              kCollatz[kEnd] == kHalt);

std::uint32_t interpret(const std::uint8_t* code, Machine& m) {
    std::uint32_t pc = 0, sp = 0;
    for (;;) {
        const std::uint8_t op = code[pc++];
        switch (op) {
            case kPush: m.stack[sp++] = code[pc++]; break;
            case kLoad: m.stack[sp++] = m.locals[code[pc++]]; break;
            case kStore: m.locals[code[pc++]] = m.stack[--sp]; break;
            case kAdd: --sp; m.stack[sp - 1] += m.stack[sp]; break;
            case kSub: --sp; m.stack[sp - 1] -= m.stack[sp]; break;
            case kMul: --sp; m.stack[sp - 1] *= m.stack[sp]; break;
            case kAnd: --sp; m.stack[sp - 1] &= m.stack[sp]; break;
            case kShr: --sp; m.stack[sp - 1] >>= m.stack[sp]; break;
            case kLt: --sp; m.stack[sp - 1] = m.stack[sp - 1] < m.stack[sp] ? 1 : 0; break;
            case kJz: {
                const std::uint8_t to = code[pc++];
                if (m.stack[--sp] == 0) pc = to;
                break;
            }
            case kJmp: pc = code[pc]; break;
            default: return m.locals[1];
        }
        sp &= 15;
    }
}

// ---- CRC-32 (IEEE 802.3, reflected), one bit at a time as small firmware does -------

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t mix(std::uint32_t h, std::uint32_t v) { return (h ^ v) * 0x9E3779B1u + (h >> 7); }

std::uint32_t round_of(Random& r, std::uint32_t capacity) {
    make_text(r);
    symbols.clear(capacity);
    scan.clear();
    lex();
    std::uint32_t h = mix(0, scan.words);
    h = mix(h, scan.keys);
    h = mix(h, scan.lines);
    h = mix(h, scan.skipped);
    h = mix(h, scan.repeats);
    h = mix(h, symbols.used);
    h = mix(h, symbols.probes);

    h = mix(h, ordered_list(scan.readings, scan.count));
    Compare cmp = compare_by[r.below(2)];
    quicksort(scan.readings, 0, static_cast<int>(scan.count) - 1, cmp);
    h = mix(h, sorted_check(scan.readings, scan.count));

    Machine m;
    m.locals[1] = m.locals[3] = 0;
    for (std::uint32_t i = 0; i < 8 && i < scan.count; ++i) {
        const std::int32_t v = scan.readings[scan.count - 1 - i];
        m.locals[0] = 1 + (static_cast<std::uint32_t>(v < 0 ? -v : v) % 1000);
        m.locals[2] = 200;
        h = mix(h, interpret(kCollatz, m));
    }
    return mix(h, crc32(text, kTextSize));
}

}  // namespace

std::uint32_t run(std::uint32_t rounds, std::uint32_t capacity) {
    if (capacity > kMaxSymbols) capacity = kMaxSymbols;
    if (capacity < 2) capacity = 2;
    Random r{0x2545F491u};
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < rounds; ++i) h = mix(h, round_of(r, capacity));
    return h;
}

}  // namespace workload
