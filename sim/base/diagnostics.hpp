// How the parts of the simulated board say what a person should know about,
// and the one form their messages give numbers in.
#pragma once

#include <cstdint>
#include <string>

#include "sim/base/time.hpp"

namespace sim {

// Where the models send what a person should know about.  The board collects
// the messages; tests read them.
class Diagnostics {
  public:
    virtual ~Diagnostics() = default;
    virtual void warn(Cycles when, const std::string& block, const std::string& message) = 0;

    // True while the debugger reads or writes the registers.  The models'
    // checks are about the firmware, so such an access says nothing, and
    // marks nothing as said: a report due at the firmware's own first access
    // is still made there.
    bool debugger_access() const { return debugger_access_; }

    // Marks the accesses made while it lives as the debugger's.
    class DebuggerAccess {
      public:
        explicit DebuggerAccess(Diagnostics& d) : d_(d), was_(d.debugger_access_) { d_.debugger_access_ = true; }
        ~DebuggerAccess() { d_.debugger_access_ = was_; }
        DebuggerAccess(const DebuggerAccess&) = delete;
        DebuggerAccess& operator=(const DebuggerAccess&) = delete;

      private:
        Diagnostics& d_;
        bool was_;
    };

  private:
    bool debugger_access_ = false;
};

// "0x41" for hex(0x41, 2), "0x400E4000" for hex(0x400E4000): the form every
// message of the models uses for register values and bytes.
std::string hex(std::uint32_t value, unsigned digits = 1);

}  // namespace sim
