// Prints the memory map of a firmware image from its ELF file: what lies where
// in flash and RAM, how big it is and what it is for.
#include <cstdio>
#include <string>

#include "elf/elf.hpp"
#include "elf/layout.hpp"

namespace {

constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 1024 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 256 * 1024;

struct Use {
    const char* section;
    const char* region;
    const char* use;
};

constexpr Use kUses[] = {
    {"RESET", "flash", "vector table: initial SP, reset and exception handlers"},
    {".text", "flash", "code"},
    {".rodata", "flash", "constants: the four prompts"},
    {"HEAP", "RAM", "heap area, reserved, never used"},
    {"RAM", "RAM", "n, the demo's one variable"},
    {"STACK", "RAM", "stack, grows down from __initial_sp"},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE.elf\n", argv[0]);
        return 2;
    }
    try {
        const elf::Image img = elf::Image::load(argv[1]);
        std::printf("%-8s %-7s %-10s %-10s %7s  %s\n", "region", "section", "start", "end", "bytes", "use");
        std::uint32_t flash = 0, ram = 0;
        std::uint32_t previous_end = 0;
        std::string previous_region;
        for (const Use& u : kUses) {
            const elf::Section* s = img.section(u.section);
            if (s == nullptr) {
                std::printf("%-8s %-7s %-10s %-10s %7s  %s (missing)\n", u.region, u.section, "-", "-", "-", u.use);
                continue;
            }
            // Bytes between two sections of a region are padding or alignment.
            if (previous_region == u.region && s->addr > previous_end) {
                std::printf("%-8s %-7s 0x%08X 0x%08X %7u  free (alignment)\n", u.region, "-", previous_end, s->addr,
                            s->addr - previous_end);
            }
            std::printf("%-8s %-7s 0x%08X 0x%08X %7u  %s\n", u.region, u.section, s->addr, s->addr + s->size,
                        s->size, u.use);
            (std::string(u.region) == "flash" ? flash : ram) += s->size;
            previous_end = s->addr + s->size;
            previous_region = u.region;
        }
        // Anything allocated that the table above does not name is a change
        // to the layout that a person should see.
        for (const elf::Section& s : img.sections()) {
            if (!s.allocated() || s.size == 0) continue;
            bool known = false;
            for (const Use& u : kUses) known = known || s.name == u.section;
            if (!known) std::printf("%-8s %-7s 0x%08X 0x%08X %7u  unexpected section\n", "?", s.name.c_str(), s.addr,
                                    s.addr + s.size, s.size);
        }
        std::printf("\nflash: %u of %u bytes used (%.2f %%), from 0x%08X\n", flash, kFlashSize,
                    100.0 * flash / kFlashSize, kFlashBase);
        if (const auto reserved = layout::ram_reserved(img)) {
            std::printf("RAM:   %u of %u bytes reserved (%.2f %%), 0x%08X-0x%08X (HEAP to the top of STACK, %u of "
                        "them alignment)\n",
                        reserved->bytes(), kRamSize, 100.0 * reserved->bytes() / kRamSize, reserved->from, reserved->to,
                        reserved->bytes() - ram);
        } else {
            std::printf("RAM:   %u bytes in sections (HEAP or STACK missing), from 0x%08X\n", ram, kRamBase);
        }
        std::printf("\nsymbols:\n");
        for (const char* name : {"__Vectors", "__Vectors_End", "__Vectors_Size", "Reset_Handler", "Default_Handler",
                                 "main", "function", "__heap_base", "__heap_limit", "n", "__initial_sp"}) {
            if (const elf::Symbol* sym = img.symbol(name)) {
                std::printf("  %-15s 0x%08X%s\n", name, sym->value, sym->is_absolute() ? "  (absolute)" : "");
            } else {
                std::printf("  %-15s missing\n", name);
            }
        }
        // What the vector table holds, word by word, in short.
        if (const elf::Section* v = img.section("RESET"); v != nullptr && v->size >= 8) {
            unsigned handlers = 0, zeros = 0, others = 0;
            const std::uint32_t fallback = img.symbol("Default_Handler") ? img.symbol("Default_Handler")->value : 0;
            for (std::uint32_t w = 2; w < v->size / 4; ++w) {
                const std::uint32_t word = img.read_word(v->addr + 4 * w);
                if (word == 0) ++zeros;
                else if (word == fallback) ++handlers;
                else ++others;
            }
            std::printf("\nvector table: %u words: initial SP 0x%08X, reset 0x%08X, %u to Default_Handler, %u zero, "
                        "%u other\n",
                        v->size / 4, img.read_word(v->addr), img.read_word(v->addr + 4), handlers, zeros, others);
        }
    } catch (const elf::Error& e) {
        std::fprintf(stderr, "memmap: %s\n", e.what());
        return 1;
    }
    return 0;
}
