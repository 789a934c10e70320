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
    count_ = find(kCyccnt)->reset;
    since_ = 0;
    trace_enabled_ = false;
    warned_trace_ = warned_ctrl_ = false;
}

std::uint32_t Dwt::cycle_count(Cycles now) const {
    if (!counting() || now <= since_) return count_;
    return static_cast<std::uint32_t>(count_ + (now - since_));  // wraps at 2^32, as CYCCNT does
}

void Dwt::settle(Cycles now) {
    count_ = cycle_count(now);
    since_ = now;
}

void Dwt::set_trace_enabled(bool enabled, Cycles now) {
    settle(now);
    trace_enabled_ = enabled;
}

std::uint32_t Dwt::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCyccnt: return cycle_count(now);
        default: return Peripheral::on_read(reg, now);
    }
}

void Dwt::write_ctrl(std::uint32_t v, Cycles now) {
    settle(now);
    store(*find(kCtrl), (ctrl() & kCtrlReadOnly) | (v & ~kCtrlReadOnly));
    if ((v & kCtrlCyccntena) != 0 && !trace_enabled_ && !warned_trace_) {
        warn(now, "DWT CTRL.CYCCNTENA set while DEMCR.TRCENA (0xE000EDFC bit 24) is clear: CYCCNT does not count "
                  "until TRCENA is set");
        warned_trace_ = true;
    }
    if ((v & ~kCtrlReadOnly & ~kCtrlCyccntena) != 0 && !warned_ctrl_) {
        warn(now, "DWT CTRL write of " + hex(v, 8) + ": only CYCCNTENA (bit 0) is modelled; the sampling, "
                  "event and trace enables are kept but do nothing");
        warned_ctrl_ = true;
    }
}

std::uint32_t Dwt::kept_bytes(const RegisterInfo& reg, Cycles now) const {
    return reg.offset == kCyccnt ? cycle_count(now) : Peripheral::kept_bytes(reg, now);
}

void Dwt::on_write(const RegisterInfo& reg, std::uint32_t v, Cycles now) {
    switch (reg.offset) {
        case kCtrl: write_ctrl(v, now); return;
        case kCyccnt:
            count_ = v;
            since_ = now;
            return;
        default: Peripheral::on_write(reg, v, now); return;
    }
}

}  // namespace sim
