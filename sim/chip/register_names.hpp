// The names the reference manuals give the registers of every block, the
// blocks without a model and the offsets a model does not know included,
// so that a diagnostic or a trace can say PF_MODEL where it would say +0x0F4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// "PF_MODEL" for GPIO +0x0F4, "CC0_CTRL+2" for a byte inside one; "" where
// the tables hold no register at that offset of that block (a block of the
// bus map, by its name there).
std::string manual_register_name(std::string_view block, std::uint32_t offset);

}  // namespace sim
