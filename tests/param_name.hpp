// Names for the cases of parameterised tests, so that CTest lists
// "ReadIntTest.ValueEchoAndWhatIsLeft/minus_5_CR" rather than a dump of the
// parameter's bytes.  GoogleTest allows letters, digits and '_' only.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace param_name {

// The bytes a case types, as tokens joined by '_': a run of letters and
// digits as it is, the control bytes and signs a case is about as words, and
// a run of other bytes as xHH each.  "42\r" is "42_CR", "-5\r" "minus_5_CR",
// "G@`\r" "G_x40x60_CR", "" "empty".
inline std::string from_bytes(std::string_view bytes) {
    enum class Kind { None, Word, Hex, Named };
    std::string name;
    Kind last = Kind::None;
    auto add = [&](Kind kind, const std::string& text) {
        const bool joins = kind == last && kind != Kind::Named;
        if (!name.empty() && !joins) name += '_';
        name += text;
        last = kind;
    };
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\r': add(Kind::Named, "CR"); continue;
            case '\n': add(Kind::Named, "LF"); continue;
            case '\0': add(Kind::Named, "NUL"); continue;
            case '-': add(Kind::Named, "minus"); continue;
            case '+': add(Kind::Named, "plus"); continue;
            default: break;
        }
        if (u < 0x80 && std::isalnum(u) != 0) {
            add(Kind::Word, std::string(1, c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "x%02X", u);
            add(Kind::Hex, hex);
        }
    }
    return name.empty() ? "empty" : name;
}

}  // namespace param_name
