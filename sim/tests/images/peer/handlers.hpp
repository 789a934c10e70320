// What both sets of architecture checks use in their handlers and reports.
#pragma once

#include <cstdint>

#include "port.hpp"

// A handler's naked entry: it hands the C part `body` the frame (on the
// stack EXC_RETURN names) and EXC_RETURN itself, before any prologue moves SP.
#define FRAME_ENTRY(name, body)                   \
    [[gnu::naked]] void name() {                  \
        __asm__ volatile("tst lr, #4\n\t"         \
                         "ite eq\n\t"             \
                         "mrseq r0, msp\n\t"      \
                         "mrsne r0, psp\n\t"      \
                         "mov r1, lr\n\t"         \
                         "push {r4, lr}\n\t"      \
                         "bl " #body "\n\t"       \
                         "pop {r4, pc}\n\t");     \
    }

namespace checks {

inline std::uint32_t ipsr() {
    std::uint32_t v;
    __asm__ volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}

// A labelled value on the console, as eight hex digits or as yes/no.
inline void show(const char* label, std::uint32_t value) {
    port::put(label);
    port::put_hex(value);
}
inline void yes_no(const char* label, bool v) {
    port::put(label);
    port::put(v ? "yes" : "no");
}

}  // namespace checks
