#include "sim/cpu/scb.hpp"

#include <array>

namespace sim {

namespace {

constexpr std::uint8_t kAny = kByte | kHalf | kWord;

// Reset values: Armv7-M B3.2.2 table B3-4 and the Cortex-M4 Generic User
// Guide 4.3 table 4-12 (CCR: STKALIGN set on every Cortex-M4 revision).
// MMFAR and BFAR are UNKNOWN at reset; 0 here.
constexpr std::array kRegisters{
    RegisterInfo{"CPUID", Scb::kCpuid, kWord, Scb::kCpuidM4r0p1},
    RegisterInfo{"ICSR", Scb::kIcsr, kWord, 0},
    RegisterInfo{"VTOR", Scb::kVtor, kWord, 0},
    RegisterInfo{"AIRCR", Scb::kAircr, kWord, 0xFA050000},
    RegisterInfo{"SCR", Scb::kScr, kWord, 0},
    RegisterInfo{"CCR", Scb::kCcr, kWord, 0x00000200},
    RegisterInfo{"SHPR1", Scb::kShpr1, kAny, 0},
    RegisterInfo{"SHPR2", Scb::kShpr2, kAny, 0},
    RegisterInfo{"SHPR3", Scb::kShpr3, kAny, 0},
    RegisterInfo{"SHCSR", Scb::kShcsr, kWord, 0},
    RegisterInfo{"CFSR", Scb::kCfsr, kAny, 0},
    RegisterInfo{"HFSR", Scb::kHfsr, kWord, 0},
    RegisterInfo{"DFSR", Scb::kDfsr, kWord, 0},
    RegisterInfo{"MMFAR", Scb::kMmfar, kWord, 0},
    RegisterInfo{"BFAR", Scb::kBfar, kWord, 0},
    RegisterInfo{"AFSR", Scb::kAfsr, kWord, 0},
    RegisterInfo{"CPACR", Scb::kCpacr, kWord, 0},
};

constexpr std::uint32_t kVtorMask = 0xFFFFFF80;
constexpr std::uint32_t kScrBits = kScrSleeponexit | kScrSleepdeep | kScrSevonpend;
constexpr std::uint32_t kCcrBits = kCcrNonbasethrdena | kCcrUsersetmpend | kCcrUnalignTrp | kCcrDiv0Trp |
                                   kCcrBfhfnmign | kCcrStkalign;
constexpr std::uint32_t kHfsrBits = kHfsrVecttbl | kHfsrForced | kHfsrDebugevt;

// SHCSR: (bit, exception) for the active, pending and enable bits.
struct ShcsrBit {
    unsigned bit, exception;
};
constexpr ShcsrBit kShcsrActive[] = {{0, kExcMemManage}, {1, kExcBusFault}, {3, kExcUsageFault}, {7, kExcSvcall},
                                     {8, kExcDebugMonitor}, {10, kExcPendsv}, {11, kExcSystick}};
constexpr ShcsrBit kShcsrPending[] = {{12, kExcUsageFault}, {13, kExcMemManage}, {14, kExcBusFault},
                                      {15, kExcSvcall}};
constexpr ShcsrBit kShcsrEnable[] = {{16, kExcMemManage}, {17, kExcBusFault}, {18, kExcUsageFault}};

// The first system handler whose priority byte a SHPR register holds.
unsigned first_handler(const RegisterInfo& reg) { return 4 + (reg.offset - Scb::kShpr1); }

}  // namespace

Scb::Scb(Diagnostics& diagnostics, Exceptions& exceptions) : Peripheral("SCB", kBase, kSize, diagnostics), exc_(exceptions) {
    reset();
}

std::span<const RegisterInfo> Scb::registers() const { return kRegisters; }

void Scb::reset() {
    Peripheral::reset();
    // The exception state lives in the model; this table holds the reset
    // values of the configuration it takes from the SCB.
    exc_.reset();
    exc_.set_vtor(find(kVtor)->reset & kVtorMask);
    exc_.set_prigroup((find(kAircr)->reset >> 8) & 7u);
    exc_.set_ccr(find(kCcr)->reset);
    exc_.set_scr(find(kScr)->reset);
    exc_.set_cpacr(find(kCpacr)->reset);
}

// ---- reads ---------------------------------------------------------------------

std::uint32_t Scb::icsr() const {
    std::uint32_t v = exc_.current() & 0x1FFu;
    if (exc_.pending(kExcNmi)) v |= kIcsrNmipendset;
    if (exc_.pending(kExcPendsv)) v |= kIcsrPendsvset;
    if (exc_.pending(kExcSystick)) v |= kIcsrPendstset;
    if (exc_.irq_pending()) v |= kIcsrIsrpending;
    if (const auto n = exc_.highest_pending()) v |= (*n & 0x1FFu) << 12;
    // In Thread mode the architecture leaves RETTOBASE UNKNOWN; 0 here, so
    // that ICSR reads as its documented reset value.
    if (exc_.active_count() == 1) v |= kIcsrRettobase;
    return v;
}

std::uint32_t Scb::shcsr() const {
    std::uint32_t v = 0;
    for (const ShcsrBit& b : kShcsrActive)
        if (exc_.active(b.exception)) v |= 1u << b.bit;
    for (const ShcsrBit& b : kShcsrPending)
        if (exc_.pending(b.exception)) v |= 1u << b.bit;
    for (const ShcsrBit& b : kShcsrEnable)
        if (exc_.enabled(b.exception)) v |= 1u << b.bit;
    return v;
}

std::uint32_t Scb::shpr(const RegisterInfo& reg) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{exc_.priority_field(first_handler(reg) + i)} << (8 * i);
    return v;
}

std::uint32_t Scb::value_of(const RegisterInfo& reg) const {
    const FaultStatus& f = exc_.status();
    switch (reg.offset) {
        case kIcsr: return icsr();
        case kVtor: return exc_.vtor();
        case kAircr: return (kAircrVectkeystat << 16) | (exc_.prigroup() << 8);
        case kScr: return exc_.scr();
        case kCcr: return exc_.ccr();
        case kShpr1:
        case kShpr2:
        case kShpr3: return shpr(reg);
        case kShcsr: return shcsr();
        case kCfsr: return f.cfsr;
        case kHfsr: return f.hfsr;
        case kDfsr: return f.dfsr;
        case kMmfar: return f.mmfar;
        case kBfar: return f.bfar;
        case kCpacr: return exc_.fp().cpacr;
        default: return stored(reg);  // CPUID, AFSR
    }
}

std::uint32_t Scb::on_read(const RegisterInfo& reg, Cycles) { return value_of(reg); }

std::uint32_t Scb::kept_bytes(const RegisterInfo& reg, Cycles) const {
    switch (reg.offset) {
        case kIcsr:  // set and clear bits: a 0 does nothing
        case kCfsr:  // write one to clear
        case kHfsr:
        case kDfsr: return 0;
        default: return value_of(reg);
    }
}

// ---- writes --------------------------------------------------------------------

void Scb::write_icsr(std::uint32_t v, Cycles now) {
    if ((v & kIcsrNmipendset) != 0) exc_.set_pending(kExcNmi);
    struct Pair {
        std::uint32_t set, clear;
        unsigned exception;
        const char* names;
    };
    for (const Pair& p : {Pair{kIcsrPendsvset, kIcsrPendsvclr, kExcPendsv, "PENDSVSET and PENDSVCLR"},
                          Pair{kIcsrPendstset, kIcsrPendstclr, kExcSystick, "PENDSTSET and PENDSTCLR"}}) {
        if ((v & p.set) != 0 && (v & p.clear) != 0) {
            warn(now, std::string("ICSR write sets both ") + p.names + ", which the architecture leaves "
                      "unpredictable: neither is done");
        } else if ((v & p.set) != 0) {
            exc_.set_pending(p.exception);
        } else if ((v & p.clear) != 0) {
            exc_.clear_pending(p.exception);
        }
    }
}

void Scb::write_aircr(std::uint32_t v, Cycles now) {
    if ((v >> 16) != kAircrVectkey) {
        warn(now, "AIRCR write of " + hex(v, 8) + " without the key 0x05FA in bits 31..16: ignored");
        return;
    }
    exc_.set_prigroup((v >> 8) & 7u);
    if ((v & (kAircrVectreset | kAircrVectclractive)) != 0) {
        warn(now, "AIRCR.VECTRESET and VECTCLRACTIVE (bits 0 and 1) are for a debugger only: ignored; "
                  "SYSRESETREQ (bit 2) resets the chip");
    }
    if ((v & kAircrSysresetreq) != 0 && reset_request_) reset_request_(now);
}

void Scb::write_vtor(std::uint32_t v, Cycles now) {
    if ((v & ~kVtorMask) != 0) {
        warn(now, "VTOR bits 6..0 do not exist: " + hex(v, 8) + " is taken as " + hex(v & kVtorMask, 8));
    }
    // The table must be aligned to its size rounded up to a power of two.
    if ((v & kVtorMask & 0x1FFu) != 0) {
        warn(now, "VTOR " + hex(v & kVtorMask, 8) + " is not a multiple of 512: a table of " +
                      std::to_string(exc_.count()) + " vectors must be aligned to 512 bytes");
    }
    exc_.set_vtor(v & kVtorMask);
}

void Scb::write_scr(std::uint32_t v, Cycles now) {
    if ((v & kScrSleepdeep) != 0 && (exc_.scr() & kScrSleepdeep) == 0) {
        warn(now, "SCR.SLEEPDEEP selects deep sleep (EM2 and below on this chip), which is not modelled: "
                  "WFI sleeps with every clock running, as in EM1");
    }
    exc_.set_scr(v & kScrBits);
}

void Scb::write_ccr(std::uint32_t v, Cycles now) {
    if ((v & kCcrBfhfnmign) != 0 && (exc_.ccr() & kCcrBfhfnmign) == 0) {
        warn(now, "CCR.BFHFNMIGN (bit 8): bus faults at priority -1 still lock up in this simulator");
    }
    exc_.set_ccr(v & kCcrBits);
}

void Scb::write_cpacr(std::uint32_t v, Cycles now) {
    if ((v & ~kCpacrBits) != 0) {
        warn(now, "CPACR write of " + hex(v, 8) + ": only CP10 and CP11 (bits 23..20) exist on the Cortex-M4, "
                  "the rest reads as 0");
    }
    if (((v >> kCpacrCp10Shift) & 3u) != ((v >> kCpacrCp11Shift) & 3u)) {
        warn(now, "CPACR write of " + hex(v, 8) + " gives CP10 and CP11 different access, which the architecture "
                  "leaves unpredictable: CP10's is used");
    }
    exc_.set_cpacr(v);
}

void Scb::write_shcsr(std::uint32_t v) {
    for (const ShcsrBit& b : kShcsrActive) exc_.set_active(b.exception, (v >> b.bit) & 1u);
    for (const ShcsrBit& b : kShcsrPending) {
        if ((v >> b.bit) & 1u) {
            exc_.set_pending(b.exception);
        } else {
            exc_.clear_pending(b.exception);
        }
    }
    for (const ShcsrBit& b : kShcsrEnable) exc_.set_enabled(b.exception, (v >> b.bit) & 1u);
}

void Scb::write_shpr(const RegisterInfo& reg, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i)
        exc_.set_priority_field(first_handler(reg) + i, static_cast<std::uint8_t>(v >> (8 * i)));
}

void Scb::on_write(const RegisterInfo& reg, std::uint32_t v, Cycles now) {
    FaultStatus& f = exc_.status();
    switch (reg.offset) {
        case kCpuid:
            warn(now, "CPUID is read-only: write of " + hex(v, 8) + " ignored");
            return;
        case kIcsr: write_icsr(v, now); return;
        case kVtor: write_vtor(v, now); return;
        case kAircr: write_aircr(v, now); return;
        case kScr: write_scr(v, now); return;
        case kCcr: write_ccr(v, now); return;
        case kShpr1:
        case kShpr2:
        case kShpr3: write_shpr(reg, v); return;
        case kShcsr: write_shcsr(v); return;
        case kCfsr: f.cfsr &= ~v; return;  // write one to clear
        case kHfsr: f.hfsr &= ~(v & kHfsrBits); return;
        case kDfsr: f.dfsr &= ~v; return;
        case kMmfar: f.mmfar = v; return;
        case kBfar: f.bfar = v; return;
        case kCpacr: write_cpacr(v, now); return;
        default: Peripheral::on_write(reg, v, now);  // AFSR
    }
}

std::string Scb::unknown_offset(std::uint32_t offset, bool write) const {
    return std::string(write ? "write to " : "read of ") + hex(kBase + offset, 8) +
           ": no register of the SCB is modelled there";
}

}  // namespace sim
