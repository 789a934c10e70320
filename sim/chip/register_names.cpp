#include "sim/chip/register_names.hpp"

#include <array>
#include <span>

#include "sim/chip/usart.hpp"

namespace sim {

namespace {

struct Name {
    std::uint32_t offset;
    const char* name;
};

// ---- the EFR32xG12's peripherals ----------------------------------------------------
// The register maps of the EFR32xG12 reference manual (the same peripherals
// as the EFM32PG12's, whose manual shares them), as the register
// descriptions on docs.rs give them with their offsets (efm32pg12-pac and
// efm32pg1b-pac: TIMER, WTIMER, I2C, LETIMER, CMU, EMU, MSC, WDOG, LEUART,
// RTCC, PCNT), cross-checked with the register lists of the efr32xg12p and
// efr32x12p descriptions there (GPIO's twelve ports A to L).  A block or a
// stretch of one these tables leave out is named by its offset alone.

// GPIO: twelve ports of 0x30 bytes from 0, then the shared registers at 0x400.
constexpr std::uint32_t kGpioPortSize = 0x30, kGpioPorts = 12;
constexpr std::array kGpioPort{
    Name{0x00, "CTRL"}, Name{0x04, "MODEL"},   Name{0x08, "MODEH"},    Name{0x0C, "DOUT"},
    Name{0x18, "DOUTTGL"}, Name{0x1C, "DIN"}, Name{0x20, "PINLOCKN"}, Name{0x28, "OVTDIS"},
};
constexpr std::array kGpio{
    Name{0x400, "EXTIPSELL"}, Name{0x404, "EXTIPSELH"}, Name{0x408, "EXTIPINSELL"}, Name{0x40C, "EXTIPINSELH"},
    Name{0x410, "EXTIRISE"},  Name{0x414, "EXTIFALL"},  Name{0x418, "EXTILEVEL"},   Name{0x41C, "IF"},
    Name{0x420, "IFS"},       Name{0x424, "IFC"},       Name{0x428, "IEN"},         Name{0x42C, "EM4WUEN"},
    Name{0x440, "ROUTEPEN"},  Name{0x444, "ROUTELOC0"}, Name{0x448, "ROUTELOC1"},   Name{0x450, "INSENSE"},
    Name{0x454, "LOCK"},
};

// TIMER and WTIMER: four compare/capture channels of 0x10 bytes from 0x60.
constexpr std::uint32_t kTimerCcBase = 0x60, kTimerCcSize = 0x10, kTimerCcs = 4;
constexpr std::array kTimerCc{Name{0x0, "CTRL"}, Name{0x4, "CCV"}, Name{0x8, "CCVP"}, Name{0xC, "CCVB"}};
constexpr std::array kTimer{
    Name{0x00, "CTRL"},     Name{0x04, "CMD"},       Name{0x08, "STATUS"},    Name{0x0C, "IF"},
    Name{0x10, "IFS"},      Name{0x14, "IFC"},       Name{0x18, "IEN"},       Name{0x1C, "TOP"},
    Name{0x20, "TOPB"},     Name{0x24, "CNT"},       Name{0x2C, "LOCK"},      Name{0x30, "ROUTEPEN"},
    Name{0x34, "ROUTELOC0"}, Name{0x3C, "ROUTELOC2"}, Name{0xA0, "DTCTRL"},   Name{0xA4, "DTTIME"},
    Name{0xA8, "DTFC"},     Name{0xAC, "DTOGEN"},    Name{0xB0, "DTFAULT"},   Name{0xB4, "DTFAULTC"},
    Name{0xB8, "DTLOCK"},
};

constexpr std::array kI2c{
    Name{0x00, "CTRL"},     Name{0x04, "CMD"},      Name{0x08, "STATE"},     Name{0x0C, "STATUS"},
    Name{0x10, "CLKDIV"},   Name{0x14, "SADDR"},    Name{0x18, "SADDRMASK"}, Name{0x1C, "RXDATA"},
    Name{0x20, "RXDOUBLE"}, Name{0x24, "RXDATAP"},  Name{0x28, "RXDOUBLEP"}, Name{0x2C, "TXDATA"},
    Name{0x30, "TXDOUBLE"}, Name{0x34, "IF"},       Name{0x38, "IFS"},       Name{0x3C, "IFC"},
    Name{0x40, "IEN"},      Name{0x44, "ROUTEPEN"}, Name{0x48, "ROUTELOC0"},
};

constexpr std::array kLetimer{
    Name{0x00, "CTRL"}, Name{0x04, "CMD"},      Name{0x08, "STATUS"},   Name{0x0C, "CNT"},
    Name{0x10, "COMP0"}, Name{0x14, "COMP1"},   Name{0x18, "REP0"},     Name{0x1C, "REP1"},
    Name{0x20, "IF"},   Name{0x24, "IFS"},      Name{0x28, "IFC"},      Name{0x2C, "IEN"},
    Name{0x34, "SYNCBUSY"}, Name{0x40, "ROUTEPEN"}, Name{0x44, "ROUTELOC0"}, Name{0x50, "PRSSEL"},
};

// CMU from 0x00 to 0xAC (the manual's map goes on past IEN: the clock
// enables and prescalers; the model names those it has).
constexpr std::array kCmu{
    Name{0x00, "CTRL"},           Name{0x10, "HFRCOCTRL"},       Name{0x18, "AUXHFRCOCTRL"},
    Name{0x20, "LFRCOCTRL"},      Name{0x24, "HFXOCTRL"},        Name{0x2C, "HFXOSTARTUPCTRL"},
    Name{0x30, "HFXOSTEADYSTATECTRL"}, Name{0x34, "HFXOTIMEOUTCTRL"}, Name{0x38, "LFXOCTRL"},
    Name{0x40, "DPLLCTRL"},       Name{0x44, "DPLLCTRL1"},       Name{0x50, "CALCTRL"},
    Name{0x54, "CALCNT"},         Name{0x60, "OSCENCMD"},        Name{0x64, "CMD"},
    Name{0x70, "DBGCLKSEL"},      Name{0x74, "HFCLKSEL"},        Name{0x80, "LFACLKSEL"},
    Name{0x84, "LFBCLKSEL"},      Name{0x88, "LFECLKSEL"},       Name{0x90, "STATUS"},
    Name{0x94, "HFCLKSTATUS"},    Name{0x9C, "HFXOTRIMSTATUS"},  Name{0xA0, "IF"},
    Name{0xA4, "IFS"},            Name{0xA8, "IFC"},             Name{0xAC, "IEN"},
};

// EMU from 0x00 to the VMON registers (beyond them the manual has the RAM
// and test registers; the model names those it has).
constexpr std::array kEmu{
    Name{0x00, "CTRL"},          Name{0x04, "STATUS"},         Name{0x08, "LOCK"},
    Name{0x0C, "RAM0CTRL"},      Name{0x10, "CMD"},            Name{0x18, "EM4CTRL"},
    Name{0x1C, "TEMPLIMITS"},    Name{0x20, "TEMP"},           Name{0x24, "IF"},
    Name{0x28, "IFS"},           Name{0x2C, "IFC"},            Name{0x30, "IEN"},
    Name{0x34, "PWRLOCK"},       Name{0x38, "PWRCFG"},         Name{0x3C, "PWRCTRL"},
    Name{0x40, "DCDCCTRL"},      Name{0x4C, "DCDCMISCCTRL"},   Name{0x50, "DCDCZDETCTRL"},
    Name{0x54, "DCDCCLIMCTRL"},  Name{0x58, "DCDCLNCOMPCTRL"}, Name{0x5C, "DCDCLNVCTRL"},
    Name{0x64, "DCDCLPVCTRL"},   Name{0x6C, "DCDCLPCTRL"},     Name{0x70, "DCDCLNFREQCTRL"},
    Name{0x78, "DCDCSYNC"},      Name{0x90, "VMONAVDDCTRL"},   Name{0x94, "VMONALTAVDDCTRL"},
    Name{0x98, "VMONDVDDCTRL"},  Name{0x9C, "VMONIO0CTRL"},
};

constexpr std::array kMsc{
    Name{0x00, "CTRL"},     Name{0x04, "READCTRL"},      Name{0x08, "WRITECTRL"},   Name{0x0C, "WRITECMD"},
    Name{0x10, "ADDRB"},    Name{0x18, "WDATA"},         Name{0x1C, "STATUS"},      Name{0x30, "IF"},
    Name{0x34, "IFS"},      Name{0x38, "IFC"},           Name{0x3C, "IEN"},         Name{0x40, "LOCK"},
    Name{0x44, "CACHECMD"}, Name{0x48, "CACHEHITS"},     Name{0x4C, "CACHEMISSES"}, Name{0x54, "MASSLOCK"},
    Name{0x5C, "STARTUP"},  Name{0x70, "BANKSWITCHLOCK"}, Name{0x74, "CMD"},        Name{0x90, "BOOTLOADERCTRL"},
    Name{0x94, "AAPUNLOCKCMD"}, Name{0x98, "CACHECONFIG0"}, Name{0x100, "RAMCTRL"},
};

constexpr std::array kWdog{
    Name{0x00, "CTRL"}, Name{0x04, "CMD"}, Name{0x08, "SYNCBUSY"}, Name{0x0C, "PCH0_PRSCTRL"},
    Name{0x10, "PCH1_PRSCTRL"}, Name{0x1C, "IF"}, Name{0x20, "IFS"}, Name{0x24, "IFC"}, Name{0x28, "IEN"},
};

// LEUART0 from 0x00 to SYNCBUSY (its routing and input registers follow).
constexpr std::array kLeuart{
    Name{0x00, "CTRL"},     Name{0x04, "CMD"},       Name{0x08, "STATUS"},   Name{0x0C, "CLKDIV"},
    Name{0x10, "STARTFRAME"}, Name{0x14, "SIGFRAME"}, Name{0x18, "RXDATAX"}, Name{0x1C, "RXDATA"},
    Name{0x20, "RXDATAXP"}, Name{0x24, "TXDATAX"},   Name{0x28, "TXDATA"},   Name{0x2C, "IF"},
    Name{0x30, "IFS"},      Name{0x34, "IFC"},       Name{0x38, "IEN"},      Name{0x3C, "PULSECTRL"},
    Name{0x40, "FREEZE"},   Name{0x44, "SYNCBUSY"},
};

// RTCC: three capture/compare channels of 0x10 bytes from 0x40, and the 32
// retention registers from 0x104.
constexpr std::uint32_t kRtccCcBase = 0x40, kRtccCcSize = 0x10, kRtccCcs = 3, kRtccRetBase = 0x104, kRtccRets = 32;
constexpr std::array kRtccCc{Name{0x0, "CTRL"}, Name{0x4, "CCV"}, Name{0x8, "TIME"}, Name{0xC, "DATE"}};
constexpr std::array kRtcc{
    Name{0x00, "CTRL"}, Name{0x04, "PRECNT"}, Name{0x08, "CNT"},      Name{0x0C, "COMBCNT"},
    Name{0x10, "TIME"}, Name{0x14, "DATE"},   Name{0x18, "IF"},       Name{0x1C, "IFS"},
    Name{0x20, "IFC"},  Name{0x24, "IEN"},    Name{0x28, "STATUS"},   Name{0x2C, "CMD"},
    Name{0x30, "SYNCBUSY"}, Name{0x34, "POWERDOWN"}, Name{0x38, "LOCK"}, Name{0x3C, "EM4WUEN"},
};

constexpr std::array kPcnt{
    Name{0x00, "CTRL"}, Name{0x04, "CMD"},  Name{0x08, "STATUS"}, Name{0x0C, "CNT"},
    Name{0x10, "TOP"},  Name{0x14, "TOPB"}, Name{0x18, "IF"},     Name{0x1C, "IFS"},
    Name{0x20, "IFC"},  Name{0x24, "IEN"},  Name{0x2C, "ROUTELOC0"}, Name{0x40, "FREEZE"},
    Name{0x44, "SYNCBUSY"}, Name{0x64, "AUXCNT"}, Name{0x68, "INPUT"}, Name{0x6C, "OVSCFG"},
};

// ---- the core's blocks without a model ----------------------------------------------
// Armv7-M Architecture Reference Manual (DDI 0403E): ICTR and ACTLR (B3.2.2),
// STIR (B3.4.3), the MPU (B3.5.2), the ITM's stimulus ports and control
// registers (C1.7.2) and the FPB (C1.11.2; the Cortex-M4 has eight
// comparators, its TRM 8.3).
constexpr std::array kScnscb{Name{0x0, "ICTR"}, Name{0x4, "ACTLR"}};
constexpr std::array kStir{Name{0x0, "STIR"}};
constexpr std::array kMpu{
    Name{0x00, "TYPE"},    Name{0x04, "CTRL"},    Name{0x08, "RNR"},     Name{0x0C, "RBAR"},
    Name{0x10, "RASR"},    Name{0x14, "RBAR_A1"}, Name{0x18, "RASR_A1"}, Name{0x1C, "RBAR_A2"},
    Name{0x20, "RASR_A2"}, Name{0x24, "RBAR_A3"}, Name{0x28, "RASR_A3"},
};
constexpr std::uint32_t kItmStimulusPorts = 32, kFpbComparators = 8;
constexpr std::array kItm{Name{0xE00, "TER0"}, Name{0xE40, "TPR"}, Name{0xE80, "TCR"}};
constexpr std::array kFpb{Name{0x0, "FP_CTRL"}, Name{0x4, "FP_REMAP"}};

std::string find(std::span<const Name> table, std::uint32_t word) {
    for (const Name& n : table)
        if (n.offset == word) return n.name;
    return "";
}

std::string gpio(std::uint32_t word) {
    if (word < kGpioPortSize * kGpioPorts) {
        const std::string reg = find(kGpioPort, word % kGpioPortSize);
        if (reg.empty()) return "";
        return std::string("P") + static_cast<char>('A' + word / kGpioPortSize) + "_" + reg;
    }
    return find(kGpio, word);
}

std::string timer(std::uint32_t word) {
    if (word >= kTimerCcBase && word < kTimerCcBase + kTimerCcSize * kTimerCcs) {
        const std::uint32_t cc = (word - kTimerCcBase) / kTimerCcSize;
        return "CC" + std::to_string(cc) + "_" + find(kTimerCc, (word - kTimerCcBase) % kTimerCcSize);
    }
    return find(kTimer, word);
}

std::string rtcc(std::uint32_t word) {
    if (word >= kRtccCcBase && word < kRtccCcBase + kRtccCcSize * kRtccCcs) {
        const std::uint32_t cc = (word - kRtccCcBase) / kRtccCcSize;
        return "CC" + std::to_string(cc) + "_" + find(kRtccCc, (word - kRtccCcBase) % kRtccCcSize);
    }
    if (word >= kRtccRetBase && word < kRtccRetBase + 4 * kRtccRets)
        return "RET" + std::to_string((word - kRtccRetBase) / 4) + "_REG";
    return find(kRtcc, word);
}

std::string usart(std::uint32_t word) {
    for (const RegisterInfo& r : usart_registers())
        if (r.offset == word) return r.name;
    return "";
}

bool is(std::string_view block, std::string_view stem, std::string_view units) {
    return block.size() == stem.size() + 1 && block.substr(0, stem.size()) == stem &&
           units.find(block.back()) != std::string_view::npos;
}

std::string word_name(std::string_view block, std::uint32_t word) {
    if (block == "GPIO") return gpio(word);
    if (is(block, "TIMER", "01") || is(block, "WTIMER", "01")) return timer(word);
    if (is(block, "USART", "0123")) return usart(word);
    if (is(block, "I2C", "01")) return find(kI2c, word);
    if (block == "LETIMER0") return find(kLetimer, word);
    if (block == "CMU") return find(kCmu, word);
    if (block == "EMU") return find(kEmu, word);
    if (block == "MSC") return find(kMsc, word);
    if (is(block, "WDOG", "01")) return find(kWdog, word);
    if (block == "LEUART0") return find(kLeuart, word);
    if (block == "RTCC") return rtcc(word);
    if (is(block, "PCNT", "012")) return find(kPcnt, word);
    if (block == "SCnSCB") return find(kScnscb, word);
    if (block == "STIR") return find(kStir, word);
    if (block == "MPU") return find(kMpu, word);
    if (block == "ITM") return word < 4 * kItmStimulusPorts ? "STIM" + std::to_string(word / 4) : find(kItm, word);
    if (block == "FPB")
        return word >= 8 && word < 8 + 4 * kFpbComparators ? "FP_COMP" + std::to_string((word - 8) / 4)
                                                             : find(kFpb, word);
    return "";
}

}  // namespace

std::string manual_register_name(std::string_view block, std::uint32_t offset) {
    std::string name = word_name(block, offset & ~3u);
    if (!name.empty() && offset % 4 != 0) name += "+" + std::to_string(offset % 4);
    return name;
}

}  // namespace sim
