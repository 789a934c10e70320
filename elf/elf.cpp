#include "elf/elf.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>

#include "elf/files.hpp"

namespace elf {

namespace {

constexpr std::size_t kHeaderSize = 52;  // Elf32_Ehdr
// An image for a chip with 1 MB of flash, with its debug information, is a
// few MiB at most; the bound keeps a wrong file from filling the memory.
constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;
// A section's or symbol's name past this is cut here: no name the simulator
// looks up or shows comes near it.  Every name may point at the same long
// string, so the names together are bounded as well, far above what a
// program for the chip has (a few hundred KB with C++ and a library).
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxNames = std::size_t{64} << 20;

class Reader {
  public:
    Reader(const std::vector<std::uint8_t>& bytes, std::string what) : b_(bytes), what_(std::move(what)) {}

    void need(std::uint64_t offset, std::uint64_t length) const {
        if (offset + length > b_.size()) {
            throw Error(what_ + ": truncated ELF file: its headers point past its end (" + std::to_string(b_.size()) +
                        " bytes)");
        }
    }
    std::uint8_t u8(std::uint64_t o) const { need(o, 1); return b_[o]; }
    std::uint16_t u16(std::uint64_t o) const {
        need(o, 2);
        return static_cast<std::uint16_t>(b_[o] | (b_[o + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t o) const {
        need(o, 4);
        return static_cast<std::uint32_t>(b_[o]) | (static_cast<std::uint32_t>(b_[o + 1]) << 8) |
               (static_cast<std::uint32_t>(b_[o + 2]) << 16) | (static_cast<std::uint32_t>(b_[o + 3]) << 24);
    }
    std::string cstr(std::uint64_t o) const {
        std::string s;
        for (;; ++o) {
            const char c = static_cast<char>(u8(o));
            if (c == '\0') return s;
            s += c;
        }
    }
    // The name at `index` in the string table of `size` bytes at `table`,
    // read to its NUL but never past the table, the file or kMaxName bytes.
    std::string name(std::uint64_t table, std::uint64_t size, std::uint32_t index, const std::string& whose) const {
        if (index == 0 && size == 0) return {};  // index 0 is no name, even without a table
        const std::uint64_t end = std::min<std::uint64_t>(table + size, b_.size());
        const std::uint64_t start = table + index;
        if (index >= size || start >= end) {
            throw Error(what_ + ": " + whose + "'s name lies outside its string table");
        }
        const std::uint64_t limit = std::min(end, start + kMaxName);
        const auto* first = b_.data() + start;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(first, 0, limit - start));
        if (nul == nullptr && limit == end) {
            throw Error(what_ + ": " + whose + "'s name runs past the end of its string table");
        }
        names_ += static_cast<std::size_t>((nul != nullptr ? nul : first + kMaxName) - first);
        if (names_ > kMaxNames) {
            throw Error(what_ + ": the names of its sections and symbols come to more than " +
                        std::to_string(kMaxNames >> 20) + " MiB");
        }
        return std::string(first, nul != nullptr ? nul : first + kMaxName);
    }
    const std::string& what() const { return what_; }

  private:
    const std::vector<std::uint8_t>& b_;
    std::string what_;
    mutable std::size_t names_ = 0;  // bytes of names read so far
};

std::uint32_t uleb128(const std::vector<std::uint8_t>& b, std::size_t& i, std::size_t end) {
    std::uint32_t v = 0;
    unsigned shift = 0;
    while (i < end) {
        const std::uint8_t byte = b[i++];
        if (shift < 32) v |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) break;
    }
    return v;
}

// What a header that is not a 32-bit little-endian ARM one is instead.
std::string machine_name(unsigned machine) {
    switch (machine) {
        case 3: return "x86";
        case 40: return "ARM";
        case 62: return "x86-64";
        case 183: return "AArch64";
        case 243: return "RISC-V";
        default: return "machine " + std::to_string(machine);
    }
}

// Each way a file can fail to be an image gets its own words: the file a
// person gave by mistake is usually one of these.
void check_header(const std::vector<std::uint8_t>& b, const std::string& what) {
    if (b.empty()) throw Error(what + ": empty file, not an ELF file");
    if (b.size() < kHeaderSize) throw Error(what + ": not an ELF file (" + std::to_string(b.size()) + " bytes)");
    if (b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
        throw Error(what + ": not an ELF file (it does not start with an ELF header)");
    }
    // EI_CLASS 1 and 2 are the only classes, EI_DATA 1 and 2 the only byte
    // orders; anything else is said as the number it is.
    const unsigned elf_class = b[4], data = b[5];
    const bool elf32 = elf_class == 1, little = data == 1;
    const unsigned machine = data == 2 ? (b[18] << 8 | b[19]) : (b[18] | b[19] << 8);
    if (!elf32 || !little || machine != 40) {
        const std::string width = elf32 ? "32-bit" : elf_class == 2 ? "64-bit" : "ELF class " + std::to_string(elf_class);
        const std::string order = little ? "" : data == 2 ? " big-endian" : ", byte order " + std::to_string(data);
        throw Error(what + ": not a 32-bit little-endian ARM ELF file (" + width + order + ", " +
                    machine_name(machine) + ")");
    }
}

std::string hex8(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

// "1 (0x00000000..0x000000FF)": a segment by its number and its bytes.
std::string segment_range(std::size_t index, const Segment& s) {
    std::string text = std::to_string(index);
    text += " (" + hex8(s.paddr) + ".." + hex8(std::uint64_t{s.paddr} + s.filesz - 1) + ")";
    return text;
}

// What a flash programmer writes must be one set of bytes: two segments that
// load over each other would leave one of them half written, and which one
// wins is up to the tool.
void check_segments(const std::vector<Segment>& segments, const std::string& what) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& a = segments[i];
        if (a.type != 1 || a.filesz == 0) continue;
        if (std::uint64_t{a.paddr} + a.filesz > 0x100000000ull) {
            throw Error(what + ": LOAD segment " + segment_range(i, a) + " runs past the end of the address space");
        }
        for (std::size_t j = 0; j < i; ++j) {
            const Segment& b = segments[j];
            if (b.type != 1 || b.filesz == 0) continue;
            if (a.paddr < std::uint64_t{b.paddr} + b.filesz && b.paddr < std::uint64_t{a.paddr} + a.filesz) {
                throw Error(what + ": LOAD segments " + segment_range(j, b) + " and " + segment_range(i, a) +
                            " overlap: one would be written over the other");
            }
        }
    }
}

}  // namespace

Image Image::load(const std::string& path) {
    std::string text;
    try {
        files::File file(path);
        // The header first: a file that is no image (a device such as
        // /dev/zero among them) is refused after its first 52 bytes.
        text = file.read(kHeaderSize);
        check_header(std::vector<std::uint8_t>(text.begin(), text.end()), path);
        if (file.size() && *file.size() > kMaxFileSize) files::too_large(file, kMaxFileSize, "an image");
        text += file.read(kMaxFileSize - text.size());
        if (!file.at_end()) files::too_large(file, kMaxFileSize, "an image");
    } catch (const files::Unreadable& e) {
        throw Error(e.what());
    }
    return parse(std::vector<std::uint8_t>(text.begin(), text.end()), path);
}

Image Image::parse(std::vector<std::uint8_t> bytes, const std::string& what) {
    Image img;
    img.bytes_ = std::move(bytes);
    const Reader r(img.bytes_, what);
    check_header(img.bytes_, what);
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);

    for (std::uint64_t i = 0, p = phoff; i < phnum; ++i, p += phentsize) {
        Segment s;
        s.type = r.u32(p);
        s.offset = r.u32(p + 4);
        s.vaddr = r.u32(p + 8);
        s.paddr = r.u32(p + 12);
        s.filesz = r.u32(p + 16);
        s.memsz = r.u32(p + 20);
        s.flags = r.u32(p + 24);
        if (s.type == 1) r.need(s.offset, s.filesz);
        img.segments_.push_back(s);
    }
    check_segments(img.segments_, what);

    struct Raw { std::uint32_t name, type, flags, addr, offset, size, link; };
    std::vector<Raw> raw;
    for (std::uint64_t i = 0, h = shoff; i < shnum; ++i, h += shentsize) {
        raw.push_back({r.u32(h), r.u32(h + 4), r.u32(h + 8), r.u32(h + 12), r.u32(h + 16), r.u32(h + 20), r.u32(h + 24)});
    }
    const Raw* names = shstrndx < raw.size() && raw[shstrndx].offset != 0 ? &raw[shstrndx] : nullptr;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const Raw& s = raw[i];
        Section sec;
        if (names != nullptr) sec.name = r.name(names->offset, names->size, s.name, "section " + std::to_string(i));
        sec.type = s.type;
        sec.flags = s.flags;
        sec.addr = s.addr;
        sec.offset = s.offset;
        sec.size = s.size;
        if (sec.has_contents() && sec.type != 0) r.need(sec.offset, sec.size);
        img.sections_.push_back(sec);
    }
    for (const Raw& s : raw) {
        if (s.type != 2 /* SHT_SYMTAB */ || s.link >= raw.size()) continue;
        const Raw& strtab = raw[s.link];
        for (std::uint32_t o = 16; o + 16 <= s.size; o += 16) {  // entry 0 is the null symbol
            const std::uint64_t e = std::uint64_t{s.offset} + o;
            Symbol sym;
            sym.name = r.name(strtab.offset, strtab.size, r.u32(e), "symbol " + std::to_string(o / 16));
            sym.value = r.u32(e + 4);
            sym.size = r.u32(e + 8);
            const std::uint8_t info = r.u8(e + 12);
            sym.type = info & 0xF;
            sym.bind = info >> 4;
            sym.shndx = r.u16(e + 14);
            if (!sym.name.empty()) img.symbols_.push_back(sym);
        }
    }
    return img;
}

const Section* Image::section(const std::string& name) const {
    for (const Section& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const Symbol* Image::symbol(const std::string& name) const {
    // Prefer a global definition over a local one of the same name.
    const Symbol* found = nullptr;
    for (const Symbol& s : symbols_)
        if (s.name == name && (found == nullptr || s.bind > found->bind)) found = &s;
    return found;
}

std::uint32_t Image::address_of(const std::string& name) const {
    const Symbol* s = symbol(name);
    if (s == nullptr) throw Error("no symbol " + name + " in the image");
    return s->value;
}

namespace {
// Which of several symbols at one address names it: a definition of its
// own before an alias that an image may replace.
int naming_rank(const Symbol& s) {
    switch (s.bind) {
        case Symbol::kGlobal: return 2;
        case Symbol::kLocal: return 1;
        default: return 0;
    }
}
}  // namespace

const Symbol* Image::symbol_at(std::uint32_t addr) const {
    const Symbol* best = nullptr;
    for (const Symbol& s : symbols_) {
        if (s.type != 1 && s.type != 2) continue;
        const std::uint32_t start = s.is_function() ? (s.value & ~1u) : s.value;
        if (addr < start || addr >= start + std::max<std::uint32_t>(s.size, 1)) continue;
        if (best == nullptr || naming_rank(s) > naming_rank(*best)) best = &s;
    }
    return best;
}

std::string demangle(const std::string& name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string out(plain);
    std::free(plain);
    return out;
}

std::string Symbol::display_name() const { return demangle(name); }

std::map<std::uint32_t, std::vector<std::uint8_t>> Image::load_image() const {
    std::map<std::uint32_t, std::vector<std::uint8_t>> out;
    for (const Segment& s : segments_) {
        if (s.type != 1 || s.filesz == 0) continue;
        out[s.paddr].assign(bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.filesz);
    }
    return out;
}

std::vector<std::uint8_t> Image::read(std::uint32_t addr, std::uint32_t length) const {
    for (const Section& s : sections_) {
        if (!s.allocated() || !s.has_contents()) continue;
        if (addr >= s.addr && std::uint64_t{addr} + length <= std::uint64_t{s.addr} + s.size) {
            const auto first = bytes_.begin() + s.offset + (addr - s.addr);
            return {first, first + length};
        }
    }
    throw Error("no contents in the image at 0x" + [addr] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", addr);
        return std::string(buf);
    }());
}

std::uint32_t Image::read_word(std::uint32_t addr) const {
    const auto b = read(addr, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::string Image::read_cstring(std::uint32_t addr, std::uint32_t max) const {
    std::string s;
    for (std::uint32_t i = 0; i < max; ++i) {
        const auto c = read(addr + i, 1)[0];
        if (c == 0) return s;
        s += static_cast<char>(c);
    }
    throw Error("unterminated string in the image");
}

std::map<unsigned, std::uint32_t> Image::arm_attributes() const {
    std::map<unsigned, std::uint32_t> tags;
    const Section* s = section(".ARM.attributes");
    if (s == nullptr || s->size == 0 || bytes_.at(s->offset) != 'A') return tags;
    const std::size_t end = std::size_t{s->offset} + s->size;
    std::size_t i = s->offset + 1;
    const Reader r(bytes_, "attributes");
    while (i + 4 <= end) {
        const std::size_t sub_end = i + r.u32(i);
        std::size_t j = i + 4;
        const std::string vendor = r.cstr(j);
        j += vendor.size() + 1;
        while (vendor == "aeabi" && j + 5 <= sub_end) {
            const std::uint8_t kind = bytes_[j];
            const std::size_t blk_end = j + r.u32(j + 1);
            j += 5;
            while (kind == 1 /* Tag_File */ && j < blk_end) {
                const unsigned tag = uleb128(bytes_, j, blk_end);
                // Tags 4, 5, 67 and odd tags above 32 hold strings.
                const bool is_string = tag == 4 || tag == 5 || tag == 67 || (tag > 32 && (tag & 1) != 0);
                if (tag == 32) {  // Tag_compatibility: a flag, then a vendor name
                    tags[tag] = uleb128(bytes_, j, blk_end);
                    while (j < blk_end && bytes_[j] != 0) ++j;
                    ++j;
                } else if (is_string) {
                    while (j < blk_end && bytes_[j] != 0) ++j;
                    ++j;
                } else {
                    tags[tag] = uleb128(bytes_, j, blk_end);
                }
            }
            j = blk_end;
        }
        if (sub_end <= i) break;
        i = sub_end;
    }
    return tags;
}

}  // namespace elf
