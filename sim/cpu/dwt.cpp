#include "sim/cpu/dwt.hpp"

#include <array>

namespace sim {

namespace {

// The counters and comparators beyond CYCCNT are UNKNOWN or 0 at reset; 0 here.
constexpr RegisterInfo stored(const char* name, std::uint32_t offset) { return {name, offset, kWord, 0, false}; }

constexpr std::array kRegisters{
    RegisterInfo{"CTRL", Dwt::kCtrl, kWord, Dwt::kCtrlReset},
    RegisterInfo{"CYCCNT", Dwt::kCyccnt, kWord, 0},
    stored("CPICNT", Dwt::kCpicnt),
    stored("EXCCNT", Dwt::kExccnt),
    stored("SLEEPCNT", Dwt::kSleepcnt),
    stored("LSUCNT", Dwt::kLsucnt),
    stored("FOLDCNT", Dwt::kFoldcnt),
    stored("PCSR", Dwt::kPcsr),
    stored("COMP0", Dwt::kComp0),
    stored("MASK0", Dwt::kComp0 + 0x04),
    stored("FUNCTION0", Dwt::kComp0 + 0x08),
    stored("COMP1", Dwt::kComp0 + 0x10),
    stored("MASK1", Dwt::kComp0 + 0x14),
    stored("FUNCTION1", Dwt::kComp0 + 0x18),
    stored("COMP2", Dwt::kComp0 + 0x20),
    stored("MASK2", Dwt::kComp0 + 0x24),
    stored("FUNCTION2", Dwt::kComp0 + 0x28),
    stored("COMP3", Dwt::kComp0 + 0x30),
    stored("MASK3", Dwt::kComp0 + 0x34),
    stored("FUNCTION3", Dwt::kComp0 + 0x38),
};

}  // namespace

Dwt::Dwt(Diagnostics& diagnostics) : Peripheral("DWT", kBase, kSize, diagnostics) { reset(); }

std::span<const RegisterInfo> Dwt::registers() const { return kRegisters; }

void Dwt::reset() {
    Peripheral::reset();
    st_.count = find(kCyccnt)->reset;
    st_.since = 0;
    st_.trace_enabled = false;
    st_.warned_trace = st_.warned_ctrl = false;
}

std::uint32_t Dwt::cycle_count(Cycles now) const {
    if (!counting() || now <= st_.since) return st_.count;
    return static_cast<std::uint32_t>(st_.count + (now - st_.since));  // wraps at 2^32, as CYCCNT does
}

void Dwt::settle(Cycles now) {
    st_.count = cycle_count(now);
    st_.since = now;
}

void Dwt::set_trace_enabled(bool enabled, Cycles now) {
    settle(now);
    st_.trace_enabled = enabled;
}

std::uint32_t Dwt::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCyccnt: return cycle_count(now);
        default: return Peripheral::on_read(reg, now);
    }
}

void Dwt::write_ctrl(std::uint32_t v, Cycles now) {
    settle(now);
    store(*find(kCtrl), after_write(dwt_ctrl::kFields, ctrl(), v));
    if (dwt_ctrl::kCyccntena.in(v) && !st_.trace_enabled && !st_.warned_trace) {
        warn(now, "DWT CTRL.CYCCNTENA set while DEMCR.TRCENA (0xE000EDFC bit 24) is clear: CYCCNT does not count "
                  "until TRCENA is set");
        st_.warned_trace = true;
    }
    if (dwt_ctrl::kOtherEnables.get(v) != 0 && !st_.warned_ctrl) {
        warn(now, "DWT CTRL write of " + hex(v, 8) + ": only CYCCNTENA (bit 0) is modelled; the sampling, "
                  "event and trace enables are kept but do nothing");
        st_.warned_ctrl = true;
    }
}

std::uint32_t Dwt::kept_bytes(const RegisterInfo& reg, Cycles now) const {
    return reg.offset == kCyccnt ? cycle_count(now) : Peripheral::kept_bytes(reg, now);
}

void Dwt::on_write(const RegisterInfo& reg, std::uint32_t v, Cycles now) {
    switch (reg.offset) {
        case kCtrl: write_ctrl(v, now); return;
        case kCyccnt:
            st_.count = v;
            st_.since = now;
            return;
        default: Peripheral::on_write(reg, v, now); return;
    }
}

}  // namespace sim
