// EFR32MG12P registers used by this firmware, and nothing else touches the chip.
//
// Every register is a constexpr object whose type carries the access width:
// Reg<std::uint8_t> is read and written one byte at a time, Reg<std::uint32_t>
// as a whole word.  The bits each register's users need stand beside it.
#pragma once

#include <cstdint>

namespace efr32 {

template <typename Width>
struct Reg {
    std::uintptr_t address;

    // A register is a fixed address: the integer-to-pointer cast is the point.
    volatile Width& cell() const { return *reinterpret_cast<volatile Width*>(address); }  // NOLINT(performance-no-int-to-ptr)
    Width read() const { return cell(); }
    void write(Width value) const { cell() = value; }
    // Read-modify-write: the bits already set stay set.
    void set_bits(Width bits) const { cell() = static_cast<Width>(cell() | bits); }
};

using Reg8 = Reg<std::uint8_t>;
using Reg32 = Reg<std::uint32_t>;

// ---- EMU: energy management unit, base 0x400E3000 -------------------------
inline constexpr Reg32 EMU_PWRCFG{0x400E3038};
inline constexpr std::uint32_t EMU_PWRCFG_PWRCFG_DCDCTODVDD = 2;   // DVDD fed from the DC-DC

inline constexpr Reg32 EMU_PWRCTRL{0x400E303C};
inline constexpr std::uint32_t EMU_PWRCTRL_REGPWRSEL_DVDD = 0x400;  // regulator supplied from DVDD

inline constexpr Reg32 EMU_DCDCCTRL{0x400E3040};
inline constexpr std::uint32_t EMU_DCDCCTRL_DCDCMODE_BYPASS = 0;

inline constexpr Reg32 EMU_DCDCMISCCTRL{0x400E304C};
inline constexpr std::uint32_t EMU_DCDCMISCCTRL_BYPLIMSEL_MAX = 0x000F0000;  // bypass current limit: highest

inline constexpr Reg32 EMU_DCDCCLIMCTRL{0x400E3054};
inline constexpr std::uint32_t EMU_DCDCCLIMCTRL_BYPLIMEN = 0x00002000;      // bypass current limit on

// ---- CMU: clock management unit, base 0x400E4000 --------------------------
inline constexpr Reg32 CMU_OSCENCMD{0x400E4060};
// Command bits come in enable/disable pairs, one pair per oscillator.
inline constexpr std::uint32_t CMU_OSCENCMD_AUXHFRCOEN = 1u << 4;
inline constexpr std::uint32_t CMU_OSCENCMD_LFRCODIS = 1u << 7;
inline constexpr std::uint32_t CMU_OSCENCMD_LFXOEN = 1u << 8;

inline constexpr Reg32 CMU_HFCLKSEL{0x400E4074};
inline constexpr std::uint32_t CMU_HFCLKSEL_HF_HFRCO = 1;

inline constexpr Reg32 CMU_LFACLKSEL{0x400E4080};
inline constexpr std::uint32_t CMU_LFACLKSEL_LFA_LFXO = 2;

inline constexpr Reg32 CMU_LFECLKSEL{0x400E4088};
inline constexpr std::uint32_t CMU_LFECLKSEL_LFE_LFXO = 2;

inline constexpr Reg32 CMU_STATUS{0x400E4090};
inline constexpr std::uint32_t CMU_STATUS_LFXORDY = 1u << 9;

inline constexpr Reg32 CMU_HFBUSCLKEN0{0x400E40B0};
inline constexpr std::uint32_t CMU_HFBUSCLKEN0_LE = 1u << 2;     // low-energy peripheral interface
inline constexpr std::uint32_t CMU_HFBUSCLKEN0_GPIO = 1u << 3;

inline constexpr Reg32 CMU_HFPERCLKEN0{0x400E40C0};
inline constexpr std::uint32_t CMU_HFPERCLKEN0_USART0 = 1u << 4;

// ---- GPIO, base 0x4000A000 ------------------------------------------------
inline constexpr Reg32 GPIO_PA_MODEL{0x4000A004};
// Four bits of mode per pin: pin 0 in bits 3..0, pin 1 in bits 7..4.
inline constexpr std::uint32_t GPIO_MODE_INPUT = 1;
inline constexpr std::uint32_t GPIO_MODE_PUSHPULL = 4;
constexpr std::uint32_t GPIO_MODEL_MODE(unsigned pin, std::uint32_t mode) { return mode << (4 * pin); }

// ---- USART0, base 0x40010000 ----------------------------------------------
inline constexpr Reg32 USART0_CMD{0x4001000C};
inline constexpr std::uint32_t USART0_CMD_RXEN = 1u << 0;
inline constexpr std::uint32_t USART0_CMD_TXEN = 1u << 2;

inline constexpr Reg32 USART0_CLKDIV{0x40010014};

inline constexpr Reg8 USART0_RXDATA{0x4001001C};   // reading takes the oldest byte out
inline constexpr Reg8 USART0_TXDATA{0x40010034};

inline constexpr Reg8 USART0_IF{0x40010040};       // only bits 7..0 are read
inline constexpr std::uint8_t USART0_IF_TXBL = 1u << 1;     // transmit buffer can take a byte
inline constexpr std::uint8_t USART0_IF_RXDATAV = 1u << 2;  // a received byte is waiting

inline constexpr Reg32 USART0_IEN{0x4001004C};
inline constexpr std::uint32_t USART0_IEN_RXDATAV = 1u << 2;

inline constexpr Reg32 USART0_ROUTEPEN{0x40010074};
inline constexpr std::uint32_t USART0_ROUTEPEN_RXPEN = 1u << 0;
inline constexpr std::uint32_t USART0_ROUTEPEN_TXPEN = 1u << 1;

}  // namespace efr32
