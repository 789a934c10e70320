// Names in an image whose string tables lie: each is read inside its table,
// and every name together is bounded, however many symbols point at one
// long string.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "elf/elf.hpp"

namespace {

// A 32-bit little-endian ARM ELF file with no segments and four sections:
// the null one, .symtab (linked to 2), .strtab and .shstrtab.  Each symbol
// is its st_name; the string tables are given as they are.
struct Crafted {
    std::vector<std::uint32_t> symbol_names;
    std::string strtab;
    std::string shstrtab = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
    std::uint32_t strtab_size_claimed = ~0u;  // ~0: its real size
    std::string after;                         // bytes after the tables, in the file
};

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> build(const Crafted& c) {
    constexpr std::size_t kEhdr = 52, kShdr = 40, kSym = 16;
    const std::size_t symtab = kEhdr, symtab_size = kSym * (1 + c.symbol_names.size());
    const std::size_t strtab = symtab + symtab_size, shstrtab = strtab + c.strtab.size();
    const std::size_t shoff = shstrtab + c.shstrtab.size() + c.after.size();
    std::vector<std::uint8_t> b(shoff + 4 * kShdr, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    b[16] = 2;   // ET_EXEC
    b[18] = 40;  // EM_ARM
    put32(b, 20, 1);
    put32(b, 32, static_cast<std::uint32_t>(shoff));
    b[40] = kEhdr;
    b[46] = kShdr;
    b[48] = 4;  // e_shnum
    b[50] = 3;  // e_shstrndx
    for (std::size_t i = 0; i < c.symbol_names.size(); ++i) {
        const std::size_t e = symtab + kSym * (1 + i);
        put32(b, e, c.symbol_names[i]);
        put32(b, e + 4, 0x100 + 4 * static_cast<std::uint32_t>(i));
        b[e + 12] = 0x12;  // global function
        b[e + 14] = 0xF1;  // absolute
        b[e + 15] = 0xFF;
    }
    std::copy(c.strtab.begin(), c.strtab.end(), b.begin() + static_cast<std::ptrdiff_t>(strtab));
    std::copy(c.shstrtab.begin(), c.shstrtab.end(), b.begin() + static_cast<std::ptrdiff_t>(shstrtab));
    std::copy(c.after.begin(), c.after.end(), b.begin() + static_cast<std::ptrdiff_t>(shstrtab + c.shstrtab.size()));
    auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type, std::size_t offset, std::size_t size,
                       std::uint32_t link) {
        const std::size_t h = shoff + kShdr * index;
        put32(b, h, name);
        put32(b, h + 4, type);
        put32(b, h + 16, static_cast<std::uint32_t>(offset));
        put32(b, h + 20, static_cast<std::uint32_t>(size));
        put32(b, h + 24, link);
    };
    section(1, 1, 2, symtab, symtab_size, 2);
    section(2, 9, 3, strtab, c.strtab_size_claimed == ~0u ? c.strtab.size() : c.strtab_size_claimed, 0);
    section(3, 17, 3, shstrtab, c.shstrtab.size(), 0);
    return b;
}

TEST(Names, ReadToTheirEndInsideTheTable) {
    Crafted c;
    c.strtab = std::string("\0main\0function\0", 15);
    c.symbol_names = {1, 6, 9};  // "main", "function", its tail "ction"
    const elf::Image img = elf::Image::parse(build(c), "crafted.elf");
    ASSERT_EQ(img.symbols().size(), 3u);
    EXPECT_EQ(img.symbols()[0].name, "main");
    EXPECT_EQ(img.symbols()[1].name, "function");
    EXPECT_EQ(img.symbols()[2].name, "ction");
    EXPECT_EQ(img.address_of("function"), 0x104u);
    ASSERT_NE(img.section(".strtab"), nullptr);
    EXPECT_EQ(img.section(".shstrtab")->size, 27u);
}

// 16 000 symbols that all name one string of 1 MB: each name is its first
// 4096 bytes, not a copy of the whole string (16 GB together).
TEST(Names, ManySymbolsSharingALongStringAreCut) {
    Crafted c;
    c.strtab = std::string(1, '\0') + std::string(1 << 20, 'x') + std::string(1, '\0');
    c.symbol_names.assign(16'000, 1);
    const elf::Image img = elf::Image::parse(build(c), "crafted.elf");
    ASSERT_EQ(img.symbols().size(), 16'000u);
    for (const elf::Symbol& s : img.symbols()) ASSERT_EQ(s.name, std::string(4096, 'x'));
}

struct Broken {
    const char* name;
    Crafted image;
    std::string message;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class Refuses : public ::testing::TestWithParam<Broken> {};

TEST_P(Refuses, WithWhatIsWrong) {
    try {
        elf::Image::parse(build(GetParam().image), "crafted.elf");
        FAIL() << "accepted";
    } catch (const elf::Error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

Crafted claimed_shorter() {
    // The table says 5 bytes; "main" ends past them, in the file.
    Crafted c;
    c.strtab = std::string("\0xxx_main\0", 10);
    c.strtab_size_claimed = 5;
    c.symbol_names = {1};
    return c;
}

Crafted name_beyond_table() {
    Crafted c;
    c.strtab = std::string("\0main\0", 6);
    c.symbol_names = {1, 6};
    c.after = std::string("past\0", 5);
    return c;
}

Crafted section_name_beyond_table() {
    Crafted c;
    c.strtab = std::string("\0main\0", 6);
    c.symbol_names = {1};
    c.shstrtab = std::string("\0.symtab\0.strtab", 16);  // ".strtab" without its NUL, and no ".shstrtab"
    c.after = std::string(".shstrtab\0", 10);
    return c;
}

Crafted names_past_the_bound() {
    // 17 000 names of 4096 bytes: 66.4 MiB.
    Crafted c;
    c.strtab = std::string(1, '\0') + std::string(4096, 'y') + std::string(1, '\0');
    c.symbol_names.assign(17'000, 1);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Refuses,
    ::testing::Values(
        Broken{"name_runs_past_its_table", claimed_shorter(),
               "crafted.elf: symbol 1's name runs past the end of its string table"},
        Broken{"name_starts_past_its_table", name_beyond_table(),
               "crafted.elf: symbol 2's name lies outside its string table"},
        Broken{"section_name_starts_past_its_table", section_name_beyond_table(),
               "crafted.elf: section 2's name runs past the end of its string table"},
        Broken{"names_together_too_large", names_past_the_bound(),
               "crafted.elf: the names of its sections and symbols come to more than 64 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
