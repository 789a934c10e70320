// The exception model's way into the Unicorn core: registers as one
// snapshot, and word accesses limited to the memory the board really has
// (uc_mem_write would store into read-only flash, where the chip's bus would
// refuse the write).
//
// Unicorn 2.0.1, as measured: writing XPSR with a non-zero IPSR puts the core
// in Handler mode at once (the next BX/POP/LDR of an EXC_RETURN value raises
// interrupt 8) and swaps SP between MSP and PSP as the mode requires; MSR-like
// writes of CONTROL, MSP, PSP and the masks are ignored, and their reads give
// 0, while the core is in unprivileged Thread mode; a PC written without bit 0
// clears the Thumb state.  load() and store() work around those rules.
#pragma once

#include <cstdint>
#include <vector>

#include "exceptions.hpp"

struct uc_struct;

namespace sim {

class UnicornCoreAccess final : public CoreAccess {
  public:
    struct Range {
        std::uint32_t base, size;
        bool writable;
    };

    UnicornCoreAccess(uc_struct* uc, std::vector<Range> memory) : uc_(uc), memory_(std::move(memory)) {}

    CoreState load() override;
    void store(const CoreState& state) override;
    bool read_word(std::uint32_t address, std::uint32_t& value) override;
    bool write_word(std::uint32_t address, std::uint32_t value) override;

  private:
    const Range* range(std::uint32_t address, bool write) const;

    uc_struct* uc_;
    std::vector<Range> memory_;
};

}  // namespace sim
