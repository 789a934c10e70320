#include "sim/board/types.hpp"

namespace sim {

const char* to_string(End end) {
    switch (end) {
        case End::Halted: return "halted";
        case End::WaitingForInput: return "waiting for input";
        case End::Stuck: return "stuck";
        case End::Asleep: return "asleep";
        case End::Faulted: return "faulted";
        case End::CycleLimit: return "cycle limit";
        case End::InputWanted: return "input wanted";
        case End::Breakpoint: return "breakpoint";
        case End::Interrupted: return "interrupted";
        case End::Returned: return "returned";
    }
    return "?";
}

}  // namespace sim
