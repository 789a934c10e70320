#include "sim/mmio/peripheral.hpp"

#include <cstdio>

namespace sim {

namespace {
const char* width_word(unsigned size) { return size == 1 ? "byte" : size == 2 ? "halfword" : "word"; }
std::string allowed(std::uint8_t widths) {
    std::string s;
    for (unsigned size : {1u, 2u, 4u}) {
        if ((widths & size) == 0) continue;
        if (!s.empty()) s += " or ";
        s += width_word(size);
    }
    return s;
}
}  // namespace

Peripheral::Peripheral(std::string name, std::uint32_t base, std::uint32_t size, Diagnostics& diagnostics,
                       ManualNames manual)
    : name_(std::move(name)), base_(base), size_(size), manual_(manual), diag_(diagnostics) {}

void Peripheral::index_registers() const {
    regs_ = registers();
    word_index_.assign(size_ / 4, -1);
    for (std::size_t i = 0; i < regs_.size(); ++i)
        if (regs_[i].offset / 4 < word_index_.size()) word_index_[regs_[i].offset / 4] = static_cast<int>(i);
}

const RegisterInfo* Peripheral::find(std::uint32_t offset) const {
    if (word_index_.empty()) index_registers();
    if (offset / 4 >= word_index_.size() || word_index_[offset / 4] < 0) return nullptr;
    return &regs_[static_cast<std::size_t>(word_index_[offset / 4])];
}

std::string Peripheral::register_name(std::uint32_t offset) const {
    const RegisterInfo* r = find(offset);
    if (r == nullptr) {
        const std::string manual = manual_name(offset);
        return manual.empty() ? "+" + hex(offset) : manual;
    }
    if (offset == r->offset) return r->name;
    return std::string(r->name) + "+" + std::to_string(offset - r->offset);
}

void Peripheral::reset() {
    const std::uint64_t count = rs_.changes + 1;
    rs_ = RegisterState{};
    rs_.changes = count;
    for (const RegisterInfo& r : registers()) rs_.values.push_back(r.reset);
}

std::uint32_t Peripheral::stored(const RegisterInfo& reg) const {
    if (word_index_.empty()) index_registers();
    const auto i = static_cast<std::size_t>(&reg - regs_.data());
    return i < rs_.values.size() ? rs_.values[i] : reg.reset;
}

void Peripheral::store(const RegisterInfo& reg, std::uint32_t value) {
    const auto regs = registers();
    // A model that never reset itself starts from the reset values.
    while (rs_.values.size() < regs.size()) rs_.values.push_back(regs[rs_.values.size()].reset);
    rs_.values[static_cast<std::size_t>(&reg - regs.data())] = value;
}

std::uint32_t Peripheral::on_read(const RegisterInfo& reg, Cycles) { return stored(reg); }
void Peripheral::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles) { store(reg, value); }

std::string Peripheral::unknown_offset(std::uint32_t offset, bool write) const {
    const std::string manual = manual_name(offset);
    const std::string at = "+" + hex(offset, 3);
    return (manual.empty() ? at : manual + " (" + at + ")") + " is not modelled: " +
           (write ? "a write there is kept but does nothing" : "a read gives what was last written there");
}

// The once-only reports are the firmware's: a debugger's access leaves them
// for the firmware's first.
void Peripheral::report_unknown(std::uint32_t offset, bool write, Cycles now) {
    if (diag_.debugger_access()) return;
    if (rs_.reported.insert(offset).second) warn(now, unknown_offset(offset, write));
}

void Peripheral::report_unmodelled(std::uint32_t offset, const std::string& what, Cycles now) {
    if (diag_.debugger_access() || !rs_.reported.insert(offset).second) return;
    const RegisterInfo* reg = find(offset);
    const std::string where = reg != nullptr ? std::string(reg->name) + " (+" + hex(reg->offset, 3) + ")"
                                             : "+" + hex(offset, 3);
    warn(now, where + " is not modelled: " + what);
}

// A read-only register takes no write at all; a read-only field of another
// keeps its value, and the first write that would have changed it says so.
bool Peripheral::check_read_only(const RegisterInfo& reg, std::uint32_t& whole, Cycles now) {
    if (reg.read_only()) {
        warn(now, std::string(reg.name) + " is read-only: write of " + hex(whole) + " ignored");
        return false;
    }
    std::uint32_t kept = 0;
    bool have_kept = false;
    for (const Field& f : reg.fields) {
        if (!read_only(f.access)) continue;
        if (!have_kept) kept = kept_bytes(reg, now), have_kept = true;
        if (f.get(whole) == f.get(kept)) continue;
        if (!diag_.debugger_access() && rs_.reported_fields.insert(&f).second) {
            warn(now, std::string(reg.name) + " " + f.name + " is read-only: the write's " + f.name + "=" +
                          std::to_string(f.get(whole)) + " is ignored, it stays " + std::to_string(f.get(kept)));
        }
        whole = (whole & ~f.mask()) | (kept & f.mask());
    }
    return true;
}

std::string Peripheral::describe_fields(std::uint32_t offset, std::uint32_t value) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || reg->offset != offset || reg->fields.empty()) return "";
    return decode_fields(reg->fields, value);
}

Outlook Peripheral::outlook(std::uint32_t offset) const {
    return {Wake::Never, name_ + " " + register_name(offset) + " does not change by itself"};
}

bool Peripheral::gate(const char* what, std::uint32_t offset, Cycles now) {
    // Once per stretch of the firmware's accesses with the clock off, not
    // once per access; the debugger's neither end a stretch nor start one.
    const bool firmware = !diag_.debugger_access();
    if (clocked()) {
        if (firmware) rs_.warned_clock = false;
        return true;
    }
    if (!rs_.warned_clock && firmware) {
        warn(now, std::string(what) + " of " + register_name(offset) + " while the clock is off" + clock_hint() +
                      (what[0] == 'r' ? ": reads as 0" : ": dropped"));
        rs_.warned_clock = true;
    }
    return false;
}

std::uint32_t Peripheral::read(std::uint32_t offset, unsigned size, Cycles now) {
    advance(now);
    if (!gate("read", offset, now)) return 0;
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr) {
        report_unknown(offset, false, now);
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            const auto it = rs_.unknown.find(offset + i);
            v |= static_cast<std::uint32_t>(it == rs_.unknown.end() ? 0 : it->second) << (8 * i);
        }
        return v;
    }
    const unsigned shift = 8 * (offset - reg->offset);
    if ((reg->widths & size) == 0 || shift + 8 * size > 32) {
        warn(now, std::string(width_word(size)) + " read of " + reg->name + " at +" + hex(offset) + ": " +
                      reg->name + " is read as a " + allowed(reg->widths));
    }
    if (!reg->modelled) report_unmodelled(reg->offset, "it reads back what was last written", now);
    const std::uint32_t whole = on_read(*reg, now);
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    return (whole >> shift) & mask;
}

void Peripheral::write(std::uint32_t offset, unsigned size, std::uint32_t value, Cycles now) {
    ++rs_.changes;
    advance(now);
    if (!gate("write", offset, now)) return;
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr) {
        report_unknown(offset, true, now);
        for (unsigned i = 0; i < size; ++i) rs_.unknown[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return;
    }
    const unsigned shift = 8 * (offset - reg->offset);
    if ((reg->widths & size) == 0 || shift + 8 * size > 32) {
        warn(now, std::string(width_word(size)) + " write of " + reg->name + " at +" + hex(offset) + ": " +
                      reg->name + " is written as a " + allowed(reg->widths));
    }
    // A narrow write lands on the bytes it covers; the rest of the register
    // keeps its value.
    // (A misaligned word, already reported above, keeps only the bytes that
    // fall inside this register, shifted into place like a narrow write.)
    std::uint32_t whole = value;
    if (size < 4 || shift != 0) {
        const std::uint64_t span = (std::uint64_t{1} << (8 * size)) - 1;
        const auto mask = static_cast<std::uint32_t>(span << shift);
        whole = (kept_bytes(*reg, now) & ~mask) | (static_cast<std::uint32_t>(std::uint64_t{value} << shift) & mask);
    }
    if (!reg->fields.empty() && !check_read_only(*reg, whole, now)) return;
    if (!reg->modelled) report_unmodelled(reg->offset, "the write of " + hex(whole) + " is kept but does nothing", now);
    on_write(*reg, whole, now);
}

}  // namespace sim
