#include "sim/cpu/dcb.hpp"

#include <array>

namespace sim {

namespace {

// DHCSR, DCRSR and DCRDR: a debugger's, stored only.  All 0 after a power-on
// reset (DHCSR's S_* status bits would show the core's state to a debugger).
constexpr std::array kRegisters{
    RegisterInfo{"DHCSR", Dcb::kDhcsr, kWord, 0, false},
    RegisterInfo{"DCRSR", Dcb::kDcrsr, kWord, 0, false},
    RegisterInfo{"DCRDR", Dcb::kDcrdr, kWord, 0, false},
    RegisterInfo{"DEMCR", Dcb::kDemcr, kWord, 0},
};

}  // namespace

Dcb::Dcb(Diagnostics& diagnostics, Dwt& dwt) : Peripheral("Debug", kBase, kSize, diagnostics), dwt_(dwt) { reset(); }

std::span<const RegisterInfo> Dcb::registers() const { return kRegisters; }

void Dcb::reset() {
    Peripheral::reset();
    dwt_.set_trace_enabled(demcr::kTrcena.in(find(kDemcr)->reset), 0);
    st_.warned_demcr = false;
}

void Dcb::on_write(const RegisterInfo& reg, std::uint32_t v, Cycles now) {
    if (reg.offset != kDemcr) {
        Peripheral::on_write(reg, v, now);
        return;
    }
    v &= kDemcrBits;
    if ((v & ~kDemcrTrcena) != 0 && !st_.warned_demcr) {
        warn(now, "DEMCR write of " + hex(v, 8) + ": only TRCENA (bit 24) is modelled; vector catch and the debug "
                  "monitor are for a debugger, and are kept but do nothing");
        st_.warned_demcr = true;
    }
    store(reg, v);
    dwt_.set_trace_enabled(demcr::kTrcena.in(v), now);
}

}  // namespace sim
