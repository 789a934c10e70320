// Bit-banding: one bit of SRAM or of a peripheral register as a word of its
// alias region (bit n of the byte at offset b is the word at alias + 32 b +
// 4 n; Cortex-M4 TRM 3.7, Generic User Guide 2.2.5).  A word in RAM and
// USART0's IEN and STATUS are set, cleared and read one bit at a time.
#include "../../../firmware/terminal/terminal.h"
#include "core_registers.hpp"

namespace {

volatile std::uint32_t flags;

// The alias word of bit `bit` of the word at `address` (SRAM or peripheral).
volatile std::uint32_t& bit_band(std::uintptr_t address, unsigned bit) {
    const std::uintptr_t region = address & 0xF0000000u;
    const std::uintptr_t alias = region + 0x02000000u + (address - region) * 32 + bit * 4;
    return *reinterpret_cast<volatile std::uint32_t*>(alias);  // NOLINT(performance-no-int-to-ptr)
}
volatile std::uint32_t& flag(unsigned bit) { return bit_band(reinterpret_cast<std::uintptr_t>(&flags), bit); }

constexpr std::uintptr_t kUsart0Status = 0x40010010, kUsart0Ien = 0x4001004C;
constexpr unsigned kTxens = 1, kRxdatav = 2;

void show(const char* label, std::uint32_t v) {
    WriteString(label);
    WriteHex(v);
}

}  // namespace

int main() {
    Terminal_setup();
    flags = 0;
    flag(5) = 1;
    show("sram: bit 5 set ", flags);
    flag(31) = 0xFFFFFFFF;  // only bit 0 of what is written counts
    show(" bit 31 set ", flags);
    show(" reads bit 5 ", flag(5));
    show(" bit 4 ", flag(4));
    flag(5) = 0;
    show(" bit 5 cleared ", flags);
    NewLine();

    bit_band(kUsart0Ien, kRxdatav) = 1;
    show("usart0: IEN.RXDATAV set ", *reinterpret_cast<volatile std::uint32_t*>(kUsart0Ien));
    show(" STATUS.TXENS reads ", bit_band(kUsart0Status, kTxens));
    bit_band(kUsart0Ien, kRxdatav) = 0;
    show(" IEN.RXDATAV cleared ", *reinterpret_cast<volatile std::uint32_t*>(kUsart0Ien));
    NewLine();
    WriteString("done\r\n");
    for (;;) {
    }
}
