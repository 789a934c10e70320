// The checks on QEMU's mps2-an386: the CMSDK APB UART at 0x40004000 (Arm's
// Cortex-M System Design Kit TRM: DATA, STATE with TX full in bit 0, CTRL
// with TX enable in bit 0, BAUDDIV of at least 16), and semihosting's exit
// call to end QEMU.
#include "../../../../firmware/registers.hpp"
#include "port.hpp"

namespace {
inline constexpr efr32::Reg32 UART_DATA{0x40004000};
inline constexpr efr32::Reg32 UART_STATE{0x40004004};
inline constexpr std::uint32_t UART_STATE_TXFULL = 1u << 0;
inline constexpr efr32::Reg32 UART_CTRL{0x40004008};
inline constexpr std::uint32_t UART_CTRL_TXEN = 1u << 0;
inline constexpr efr32::Reg32 UART_BAUDDIV{0x40004010};

void put_char(char c) {
    while ((UART_STATE.read() & UART_STATE_TXFULL) != 0) {
    }
    UART_DATA.write(static_cast<std::uint8_t>(c));
}
}  // namespace

namespace port {
void setup() {
    UART_BAUDDIV.write(16);
    UART_CTRL.write(UART_CTRL_TXEN);
}
void put(const char* s) {
    while (*s != '\0') put_char(*s++);
}
void put_hex(std::uint32_t value) {
    for (int i = 0; i < 8; ++i) {
        value = (value << 4) | (value >> 28);
        const std::uint32_t digit = value & 0xF;
        put_char(static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
    }
}
void put_line() { put("\r\n"); }
void finish() {
    // SYS_EXIT (0x18) with ADP_Stopped_ApplicationExit (0x20026).
    __asm__ volatile(
        "movs r0, #0x18\n\t"
        "ldr r1, =0x20026\n\t"
        "bkpt #0xAB\n\t" ::: "r0", "r1", "memory");
    for (;;) {
    }
}
}  // namespace port
