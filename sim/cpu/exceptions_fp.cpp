// The FP extension's part of the exception model: the extended frame's FP
// words, their lazy preservation and the checks an FP instruction makes
// before it runs (Armv7-M B1.5.6 PushStack and UpdateFPCCR, B1.5.8 PopStack,
// and the FP extension's ExecuteFPCheck, PreserveFPState and
// CheckVFPEnabled).
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/timing.hpp"

namespace sim {

namespace {

// S0 is the frame's ninth word; FPSCR follows S15, and one word of padding
// ends the extended frame.
constexpr std::uint32_t kFpFrameOffset = 0x20, kFpscrOffset = 0x40;

// S0 to S15 and FPSCR from the core to the frame's FP words, S0 at `at`;
// whether every word was written.  Each is tried, as the chip stacks them all.
bool save_fp_state(CoreAccess& core, std::uint32_t at) {
    const FpRegisters r = core.load_fp();
    bool stored = true;
    for (std::uint32_t i = 0; i < 16; ++i)
        if (!core.write_word(at + 4 * i, r.s[i])) stored = false;
    if (!core.write_word(at + kFpscrOffset, r.fpscr)) stored = false;
    return stored;
}

}  // namespace

bool Exceptions::fp_enabled(const CoreState& s) const {
    // CP10 decides; CP11 must be set alike, or the architecture leaves the
    // access UNPREDICTABLE.
    switch (cpacr::kCp10.get(st_.fp.cpacr)) {
        case cpacr::kFull: return true;
        case cpacr::kPrivileged: return s.handler_mode() || (s.control & kControlNpriv) == 0;
        default: return false;
    }
}

bool Exceptions::could_pend(unsigned n, const CoreState& s) const {
    const int exec = execution_priority(s);
    if (n == kExcHardFault) return exec > -1;
    return enabled(n) && exec > priority(n);
}

bool Exceptions::push_fp(CoreAccess& core, const CoreState& s, std::uint32_t frame, Cycles now) {
    if ((st_.fp.fpccr & kFpccrLspen) != 0) {
        // UpdateFPCCR: the space is reserved and the save left for the
        // handler's first FP instruction, with what that save will need to
        // know of the code it preserves.
        st_.fp.fpcar = (frame + kFpFrameOffset) & kFpcarBits;
        std::uint32_t v = st_.fp.fpccr & ~(kFpccrUser | kFpccrThread | kFpccrHfrdy | kFpccrBfrdy | kFpccrMmrdy |
                                        kFpccrMonrdy);
        v |= kFpccrLspact;
        if (!s.handler_mode()) v |= kFpccrThread;
        if (!s.handler_mode() && (s.control & kControlNpriv) != 0) v |= kFpccrUser;
        if (could_pend(kExcHardFault, s)) v |= kFpccrHfrdy;
        if (could_pend(kExcBusFault, s)) v |= kFpccrBfrdy;
        if (could_pend(kExcMemManage, s)) v |= kFpccrMmrdy;
        // MONRDY stays clear: DebugMonitor is never enabled here.
        st_.fp.fpccr = v;
        ++trap_changes_;
        return true;
    }
    if (!fp_enabled(s) && !st_.warned_fp_off) {
        warn(now, "stacking FP state while CPACR denies the FPU: the chip takes a NOCP usage fault there; "
                  "the simulator stacks the state");
        st_.warned_fp_off = true;
    }
    const bool stored = save_fp_state(core, frame + kFpFrameOffset);
    cost_ += kFpStateCycles;
    return stored;
}

bool Exceptions::pop_fp(CoreAccess& core, const CoreState& s, std::uint32_t frame, Cycles now) {
    if ((st_.fp.fpccr & kFpccrLspact) != 0) {
        // Never saved: the registers still hold the state the frame was for.
        st_.fp.fpccr &= ~kFpccrLspact;
        ++trap_changes_;
        return true;
    }
    if (!fp_enabled(s) && !st_.warned_fp_off) {
        warn(now, "unstacking FP state while CPACR denies the FPU: the chip takes a NOCP usage fault there; "
                  "the simulator unstacks the state");
        st_.warned_fp_off = true;
    }
    FpRegisters r;
    for (std::uint32_t i = 0; i < 16; ++i)
        if (!core.read_word(frame + kFpFrameOffset + 4 * i, r.s[i])) return false;
    if (!core.read_word(frame + kFpFrameOffset + kFpscrOffset, r.fpscr)) return false;
    core.store_fp(r);
    cost_ += kFpStateCycles;
    return true;
}

void Exceptions::preserve_fp(CoreAccess& core, Cycles now) {
    const bool stored = save_fp_state(core, st_.fp.fpcar);
    cost_ += kFpStateCycles;
    const std::uint32_t ready = st_.fp.fpccr;
    st_.fp.fpccr &= ~kFpccrLspact;
    ++trap_changes_;
    if (stored) return;
    // A fault of the lazy save is pended, as the *RDY bits recorded at
    // stacking allow; the FP instruction goes on.
    st_.status.cfsr |= kCfsrLsperr;
    std::string what = "bus fault: the lazy save of the FP state at " + hex(st_.fp.fpcar, 8) +
                       " (FPCAR) hit an address with no memory (BFSR.LSPERR)";
    if ((ready & kFpccrBfrdy) != 0) {
        set_pending(kExcBusFault);
        what += "; BusFault pended";
    } else if ((ready & kFpccrHfrdy) != 0) {
        st_.status.hfsr |= kHfsrForced;
        set_pending(kExcHardFault);
        what += "; HardFault pended (HFSR.FORCED)";
    } else {
        what += "; no fault could be pended (FPCCR.HFRDY and BFRDY clear)";
    }
    warn(now, what);
}

FpCheck Exceptions::fp_check(CoreAccess& core, const CoreState& s, Cycles now) {
    if (!fp_enabled(s)) return {false, 0, false};
    cost_ = 0;
    if ((st_.fp.fpccr & kFpccrLspact) != 0) preserve_fp(core, now);
    return {true, cost_, (st_.fp.fpccr & kFpccrAspen) != 0 && (s.control & kControlFpca) == 0};
}

void Exceptions::fp_new_context(CoreAccess& core) {
    FpRegisters r = core.load_fp();
    r.fpscr = new_context_fpscr(r.fpscr);
    core.store_fp(r);
    CoreState s = core.load();
    s.control |= kControlFpca;
    core.store(s);
}

}  // namespace sim
