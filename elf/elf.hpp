// A small reader for 32-bit little-endian ARM ELF images: sections, symbols,
// loadable segments and the build attributes.  Enough to load the firmware,
// look up its symbols and check its layout; nothing more.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf {

struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;

    static constexpr std::uint32_t kNoBits = 8;       // SHT_NOBITS
    static constexpr std::uint32_t kAlloc = 2;        // SHF_ALLOC
    static constexpr std::uint32_t kExec = 4;         // SHF_EXECINSTR
    static constexpr std::uint32_t kWrite = 1;        // SHF_WRITE
    bool allocated() const { return (flags & kAlloc) != 0; }
    bool has_contents() const { return type != kNoBits; }
};

struct Symbol {
    std::string name;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t type = 0;      // STT_*: 1 object, 2 function
    std::uint8_t bind = 0;      // STB_*: 0 local, 1 global, 2 weak
    std::uint16_t shndx = 0;    // 0xFFF1: absolute

    static constexpr std::uint16_t kAbsolute = 0xFFF1;
    static constexpr std::uint8_t kLocal = 0, kGlobal = 1, kWeak = 2;
    bool is_function() const { return type == 2; }
    bool is_absolute() const { return shndx == kAbsolute; }
    bool is_weak() const { return bind == kWeak; }
    // The name as the source wrote it: a C++ name demangled ("run()" for
    // _Z3runv), any other as it is.
    std::string display_name() const;
};

// A C++ symbol's name as the source wrote it; any other name unchanged.
std::string demangle(const std::string& name);

struct Segment {
    std::uint32_t type = 0;      // 1: PT_LOAD
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
};

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Image {
  public:
    // Throws Error when the file cannot be read, is no 32-bit LE ARM ELF,
    // holds more than 256 MiB, or has LOAD segments that overlap.
    static Image load(const std::string& path);
    static Image parse(std::vector<std::uint8_t> bytes, const std::string& what = "image");

    std::uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const std::vector<Segment>& segments() const { return segments_; }

    const Section* section(const std::string& name) const;
    const Symbol* symbol(const std::string& name) const;
    // The address of a symbol; throws Error when it is missing.
    std::uint32_t address_of(const std::string& name) const;
    // The function or object whose range holds addr, if any.  Where several
    // share the address (a weak alias of a handler and the handler itself),
    // the strong global one, then a local one, and a weak alias last.
    const Symbol* symbol_at(std::uint32_t addr) const;

    // The bytes that a flash programmer writes: every PT_LOAD segment's file
    // contents, placed at its physical address.
    std::map<std::uint32_t, std::vector<std::uint8_t>> load_image() const;
    // Bytes of allocated sections with contents, read at their run address.
    std::vector<std::uint8_t> read(std::uint32_t addr, std::uint32_t length) const;
    std::uint32_t read_word(std::uint32_t addr) const;
    std::string read_cstring(std::uint32_t addr, std::uint32_t max = 4096) const;

    // The "aeabi" build attributes of the file (Tag -> value); string-valued
    // tags are left out.
    std::map<unsigned, std::uint32_t> arm_attributes() const;

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<Segment> segments_;
};

}  // namespace elf
