#include "sim/cpu/fpu.hpp"

#include <array>

namespace sim {

namespace {

// FPCAR is UNKNOWN at reset; 0 here.
constexpr std::array kRegisters{
    RegisterInfo{"FPCCR", Fpu::kFpccr, kWord, kFpccrReset},
    RegisterInfo{"FPCAR", Fpu::kFpcar, kWord, 0},
    RegisterInfo{"FPDSCR", Fpu::kFpdscr, kWord, 0},
    RegisterInfo{"MVFR0", Fpu::kMvfr0, kWord, Fpu::kMvfr0M4f},
    RegisterInfo{"MVFR1", Fpu::kMvfr1, kWord, Fpu::kMvfr1M4f},
};

}  // namespace

Fpu::Fpu(Diagnostics& diagnostics, Exceptions& exceptions) : Peripheral("FPU", kBase, kSize, diagnostics), exc_(exceptions) {
    reset();
}

std::span<const RegisterInfo> Fpu::registers() const { return kRegisters; }

void Fpu::reset() {
    Peripheral::reset();
    // The state lives in the exception model; the table holds its reset values.
    exc_.set_fpccr(find(kFpccr)->reset);
    exc_.set_fpcar(find(kFpcar)->reset);
    exc_.set_fpdscr(find(kFpdscr)->reset);
    st_.warned_aspen = false;
}

std::uint32_t Fpu::value_of(const RegisterInfo& reg) const {
    switch (reg.offset) {
        case kFpccr: return exc_.fp().fpccr;
        case kFpcar: return exc_.fp().fpcar;
        case kFpdscr: return exc_.fp().fpdscr;
        default: return stored(reg);  // MVFR0, MVFR1
    }
}

std::uint32_t Fpu::on_read(const RegisterInfo& reg, Cycles) { return value_of(reg); }
std::uint32_t Fpu::kept_bytes(const RegisterInfo& reg, Cycles) const { return value_of(reg); }

void Fpu::write_fpccr(std::uint32_t v, Cycles now) {
    if (!fpccr::kAspen.in(v) && !st_.warned_aspen) {
        // Unicorn's own rule (unicorn_core_access.hpp), which the core cannot
        // change without running every FP instruction alone.
        warn(now, "FPCCR.ASPEN cleared: on the chip an FP instruction then leaves CONTROL.FPCA and FPSCR as they "
                  "are; in this simulator the first FP instruction without an active context still sets FPCA and "
                  "clears FPSCR");
        st_.warned_aspen = true;
    }
    exc_.set_fpccr(v);
}

void Fpu::on_write(const RegisterInfo& reg, std::uint32_t v, Cycles now) {
    switch (reg.offset) {
        case kFpccr: write_fpccr(v, now); return;
        case kFpcar: exc_.set_fpcar(v); return;
        case kFpdscr: exc_.set_fpdscr(v); return;
        default: warn(now, std::string(reg.name) + " is read-only: write of " + hex(v, 8) + " ignored"); return;
    }
}

std::string Fpu::unknown_offset(std::uint32_t offset, bool write) const {
    return std::string(write ? "write to " : "read of ") + hex(kBase + offset, 8) +
           ": no register of the FPU block is there";
}

}  // namespace sim
