// The workload as an image: run it, then report its checksum on the board's
// console and end the board's way (port.hpp).  The time a bench takes
// without the board is from the reset to workload_done.
#include <cstdint>

#include "../../../sim/tests/images/peer/port.hpp"
#include "workload.hpp"

#ifndef WORKLOAD_ROUNDS
#define WORKLOAD_ROUNDS 1
#endif

// A prime a little under the table's room, as a configuration would give it.
volatile std::uint32_t symbol_capacity = 509;

extern "C" [[gnu::noinline]] void workload_done(std::uint32_t checksum) {
    // Where bare runs stop; the checksum is in r0.
    __asm__ volatile("" ::"r"(checksum));
}

int main() {
    const std::uint32_t checksum = workload::run(WORKLOAD_ROUNDS, symbol_capacity);
    workload_done(checksum);
    port::setup();
    port::put("workload checksum ");
    port::put_hex(checksum);
    port::put_line();
    port::finish();
}
