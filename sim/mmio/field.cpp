#include "sim/mmio/field.hpp"

#include "sim/base/diagnostics.hpp"

namespace sim {

std::string decode_fields(std::span<const Field> fields, std::uint32_t value) {
    std::string s;
    for (const Field& f : fields) {
        const std::uint32_t v = f.get(value);
        if (f.width == 1 && v == 0) continue;
        if (!s.empty()) s += ' ';
        s += f.name;
        if (f.width > 1) s += "=" + (f.width > 8 ? hex(v) : std::to_string(v));
    }
    return s;
}

const Field* field_at(std::span<const Field> fields, unsigned bit) {
    for (const Field& f : fields)
        if (bit < 32 && (f.mask() >> bit & 1u) != 0) return &f;
    return nullptr;
}

}  // namespace sim
