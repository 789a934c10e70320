#include "sim/board/end_words.hpp"

#include "sim/cpu/exceptions.hpp"

namespace sim::end_words {

namespace {
bool is_fault_handler(unsigned ipsr) { return ipsr >= kExcHardFault && ipsr <= kExcUsageFault; }
}  // namespace

std::string waiting_for_input(const std::string& at) { return "waiting for input at " + at; }

std::string input_ended(const std::string& at) { return waiting_for_input(at) + ", and the input has ended"; }

std::string stuck(const std::string& at, std::span<const Outlook> polled) {
    std::string reasons;
    for (const Outlook& o : polled) {
        if (o.wake == Wake::Never && reasons.find(o.reason) == std::string::npos) {
            reasons += (reasons.empty() ? "" : "; ") + o.reason;
        }
    }
    return "stuck at " + at + ": " + (reasons.empty() ? "polling a register that never changes" : reasons);
}

Ending loop(const Loop& f) {
    if (!f.in_default_handler && !is_fault_handler(f.ipsr)) {
        std::string msg = "halted in an endless loop at " + f.at;
        if (f.ipsr != 0) msg += ", in the handler of " + f.exception;
        return Ending{End::Halted, std::move(msg)};
    }
    std::string msg = f.in_default_handler ? "in Default_Handler at " + f.at
                                           : "in the " + f.exception + " handler at " + f.at;
    if (f.last_fault && f.fault_active) {
        msg += " after a " + f.last_fault->kind + " at " + f.last_fault->at + ": " + f.last_fault->detail;
    } else if (f.in_default_handler && !f.fault_active) {
        msg += " (" + (f.ipsr != 0 ? f.exception + ", " : std::string()) + "an exception with no handler of its own)";
    }
    // The status registers say what the fault was, as the handler could read them.
    if (f.fault_active && !f.fault_status.empty()) msg += "; " + f.fault_status;
    return Ending{End::Faulted, std::move(msg)};
}

std::string sleep(const Sleep& f) {
    std::string msg = "asleep, and nothing can wake it, at " + f.at + " after a " + (f.wfe ? "WFE" : "WFI") + ": ";
    if (f.pending) {
        return msg + *f.pending + " is pending but cannot preempt the execution priority " +
               std::to_string(f.execution_priority) + " (BASEPRI, FAULTMASK or an active handler)";
    }
    if (!f.any_irq_enabled) {
        return msg + "no interrupt is enabled in the NVIC, and SysTick is not counting with its interrupt on";
    }
    const std::string unraised = unraisable(f.unraisable);
    return msg + "no enabled interrupt has anything left to raise it" + (unraised.empty() ? "" : ": " + unraised);
}

std::string unraisable(std::span<const Unraisable> irqs) {
    std::string out;
    for (const Unraisable& irq : irqs) {
        const std::string why = irq.block.empty() ? "no block of the chip raises it"
                                : irq.modelled    ? "the " + irq.block + " model raises no interrupt"
                                                  : irq.block + " is not modelled";
        out += (out.empty() ? "" : "; ") + irq.interrupt + " is enabled, but " + why;
    }
    return out;
}

}  // namespace sim::end_words
