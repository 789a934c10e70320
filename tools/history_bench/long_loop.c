// A computation that never ends, in lines of a few instructions and a call
// that does not inline: the figures of going back in time stop it at 10^6,
// 10^8 and 10^9 cycles, and step back one instruction and one line there.
#include <stdint.h>

#define RESULT (*(volatile uint32_t *)0x20000100u)

__attribute__((noinline)) static uint32_t mix(uint32_t x, uint32_t i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x + i;
}

void Reset_Handler(void) {
    uint32_t x = 1;
    for (uint32_t i = 0;; ++i) {
        x = mix(x, i);
        if ((i & 0xFFFFu) == 0) RESULT = x;
    }
}
