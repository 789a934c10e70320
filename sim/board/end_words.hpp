// The words of a run's end: why a firmware that waits, loops or sleeps can
// go no further, from the facts the board gathers (what the loop polls and
// what those registers wait for, the handler it runs in, the last fault,
// the interrupts enabled and what could raise them, each place already put
// as Board::where() names it).  Only sentences are made here: what the
// facts mean for the run is the board's.  The web page and the tests read
// these sentences, so each is kept as it is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/board/types.hpp"
#include "sim/mmio/peripheral.hpp"

namespace sim {

// How a run ends, in words.
struct Ending {
    End end;
    std::string message;
};

namespace end_words {

// Waiting for input at `at`: while more may come (InputWanted), or after
// the input has ended (WaitingForInput).
std::string waiting_for_input(const std::string& at);
std::string input_ended(const std::string& at);

// A loop polling registers that only a model could change, and none will:
// what each register waits for, by the models' outlooks.
std::string stuck(const std::string& at, std::span<const Outlook> polled);

// A loop only an exception can leave: the firmware's end (halted), or a
// handler's after a fault or an exception with no handler of its own.
struct Loop {
    std::string at;
    unsigned ipsr = 0;
    std::string exception;  // IPSR's exception by name, when IPSR is not 0
    bool in_default_handler = false;
    bool fault_active = false;  // a fault handler active
    struct Fault {
        std::string kind, at, detail;
    };
    std::optional<Fault> last_fault;  // the last fault the core took
    std::string fault_status;         // the status registers, in words ("" when they hold none)
};
Ending loop(const Loop& facts);

// An enabled device interrupt that nothing on the board can raise.
struct Unraisable {
    std::string interrupt;  // its exception name
    std::string block;      // the block that would raise it, "" for none
    bool modelled = false;  // the block has a model (that raises no interrupt)
};
// Asleep after WFI or WFE with nothing that could wake the core.
struct Sleep {
    std::string at;
    bool wfe = false;
    std::optional<std::string> pending;  // the highest pending exception, by name
    int execution_priority = 0;
    bool any_irq_enabled = false;  // an interrupt enabled in the NVIC, or SysTick's
    std::vector<Unraisable> unraisable;
};
std::string sleep(const Sleep& facts);
std::string unraisable(std::span<const Unraisable> irqs);

}  // namespace end_words
}  // namespace sim
