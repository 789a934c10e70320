// Comparing one run of the firmware with the reference.  Every difference is
// printed, then the process traps, so libFuzzer keeps the input as a crash
// artifact and a replay shows what went wrong.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// Bytes as a C string literal would show them, so CR, LF, NUL and bit-7 bytes
// stay visible in the report.
std::string Printable(std::string_view bytes);

class Check {
public:
    Check(std::string routine, std::string_view input) : routine_(std::move(routine)), input_(input) {}
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;
    // Traps here if anything differed: no comparison can be left unreported.
    ~Check();

    void Equal(const char* what, std::string_view expected, std::string_view actual);
    template <std::integral T>
    void Equal(const char* what, T expected, T actual) {
        if (expected != actual) Differ(what, std::to_string(expected), std::to_string(actual));
    }
    void Finished(bool expected, bool actual);
    void Differ(const char* what, const std::string& expected, const std::string& actual);

private:

    std::string routine_;
    std::string_view input_;
    std::string report_;
};

}  // namespace fuzz
