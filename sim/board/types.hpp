// The words the board and whoever drives it share: how a run ended, a piece
// of input, a register access and a warning as the trace and the transcript
// keep them, and the operations the board's history hears of.  Enough for
// the command line, the debugger and the history to talk about a run
// without the whole board (board.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/time.hpp"

namespace sim {

struct CodeBlock;

// One register access by the CPU to a peripheral, for the trace.
struct Access {
    Cycles when;
    std::uint32_t pc;
    std::string block;
    std::string reg;     // "IF", or "+0x123" when the model does not know the offset
    bool known;
    bool write;
    unsigned size;       // bytes
    std::uint32_t address, value;
    std::string fields{};  // a write's fields, where the register declares them
};

struct Warning {
    Cycles when;
    std::string block, message;
};

// How a run ended, in words a person can read.
enum class End {
    Halted,           // an endless loop that nothing can leave: the end of the dialogue
    WaitingForInput,  // polling for a received byte, and no more input will come
    Stuck,            // polling a register that will never change
    Asleep,           // asleep in WFI or WFE, and nothing can wake it
    Faulted,          // in Default_Handler or a fault handler after a fault, or locked up
    CycleLimit,       // the requested number of cycles has run
    InputWanted,      // waiting for input: run(Until::Input), or live input with nothing queued
    Breakpoint,       // a debugger breakpoint or watchpoint, or single step done
    Interrupted,      // stop requested from outside (debugger, host input ready)
    Returned,         // a routine started with call() has returned
};

const char* to_string(End end);

struct RunResult {
    End end;
    std::string message;  // what the simulator says about it
    Cycles cycles;
    std::uint32_t pc;
};

// What a run goes on until (Board::run), besides the firmware's end.
enum class RunUntil { Halt, Input, Cycles };

// A piece of input from the terminal.
struct InputChunk {
    enum class When {
        Now,          // queued at once (type-ahead)
        AfterDelay,   // `delay` cycles after the previous chunk was queued
        WhenWaiting,  // once the firmware next waits for a received byte
    };
    When when = When::Now;
    Cycles delay = 0;
    bool burst = false;  // all bytes at once instead of at the terminal's pace
    std::string bytes;
};

// An operation of the board's API that changes the board, as whoever drives
// it (a debugger, the command line, a test) asked for it: what the history
// of the board (sim/replay/) needs to do it again.
struct Operation {
    enum class Kind {
        Run,        // run(until, limit)
        Step,       // step()
        Input,      // input(chunk)
        TypeLive,   // type_live(input.bytes)
        Write,      // write_memory(address, bytes)
        Read,       // read_memory of peripheral registers (address, length): reads have side effects
        Register,   // set_reg(reg, value)
        Register64,  // set_reg64(reg, value64)
        WarmReset,  // warm_reset()
        PowerOn,    // power_on()
        Settle,     // settle()
        Call,       // prepare_call(symbol, args)
        Paint,      // paint_stack()
        LiveInput,  // set_live_input(live)
    };
    explicit Operation(Kind k) : kind(k) {}
    Kind kind;
    RunUntil until{};      // Run
    Cycles limit = 0;     // Run
    InputChunk input{};   // Input
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;  // Write
    std::size_t length = 0;           // Read: how many bytes
    int reg = 0;                      // Register
    std::uint32_t value = 0;          // Register
    std::uint64_t value64 = 0;        // Register64
    std::string symbol;               // Call
    std::vector<std::uint32_t> args;  // Call
    bool live = false;                // LiveInput
};

// What keeps the board's history (sim/replay/).  It hears of every
// operation before it is done, of each byte handed to USART0's line, and it
// is called between two blocks once virtual time reaches the deadline it set
// (Board::set_history_deadline): there, nothing of the boundary has been
// looked at yet and `next` has not run; asleep, `next` is null.
class BoardHistory {
  public:
    virtual ~BoardHistory() = default;
    // False leaves the operation undone (input held back while the board is
    // in its recorded past, to be typed again at the present).
    virtual bool before(const Operation& op) = 0;
    // How run() or step() ended.
    virtual void after(const RunResult& result) = 0;
    virtual void delivered(std::uint8_t byte, Cycles at) = 0;
    // A skip of idle time to `wanted` that the pacer ended at `reached`
    // (`wanted` when not paced): where it ends.
    virtual Cycles paced(Cycles wanted, Cycles reached) = 0;
    // True: the run ends here, as the history asked the core (Core::halt_here
    // or Core::stop_before's restart); nothing more happens at the boundary.
    virtual bool at_deadline(const CodeBlock* next) = 0;
};

}  // namespace sim
