// The built image, read back from its ELF file: vector table, layout, symbols,
// constants, and what the code does at the two places the design insists on
// (main entered by a branch, function reached by a real call).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "tests/support/images.hpp"

namespace {

const elf::Image& Image() { return test_support::firmware(); }

std::uint32_t Addr(const char* name) { return Image().address_of(name); }

TEST(VectorTable, EveryWordAsTheExceptionModelNeedsIt) {
    const std::uint32_t reset = Addr("Reset_Handler"), fallback = Addr("Default_Handler");
    ASSERT_EQ(reset & 1u, 1u) << "Reset_Handler must be Thumb code";
    ASSERT_EQ(fallback & 1u, 1u);
    for (unsigned word = 0; word < 67; ++word) {
        std::uint32_t expected = fallback;
        if (word == 0) expected = 0x20002008;
        if (word == 1) expected = reset;
        if ((word >= 7 && word <= 10) || word == 13 || word == 66) expected = 0;
        EXPECT_EQ(Image().read_word(4 * word), expected) << "vector word " << word;
    }
}

TEST(Layout, SymbolsHaveTheirAddresses) {
    struct Want {
        const char* name;
        std::uint32_t value;
    };
    for (const Want& w : {Want{"__Vectors", 0}, Want{"__Vectors_End", 0x10C}, Want{"__Vectors_Size", 268},
                          Want{"__initial_sp", 0x20002008}, Want{"__heap_base", 0x20000000},
                          Want{"__heap_limit", 0x20001000}, Want{"n", 0x20001000}}) {
        EXPECT_EQ(Addr(w.name), w.value) << w.name;
    }
    EXPECT_TRUE(Image().symbol("__Vectors_Size")->is_absolute());
    EXPECT_EQ(Image().symbol("n")->size, 4u);
    EXPECT_EQ(Image().symbol("__Vectors")->size, 268u);
}

TEST(Layout, RamSectionsAreReservedNotLoaded) {
    struct Want {
        const char* name;
        std::uint32_t addr, size;
    };
    for (const Want& w : {Want{"HEAP", 0x20000000, 4096}, Want{"RAM", 0x20001000, 4}, Want{"STACK", 0x20001008, 4096}}) {
        const elf::Section* s = Image().section(w.name);
        ASSERT_NE(s, nullptr) << w.name;
        EXPECT_EQ(s->addr, w.addr) << w.name;
        EXPECT_EQ(s->size, w.size) << w.name;
        EXPECT_FALSE(s->has_contents()) << w.name << " must not carry bytes to load";
    }
    // Nothing is loaded into RAM: a flash programmer writes flash only.
    for (const auto& [addr, bytes] : Image().load_image()) {
        EXPECT_LT(addr + bytes.size(), 0x00100000u) << "load at 0x" << std::hex << addr;
    }
    for (const elf::Section& s : Image().sections()) {
        if (s.allocated() && s.size != 0 && s.addr >= 0x20000000) {
            EXPECT_TRUE(s.name == "HEAP" || s.name == "RAM" || s.name == "STACK") << "unexpected RAM section " << s.name;
        }
        if (s.name == ".data" || s.name == ".bss" || s.name == ".init_array" || s.name == ".fini_array") {
            EXPECT_EQ(s.size, 0u) << s.name;
        }
    }
}

TEST(Layout, FlashImageFitsTheBudget) {
    std::size_t flash = 0;
    for (const auto& [addr, bytes] : Image().load_image()) flash += bytes.size();
    EXPECT_GT(flash, 268u);
    EXPECT_LE(flash, 1024u) << "the whole image with the full library is meant to fit 1 KiB";
}

TEST(Symbols, EveryRoutineIsAGlobalFunctionWithCLinkage) {
    for (const char* name : {"Reset_Handler", "Default_Handler", "main", "function", "Terminal_setup", "WriteChar",
                             "ReadChar", "NewLine", "WriteString", "WriteDec", "WriteInt", "WriteHex", "ReadString",
                             "ReadInt", "ReadHex"}) {
        const elf::Symbol* s = Image().symbol(name);
        ASSERT_NE(s, nullptr) << name << " is missing (mangled, or dropped by the linker)";
        EXPECT_TRUE(s->is_function()) << name;
        EXPECT_EQ(s->bind, 1) << name << " must be global";
        EXPECT_GT(s->size, 0u) << name;
        EXPECT_LT(s->value, 0x00100000u) << name;
    }
}

TEST(Constants, PromptsAreExactAndInFlash) {
    struct Want {
        const char* name;
        const char* text;
    };
    for (const Want& w : {Want{"prompt1", "Enter a number: "}, Want{"prompt2", "Before calling function: n = "},
                          Want{"prompt3", "After  calling function: n = "},
                          Want{"prompt4", "   Within function: n = "}}) {
        const elf::Symbol* s = Image().symbol(w.name);
        ASSERT_NE(s, nullptr) << w.name;
        EXPECT_EQ(s->size, std::string(w.text).size() + 1) << w.name << " with its NUL";
        EXPECT_LT(s->value, 0x00100000u) << w.name << " must live in flash";
        EXPECT_EQ(Image().read_cstring(s->value), w.text) << w.name;
    }
}

TEST(Build, NoFloatingPointInTheImage) {
    const auto tags = Image().arm_attributes();
    ASSERT_FALSE(tags.empty()) << "no build attributes found";
    EXPECT_EQ(tags.count(6), 1u) << "Tag_CPU_arch missing";
    EXPECT_EQ(tags.at(6), 13u) << "expected v7E-M (Cortex-M4)";
    for (unsigned fp_tag : {10u /* Tag_FP_arch */, 12u /* Tag_Advanced_SIMD_arch */, 48u /* Tag_MVE_arch */}) {
        EXPECT_EQ(tags.count(fp_tag) ? tags.at(fp_tag) : 0u, 0u) << "floating-point tag " << fp_tag;
    }
    EXPECT_NE(tags.count(28) ? tags.at(28) : 0u, 1u) << "VFP argument passing";
}

// ---- Thumb-2 branches ---------------------------------------------------------

struct Branch {
    std::uint32_t at, target;
    bool link;  // BL rather than B.W
};

// The 32-bit B (T4) and BL (T1) instructions in [start, end).
std::vector<Branch> LongBranches(std::uint32_t start, std::uint32_t end) {
    std::vector<Branch> out;
    const auto code = Image().read(start, end - start);
    for (std::size_t i = 0; i + 4 <= code.size();) {
        const std::uint32_t hw1 = code[i] | (code[i + 1] << 8);
        const bool wide = (hw1 >> 11) == 0x1D || (hw1 >> 11) == 0x1E || (hw1 >> 11) == 0x1F;
        if (!wide) {
            i += 2;
            continue;
        }
        const std::uint32_t hw2 = code[i + 2] | (code[i + 3] << 8);
        if ((hw1 >> 11) == 0x1E && (hw2 & 0x9000) == 0x9000) {
            const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            const std::uint32_t i1 = 1 - (j1 ^ s), i2 = 1 - (j2 ^ s);
            std::uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
            if (s) offset |= 0xFE000000u;
            const auto pc = static_cast<std::uint32_t>(start + i + 4);
            out.push_back({static_cast<std::uint32_t>(start + i), pc + offset, (hw2 & 0x4000) != 0});
        }
        i += 4;
    }
    return out;
}

std::vector<Branch> BranchesIn(const char* function) {
    const elf::Symbol* s = Image().symbol(function);
    const std::uint32_t start = s->value & ~1u;
    return LongBranches(start, start + s->size);
}

TEST(Code, ResetHandlerBranchesToMainAndNothingCallsIt) {
    const std::uint32_t main_addr = Addr("main") & ~1u;
    bool jumps = false;
    for (const Branch& b : BranchesIn("Reset_Handler")) jumps = jumps || (b.target == main_addr && !b.link);
    EXPECT_TRUE(jumps) << "Reset_Handler must end with a plain branch to main";
    const elf::Section* text = Image().section(".text");
    for (const Branch& b : LongBranches(text->addr, text->addr + text->size)) {
        EXPECT_FALSE(b.link && b.target == main_addr) << "main is called at 0x" << std::hex << b.at;
    }
}

TEST(Code, MainCallsFunctionRatherThanInliningIt) {
    const std::uint32_t target = Addr("function") & ~1u;
    int calls = 0;
    for (const Branch& b : BranchesIn("main")) calls += (b.link && b.target == target) ? 1 : 0;
    EXPECT_EQ(calls, 1);
}

}  // namespace
