// USART0's two interrupt request lines to the NVIC: the chip combines the
// flags of reception into one (device interrupt 12, USART0_RX) and those of
// transmission into the other (13, USART0_TX), each a flag of IF that IEN
// enables.  Numbers from the EFR32xG12 interrupt table; the split of the
// flags from the reference manual's USART interrupt section, for the flags
// this model has.
#pragma once

#include <cstdint>

#include "sim/chip/usart.hpp"

namespace sim {

inline constexpr unsigned kIrqUsart0Rx = 12, kIrqUsart0Tx = 13;

struct UsartLines {
    bool rx, tx;
    bool operator==(const UsartLines&) const = default;
};

constexpr std::uint32_t kUsartRxFlags = Usart::kIfRxdatav | Usart::kIfRxof | Usart::kIfRxuf;
constexpr std::uint32_t kUsartTxFlags = Usart::kIfTxc | Usart::kIfTxbl | Usart::kIfTxof;

// Level-sensitive: high while an enabled flag is set.
constexpr UsartLines usart_lines(std::uint32_t if_flags, std::uint32_t ien) {
    const std::uint32_t raised = if_flags & ien;
    return {(raised & kUsartRxFlags) != 0, (raised & kUsartTxFlags) != 0};
}

}  // namespace sim
