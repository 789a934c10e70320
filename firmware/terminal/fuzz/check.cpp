#include "check.hpp"

#include <cctype>
#include <cstdio>

namespace fuzz {

std::string Printable(std::string_view bytes) {
    std::string text = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
            case '\r': text += "\\r"; break;
            case '\n': text += "\\n"; break;
            case '\\': text += "\\\\"; break;
            case '"': text += "\\\""; break;
            default:
                if (b >= 0x20 && b < 0x7F) {
                    text += bytes[i];
                } else {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02X", b);
                    text += escape;
                    // "\x0A" and a hex digit after it would read as one escape.
                    if (i + 1 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i + 1])))
                        text += "\"\"";
                }
        }
    }
    return text + "\"";
}

Check::~Check() {
    if (report_.empty()) return;
    std::fprintf(stderr, "\n%s disagrees with the reference\n  input: %s\n%s\n", routine_.c_str(),
                 Printable(input_).c_str(), report_.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

void Check::Differ(const char* what, const std::string& expected, const std::string& actual) {
    report_ += "  " + std::string(what) + ": reference " + expected + ", firmware " + actual + "\n";
}

void Check::Equal(const char* what, std::string_view expected, std::string_view actual) {
    if (expected != actual) Differ(what, Printable(expected), Printable(actual));
}

void Check::Finished(bool expected, bool actual) {
    auto state = [](bool finished) { return std::string(finished ? "finished" : "still waiting for input"); };
    if (expected != actual) Differ("end", state(expected), state(actual));
}

}  // namespace fuzz
