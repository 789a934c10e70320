// Stack use worked out without running the image: the frames GCC reports
// with -fstack-usage, added along the call graph read from the image's
// branches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf/elf.hpp"
#include "report.hpp"

namespace bench {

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
std::string bare_name(std::string decl);

// The frames of every routine, from the .su files under build_dir.
std::map<std::string, StackUsage> read_stack_usage(const std::filesystem::path& build_dir, std::size_t& files);

// The row "Stack: deepest from -fstack-usage and the call graph" and its note.
void static_stack_rows(const elf::Image& image, const std::filesystem::path& build_dir, std::uint32_t goal,
                       std::uint32_t bound, Report& report);

}  // namespace bench
