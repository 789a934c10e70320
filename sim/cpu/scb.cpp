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

constexpr std::uint32_t kVtorMask = mask_of(vtor::kFields);
constexpr std::uint32_t kScrBits = mask_of(scr::kFields);
constexpr std::uint32_t kCcrBits = mask_of(ccr::kFields);

// SHCSR: the exception each active, pending and enable bit stands for.
struct ShcsrBit {
    Field field;
    unsigned exception;
};
constexpr ShcsrBit kShcsrActive[] = {{shcsr::kMemfaultact, kExcMemManage}, {shcsr::kBusfaultact, kExcBusFault},
                                     {shcsr::kUsgfaultact, kExcUsageFault}, {shcsr::kSvcallact, kExcSvcall},
                                     {shcsr::kMonitoract, kExcDebugMonitor}, {shcsr::kPendsvact, kExcPendsv},
                                     {shcsr::kSystickact, kExcSystick}};
constexpr ShcsrBit kShcsrPending[] = {{shcsr::kUsgfaultpended, kExcUsageFault},
                                      {shcsr::kMemfaultpended, kExcMemManage},
                                      {shcsr::kBusfaultpended, kExcBusFault}, {shcsr::kSvcallpended, kExcSvcall}};
constexpr ShcsrBit kShcsrEnable[] = {{shcsr::kMemfaultena, kExcMemManage}, {shcsr::kBusfaultena, kExcBusFault},
                                     {shcsr::kUsgfaultena, kExcUsageFault}};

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
    exc_.set_prigroup(aircr::kPrigroup.get(find(kAircr)->reset));
    exc_.set_ccr(find(kCcr)->reset);
    exc_.set_scr(find(kScr)->reset);
    exc_.set_cpacr(find(kCpacr)->reset);
}

// ---- reads ---------------------------------------------------------------------

std::uint32_t Scb::icsr() const {
    std::uint32_t v = icsr::kVectactive.place(exc_.current());
    v = icsr::kNmipendset.put(v, exc_.pending(kExcNmi));
    v = icsr::kPendsvset.put(v, exc_.pending(kExcPendsv));
    v = icsr::kPendstset.put(v, exc_.pending(kExcSystick));
    v = icsr::kIsrpending.put(v, exc_.irq_pending());
    if (const auto n = exc_.highest_pending()) v = icsr::kVectpending.put(v, *n);
    // In Thread mode the architecture leaves RETTOBASE UNKNOWN; 0 here, so
    // that ICSR reads as its documented reset value.
    return icsr::kRettobase.put(v, exc_.active_count() == 1);
}

std::uint32_t Scb::shcsr() const {
    std::uint32_t v = 0;
    for (const ShcsrBit& b : kShcsrActive) v = b.field.put(v, exc_.active(b.exception));
    for (const ShcsrBit& b : kShcsrPending) v = b.field.put(v, exc_.pending(b.exception));
    for (const ShcsrBit& b : kShcsrEnable) v = b.field.put(v, exc_.enabled(b.exception));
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
        case kAircr: return aircr::kVectkey.place(aircr::kKeyStat) | aircr::kPrigroup.place(exc_.prigroup());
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
    if (icsr::kNmipendset.in(v)) exc_.set_pending(kExcNmi);
    struct Pair {
        Field set, clear;
        unsigned exception;
    };
    for (const Pair& p : {Pair{icsr::kPendsvset, icsr::kPendsvclr, kExcPendsv},
                          Pair{icsr::kPendstset, icsr::kPendstclr, kExcSystick}}) {
        if (p.set.in(v) && p.clear.in(v)) {
            warn(now, std::string("ICSR write sets both ") + p.set.name + " and " + p.clear.name +
                          ", which the architecture leaves unpredictable: neither is done");
        } else if (p.set.in(v)) {
            exc_.set_pending(p.exception);
        } else if (p.clear.in(v)) {
            exc_.clear_pending(p.exception);
        }
    }
}

void Scb::write_aircr(std::uint32_t v, Cycles now) {
    if (aircr::kVectkey.get(v) != aircr::kKey) {
        warn(now, "AIRCR write of " + hex(v, 8) + " without the key 0x05FA in bits 31..16: ignored");
        return;
    }
    exc_.set_prigroup(aircr::kPrigroup.get(v));
    if (aircr::kVectreset.in(v) || aircr::kVectclractive.in(v)) {
        warn(now, "AIRCR.VECTRESET and VECTCLRACTIVE (bits 0 and 1) are for a debugger only: ignored; "
                  "SYSRESETREQ (bit 2) resets the chip");
    }
    if (aircr::kSysresetreq.in(v) && reset_request_) reset_request_(now);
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
    if (cpacr::kCp10.get(v) != cpacr::kCp11.get(v)) {
        warn(now, "CPACR write of " + hex(v, 8) + " gives CP10 and CP11 different access, which the architecture "
                  "leaves unpredictable: CP10's is used");
    }
    exc_.set_cpacr(v);
}

void Scb::write_shcsr(std::uint32_t v) {
    for (const ShcsrBit& b : kShcsrActive) exc_.set_active(b.exception, b.field.in(v));
    for (const ShcsrBit& b : kShcsrPending) {
        if (b.field.in(v)) {
            exc_.set_pending(b.exception);
        } else {
            exc_.clear_pending(b.exception);
        }
    }
    for (const ShcsrBit& b : kShcsrEnable) exc_.set_enabled(b.exception, b.field.in(v));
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
        case kCfsr: f.cfsr = after_write(cfsr::kFields, f.cfsr, v); return;
        case kHfsr: f.hfsr = after_write(hfsr::kFields, f.hfsr, v); return;
        case kDfsr: f.dfsr = after_write(dfsr::kFields, f.dfsr, v); return;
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
