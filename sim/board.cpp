#include "board.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

// The core registers compared between two passes of a polling loop.
constexpr int kSnapshotRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

// Where a routine started by prepare_call() returns to: unmapped, so that the
// fetch from it is caught, and never a real address of the image.
constexpr std::uint32_t kCallReturn = 0x1FFFFFF0;

constexpr std::uint32_t kStackPaint = 0xC5C5C5C5;
constexpr std::uint32_t kHardFaultVector = 3;

}  // namespace

// What Unicorn's own error codes mean on the core, for faults that no hook saw.
static Fault fault_from_error(uc_err err) {
    switch (err) {
        case UC_ERR_INSN_INVALID: return {"usage fault", "undefined instruction", 0, std::nullopt};
        case UC_ERR_EXCEPTION: return {"usage fault", "unhandled CPU exception", 0, std::nullopt};
        default: return {"fault", uc_strerror(err), 0, std::nullopt};
    }
}

const char* to_string(End end) {
    switch (end) {
        case End::Halted: return "halted";
        case End::WaitingForInput: return "waiting for input";
        case End::Stuck: return "stuck";
        case End::Faulted: return "faulted";
        case End::CycleLimit: return "cycle limit";
        case End::InputWanted: return "input wanted";
        case End::Breakpoint: return "breakpoint";
        case End::Interrupted: return "interrupted";
        case End::Returned: return "returned";
    }
    return "?";
}

// Unicorn's C callbacks, forwarding to the board.
struct Board::Hooks {
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
        const auto* m = static_cast<const Mapping*>(user);
        return m->board->mmio_read(m->page + static_cast<std::uint32_t>(offset), size);
    }
    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
        const auto* m = static_cast<const Mapping*>(user);
        m->board->mmio_write(m->page + static_cast<std::uint32_t>(offset), size, value);
    }
    static void block(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Board*>(user)->on_block(static_cast<std::uint32_t>(address));
    }
    static void code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Board*>(user)->on_code(static_cast<std::uint32_t>(address));
    }
    static void ram(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        auto* b = static_cast<Board*>(user);
        if (type == UC_MEM_WRITE) {
            b->on_ram_write(static_cast<std::uint32_t>(address), size);
        } else {
            b->on_ram_read(static_cast<std::uint32_t>(address), size);
        }
    }
    static bool invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        auto* b = static_cast<Board*>(user);
        const auto addr = static_cast<std::uint32_t>(address);
        std::string what;
        switch (type) {
            case UC_MEM_READ_UNMAPPED: what = "read of unmapped address " + hex8(addr); break;
            case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address " + hex8(addr); break;
            case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped address " + hex8(addr); break;
            case UC_MEM_WRITE_PROT: what = "write to flash at " + hex8(addr) + " (flash is read-only)"; break;
            case UC_MEM_READ_PROT: what = "read of protected address " + hex8(addr); break;
            case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable address " + hex8(addr); break;
            default: what = "invalid access at " + hex8(addr); break;
        }
        what += " (" + std::to_string(size) + " bytes)";
        b->pending_fault_ = Fault{"bus fault", what, 0, addr};
        return false;
    }
    static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
        auto* b = static_cast<Board*>(user);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        // QEMU's exception numbers for the M profile.
        std::string kind = "usage fault", detail;
        switch (intno) {
            case 1: detail = "undefined instruction"; break;
            case 2: kind = "SVCall"; detail = "SVC instruction (no SVCall handler is expected to run)"; break;
            case 7: kind = "debug"; detail = "BKPT instruction with no debugger attached"; break;
            case 17: detail = "coprocessor instruction with the FPU off"; break;
            case 18: detail = "invalid state (Thumb bit clear)"; break;
            case 22: detail = "unaligned access"; break;
            default: detail = "exception " + std::to_string(intno); break;
        }
        b->pending_fault_ = Fault{kind, detail, pc, std::nullopt};
        uc_emu_stop(uc);
    }
};

Board::Board(const elf::Image& image, BoardConfig config) : image_(image), config_(config), bus_(*this) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    // The M-class default of this Unicorn version is another core.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");

    Diagnostics& diag = *this;
    emu_ = std::make_unique<Emu>(diag);
    cmu_ = std::make_unique<Cmu>(diag, config_.lfxo_startup);
    gpio_ = std::make_unique<Gpio>(diag, *cmu_);
    usart_ = std::make_unique<Usart>(diag, *cmu_, *gpio_);
    usart_->set_terminal_baud(config_.terminal_baud);
    // What the terminal shows is what its own receiver makes of PA0.
    usart_->on_terminal_receive([this](std::uint8_t byte, Cycles when, bool framing_error) {
        // The first one says it; the rest only show as garbled bytes.
        if (framing_error && !terminal_ferr_) {
            warn(when, "terminal", "the terminal read " + hex(byte, 2) + " with a framing error (its stop bit "
                                   "was low): it and USART0 disagree on rate or format");
            terminal_ferr_ = true;
        }
        output_ += static_cast<char>(byte);
        output_times_.push_back(when);
        if (output_sink_) output_sink_(byte, when);
    });
    blocks_ = {emu_.get(), cmu_.get(), gpio_.get(), usart_.get()};
    for (Peripheral* p : blocks_) bus_.attach(*p);
    for (std::uint32_t page : bus_.pages()) mappings_.push_back({this, page});

    try {
        map_memory();
    } catch (...) {
        uc_close(uc_);  // the destructor does not run for a constructor that throws
        throw;
    }

    if (const elf::Symbol* n = image_.symbol("n")) n_address_ = n->value;
    if (const elf::Section* stack = image_.section("STACK")) {
        stack_base_ = stack->addr;
        stack_top_ = stack->addr + stack->size;
    }
    ram_written_.assign(kRamSize, 0);
    power_on();
}

Board::~Board() {
    finish_waveforms();
    if (uc_ != nullptr) uc_close(uc_);
}

void Board::write_waveforms(std::unique_ptr<std::ostream> out) {
    finish_waveforms();
    vcd_out_ = std::move(out);
    vcd_ = std::make_unique<VcdWriter>(*vcd_out_, *usart_);
}

void Board::finish_waveforms() {
    if (!vcd_) return;
    vcd_->finish(cycles_);
    vcd_.reset();
    vcd_out_.reset();
}

void Board::map_memory() {
    check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc_, kRamBase, kRamSize, UC_PROT_ALL), "map RAM");
    for (const auto& [addr, bytes] : image_.load_image()) {
        if (addr < kFlashBase || std::uint64_t{addr} + bytes.size() > std::uint64_t{kFlashBase} + kFlashSize) {
            throw std::runtime_error("the image loads " + std::to_string(bytes.size()) + " bytes at " + hex8(addr) +
                                     ", outside flash: a flash programmer could not write it");
        }
        check(uc_mem_write(uc_, addr, bytes.data(), bytes.size()), "load flash");
    }
    // Unicorn maps MMIO in whole pages; the bus finds the block in the page.
    for (Mapping& m : mappings_) {
        check(uc_mmio_map(uc_, m.page, kMmioPage, &Hooks::mmio_read, &m, &Hooks::mmio_write, &m), "map peripheral");
    }
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE | UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Hooks::ram), this,
                      kRamBase, kRamBase + kRamSize - 1),
          "RAM hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Hooks::invalid), this, 1, 0),
          "invalid hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), this, 1, 0), "intr hook");
}

void Board::power_on() {
    // Power-on RAM is not zero: fill it with reproducible garbage.
    std::vector<std::uint8_t> garbage(kRamSize);
    std::uint32_t x = config_.ram_seed | 1;
    for (std::size_t i = 0; i < garbage.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const std::uint32_t word = x | 0x01010101;  // no zero byte
        for (unsigned b = 0; b < 4; ++b) garbage[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    check(uc_mem_write(uc_, kRamBase, garbage.data(), garbage.size()), "fill RAM");
    warm_reset();
}

void Board::warm_reset() {
    for (Peripheral* p : blocks_) p->reset();
    bus_.reset();
    cmu_->set_lfxo_startup(config_.lfxo_startup);
    usart_->set_terminal_baud(config_.terminal_baud);
    std::fill(ram_written_.begin(), ram_written_.end(), 0);
    read_before_write_.clear();
    lowest_sp_write_ = stack_top_;
    painted_ = false;
    fault_.reset();
    pending_fault_.reset();
    last_block_ = ~0u;
    have_snapshot_ = false;
    reset_core();
}

void Board::reset_core() {
    std::uint32_t zero = 0;
    for (int r : kSnapshotRegs) uc_reg_write(uc_, r, &zero);
    const std::uint32_t sp = image_word(0), entry = image_word(4);
    std::uint32_t lr = 0xFFFFFFFF, xpsr = 0x01000000;  // Thumb
    uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    const std::uint32_t start = entry & ~1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &start);
    if ((entry & 1u) == 0) {
        // The core executes with the T bit from the reset vector; clear, the
        // first instruction raises an INVSTATE usage fault.
        enter_hard_fault(Fault{"usage fault",
                               "reset vector (word 1) is " + hex8(entry) + ": the Thumb bit is clear (INVSTATE)",
                               entry, std::nullopt});
    }
}

std::uint32_t Board::image_word(std::uint32_t address) {
    std::uint32_t v = 0;
    uc_mem_read(uc_, address, &v, 4);
    return v;
}

void Board::enter_hard_fault(const Fault& fault) {
    fault_ = fault;
    std::uint32_t xpsr = 0, sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    if ((xpsr & 0x1FF) == kHardFaultVector) {
        lockup_ = "a " + fault.kind + " inside the HardFault handler: the core locks up";
        return;
    }
    warn(cycles_, "core", fault.kind + " at " + where(fault.pc) + ": " + fault.detail + "; entering HardFault");
    // Exception entry: the eight-word frame below SP, 8-byte aligned.
    const bool realign = (sp & 4u) != 0;
    std::uint32_t frame = (sp - 32) & ~7u;
    std::uint32_t regs[8];
    const int order[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                          UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    for (int i = 0; i < 8; ++i) uc_reg_read(uc_, order[i], &regs[i]);
    regs[6] = fault.pc;
    if (realign) regs[7] |= 1u << 9;
    if (uc_mem_write(uc_, frame, regs, sizeof regs) != UC_ERR_OK || frame < kRamBase) {
        lockup_ = "the HardFault frame cannot be pushed at " + hex8(frame) + ": the core locks up";
        return;
    }
    const std::uint32_t vector = image_word(4 * kHardFaultVector);
    if ((vector & 1u) == 0 || (vector & ~1u) >= kFlashSize) {
        lockup_ = "the HardFault vector (word 3) is " + hex8(vector) + ", not a Thumb address in flash: the core locks up";
        return;
    }
    std::uint32_t lr = 0xFFFFFFF9, handler = vector & ~1u, new_xpsr = 0x01000000 | kHardFaultVector;
    uc_reg_write(uc_, UC_ARM_REG_SP, &frame);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
    uc_reg_write(uc_, UC_ARM_REG_PC, &handler);
}

// ---- memory and peripheral accesses ------------------------------------------

Peripheral* Board::peripheral_at(std::uint32_t address) { return bus_.resolve(address).model; }

void Board::record(const Bus::Target& t, bool write, unsigned size, std::uint32_t address, std::uint32_t value) {
    Access a{cycles_, pc(), t.block != nullptr ? t.block->name : "-", bus_.register_name(t), bus_.known(t), write,
             size, address, value};
    if (trace_sink_) trace_sink_(a);
    if (config_.trace) trace_.push_back(std::move(a));
}

std::uint64_t Board::mmio_read(std::uint32_t address, unsigned size) {
    // Every model catches up first: a frame completing now must see the pins
    // and clocks as they were before this access changes them.
    for (Peripheral* q : blocks_) q->advance(cycles_);
    const std::uint32_t value = bus_.read(address, size, cycles_);
    reads_.push_back({address, value});
    if (config_.trace || trace_sink_) record(bus_.resolve(address), false, size, address, value);
    return value;
}

void Board::mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    iteration_wrote_ = true;
    for (Peripheral* q : blocks_) q->advance(cycles_);
    if (config_.trace || trace_sink_) record(bus_.resolve(address), true, size, address, v);
    bus_.write(address, size, v, cycles_);
}

void Board::on_ram_write(std::uint32_t address, int size) {
    iteration_wrote_ = true;
    for (int i = 0; i < size; ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if (a - kRamBase < kRamSize) ram_written_[a - kRamBase] = 1;
    }
    if (address >= stack_base_ && address < stack_top_ && address < lowest_sp_write_) lowest_sp_write_ = address;
    for (const Watch& w : watchpoints_) {
        if (w.kind != 'r' && address < w.address + w.length && address + static_cast<std::uint32_t>(size) > w.address) {
            watch_pending_ = {w.kind == 'a' ? 'a' : 'w', w.address};
        }
    }
}

void Board::on_ram_read(std::uint32_t address, int size) {
    for (int i = 0; i < size; ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        if (n_address_ != 0 && a >= n_address_ && a < n_address_ + 4 && ram_written_[a - kRamBase] == 0) {
            if (std::find(read_before_write_.begin(), read_before_write_.end(), a) == read_before_write_.end()) {
                read_before_write_.push_back(a);
                warn(cycles_, "core", "n read at " + where(pc()) + " before anything was stored into it");
            }
        }
    }
    for (const Watch& w : watchpoints_) {
        if (w.kind != 'w' && address < w.address + w.length && address + static_cast<std::uint32_t>(size) > w.address) {
            watch_pending_ = {w.kind, w.address};
        }
    }
}

bool Board::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    const Bus::Target t = bus_.resolve(address);
    if (t.block != nullptr) {
        if (length == 4 && (t.offset & 3u) == 0 && t.offset + 4 <= t.block->size) {
            const std::uint32_t v = bus_.read(address, 4, cycles_);
            for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
            return true;
        }
        for (std::size_t i = 0; i < length; ++i) {
            const auto a = static_cast<std::uint32_t>(address + i);
            if (bus_.resolve(a).block == nullptr) return false;
            out[i] = static_cast<std::uint8_t>(bus_.read(a, 1, cycles_));
        }
        return true;
    }
    return uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
}

bool Board::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
    const Bus::Target t = bus_.resolve(address);
    if (t.block != nullptr) {
        if (length == 4 && (t.offset & 3u) == 0 && t.offset + 4 <= t.block->size) {
            bus_.write(address, 4,
                       data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24),
                       cycles_);
            return true;
        }
        for (std::size_t i = 0; i < length; ++i) {
            const auto a = static_cast<std::uint32_t>(address + i);
            if (bus_.resolve(a).block == nullptr) return false;
            bus_.write(a, 1, data[i], cycles_);
        }
        return true;
    }
    // The debugger may write flash (as a flash loader would); the CPU may not.
    if (address < kFlashBase + kFlashSize && address + length <= kFlashBase + kFlashSize) {
        const bool ok = uc_mem_write(uc_, address, data, length) == UC_ERR_OK;
        uc_ctl_remove_cache(uc_, address, address + length);
        return ok;
    }
    return uc_mem_write(uc_, address, data, length) == UC_ERR_OK;
}

std::uint32_t Board::read_word(std::uint32_t address) {
    std::uint8_t b[4] = {};
    read_memory(address, b, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t Board::pc() const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &v);
    return v;
}

std::uint32_t Board::reg(int unicorn_reg) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, unicorn_reg, &v);
    return v;
}

void Board::set_reg(int unicorn_reg, std::uint32_t value) { uc_reg_write(uc_, unicorn_reg, &value); }

MemoryReport Board::memory_report() const {
    MemoryReport r;
    for (std::uint32_t i = 0; i < kRamSize;) {
        if (ram_written_[i] == 0) {
            ++i;
            continue;
        }
        std::uint32_t j = i;
        while (j < kRamSize && ram_written_[j] != 0) ++j;
        r.written.push_back({kRamBase + i, kRamBase + j});
        i = j;
    }
    r.read_before_write = read_before_write_;
    return r;
}

void Board::paint_stack() {
    if (stack_top_ == 0) return;
    std::vector<std::uint32_t> paint((stack_top_ - stack_base_) / 4, kStackPaint);
    uc_mem_write(uc_, stack_base_, paint.data(), paint.size() * 4);
    painted_ = true;
}

std::uint32_t Board::stack_depth() const {
    if (!painted_) return stack_top_ - lowest_sp_write_;
    for (std::uint32_t a = stack_base_; a < stack_top_; a += 4) {
        std::uint32_t v = 0;
        uc_mem_read(uc_, a, &v, 4);
        if (v != kStackPaint) return stack_top_ - a;
    }
    return 0;
}

// ---- watch- and breakpoints ----------------------------------------------------

void Board::add_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
    watchpoints_.push_back({address, length, kind});
}

void Board::remove_watchpoint(std::uint32_t address, std::uint32_t length, char kind) {
    watchpoints_.erase(std::remove_if(watchpoints_.begin(), watchpoints_.end(),
                                      [&](const Watch& w) {
                                          return w.address == address && w.length == length && w.kind == kind;
                                      }),
                       watchpoints_.end());
}

// ---- input ------------------------------------------------------------------------

void Board::input(InputChunk chunk) {
    held_.push_back(std::move(chunk));
    release_held();
}

void Board::deliver(const InputChunk& chunk, Cycles at) {
    usart_->set_terminal_burst(chunk.burst);
    for (char c : chunk.bytes) usart_->terminal_send(static_cast<std::uint8_t>(c), at);
    last_queued_ = at;
}

// Queues held chunks whose time has come.  WhenWaiting chunks wait for
// release_waiting_input().
void Board::release_held() {
    while (!held_.empty()) {
        const InputChunk& c = held_.front();
        if (c.when == InputChunk::When::WhenWaiting) return;
        const Cycles at = c.when == InputChunk::When::Now ? cycles_ : last_queued_ + c.delay;
        if (at > cycles_) return;
        deliver(c, std::max(at, cycles_));
        held_.erase(held_.begin());
    }
}

void Board::release_waiting_input() {
    if (!held_.empty() && held_.front().when == InputChunk::When::WhenWaiting) {
        deliver(held_.front(), cycles_);
        held_.erase(held_.begin());
        release_held();
    }
}

bool Board::input_pending() const { return !held_.empty() || usart_->pending_input(); }

std::optional<Cycles> Board::next_event() const {
    std::optional<Cycles> next;
    for (const Peripheral* p : blocks_) {
        if (const auto t = p->next_event(); t && (!next || *t < *next)) next = t;
    }
    if (!held_.empty() && held_.front().when == InputChunk::When::AfterDelay) {
        const Cycles t = last_queued_ + held_.front().delay;
        if (!next || t < *next) next = t;
    }
    return next;
}

// ---- running ------------------------------------------------------------------------

std::string Board::where(std::uint32_t pc) const {
    std::string s = hex8(pc);
    if (const elf::Symbol* f = image_.symbol_at(pc)) {
        s += " (" + f->name;
        const std::uint32_t off = pc - (f->value & ~1u);
        if (off != 0) s += "+" + std::to_string(off);
        s += ")";
    }
    return s;
}

bool Board::in_default_handler(std::uint32_t pc) const {
    const elf::Symbol* s = image_.symbol("Default_Handler");
    if (s == nullptr) return false;
    const std::uint32_t start = s->value & ~1u;
    return pc >= start && pc < start + std::max<std::uint32_t>(s->size, 2);
}

void Board::stop_with(End end, std::string message) {
    if (!stop_) stop_ = RunResult{end, std::move(message), cycles_, 0};
    uc_emu_stop(uc_);
}

void Board::on_code(std::uint32_t address) {
    if (watch_pending_) {
        // The instruction that touched the watched range has completed.
        watch_report_ = watch_pending_;
        watch_pending_.reset();
        stop_with(End::Breakpoint, "watchpoint at " + hex8(watch_report_->second));
        return;
    }
    if (!breakpoints_.empty() && breakpoints_.count(address) != 0 && address != skip_breakpoint_at_) {
        stop_with(End::Breakpoint, "breakpoint at " + where(address));
        return;
    }
    // A step's first instruction clears skip_breakpoint_at_ below, so this is
    // the hook of the next one.  Unicorn's own instruction count cannot do
    // this: code translated before its count hook existed never calls it, and
    // a step from there would run on to the next new translation.
    if (single_step_ && skip_breakpoint_at_ == ~0u) {
        stop_with(End::Breakpoint, "step");
        return;
    }
    skip_breakpoint_at_ = ~0u;
    ++cycles_;  // one cycle per instruction
}

void Board::on_block(std::uint32_t address) {
    // The reads of the block that just ran; the vectors are swapped, not
    // reallocated, since this runs for every block.
    auto& reads = finished_reads_;
    reads.swap(reads_);
    reads_.clear();
    const bool wrote = iteration_wrote_;
    iteration_wrote_ = false;

    if (stop_) return;
    if (periodic_ && ++periodic_count_ >= periodic_every_) {
        periodic_count_ = 0;
        periodic_();
    }
    if (stop_requested_) {
        stop_requested_ = false;
        stop_with(End::Interrupted, "stop requested");
        return;
    }
    if (cycles_ >= limit_) {
        stop_with(End::CycleLimit, std::to_string(cycles_) + " cycles run");
        return;
    }
    release_held();

    if (address != last_block_) {
        last_block_ = address;
        have_snapshot_ = false;
        return;
    }
    // The block that just ran was this one: a loop of one block.
    std::array<std::uint32_t, kSnapRegs> regs{};
    {
        int ids[kSnapRegs];
        void* ptrs[kSnapRegs];
        for (int i = 0; i < kSnapRegs; ++i) {
            ids[i] = kSnapshotRegs[i];
            ptrs[i] = &regs[static_cast<std::size_t>(i)];
        }
        uc_reg_read_batch(uc_, ids, ptrs, kSnapRegs);
    }
    const bool stationary = have_snapshot_ && regs == last_regs_ && !wrote && reads == last_reads_;
    last_regs_ = regs;
    last_reads_.swap(reads);
    have_snapshot_ = !wrote;
    if (!stationary) return;
    on_stationary(address, last_reads_);
}

// The loop at `address` repeats unchanged until some model's state changes.
void Board::skip_to(Cycles when) {
    const Cycles from = cycles_;
    cycles_ = std::max(cycles_, std::min(when, limit_));
    skipped_ += cycles_ - from;
    for (Peripheral* p : blocks_) p->advance(cycles_);
    release_held();
}

void Board::settle() {
    while (const auto next = next_event()) {
        const Cycles from = cycles_;
        cycles_ = std::max(cycles_, *next);
        skipped_ += cycles_ - from;
        for (Peripheral* p : blocks_) p->advance(cycles_);
        release_held();
    }
}

void Board::on_stationary(std::uint32_t address, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& reads) {
    if (reads.empty()) {
        // The loop itself can never end, but the peripherals still finish
        // what they have started (the last bytes on the wire).
        if (const auto next = next_event(); next && *next < limit_) {
            skip_to(*next);
            return;
        }
        if (in_default_handler(address)) {
            std::string msg = "in Default_Handler at " + where(address);
            if (fault_) msg += " after a " + fault_->kind + " at " + where(fault_->pc) + ": " + fault_->detail;
            else msg += " (an exception with no handler of its own)";
            stop_with(End::Faulted, msg);
        } else {
            stop_with(End::Halted, "halted in an endless loop at " + where(address));
        }
        return;
    }
    // What the polled registers wait for.  The models put it in words, so it
    // is worked out only when it decides something, not on every time skip.
    std::optional<bool> input_could;
    std::string reasons;
    auto waits_for_input = [&] {
        if (!input_could) {
            input_could = false;
            for (const auto& [addr, value] : reads) {
                Peripheral* p = peripheral_at(addr);
                if (p == nullptr) continue;
                const Outlook o = p->outlook(addr - p->base());
                if (o.wake == Wake::Input) input_could = true;
                if (o.wake == Wake::Never && reasons.find(o.reason) == std::string::npos) {
                    reasons += (reasons.empty() ? "" : "; ") + o.reason;
                }
            }
        }
        return *input_could;
    };
    const bool line_idle = !usart_->pending_input();
    const bool input_held = !held_.empty() && held_.front().when == InputChunk::When::WhenWaiting;
    if (line_idle && (until_ == Until::Input || input_held) && waits_for_input()) {
        if (until_ == Until::Input) {
            stop_with(End::InputWanted, "waiting for input at " + where(address));
            return;
        }
        release_waiting_input();
    }
    if (const auto next = next_event()) {
        // Nothing can change before the next event: skip the time to it.
        skip_to(*next);
        return;
    }
    if (waits_for_input()) {
        if (live_input_) {
            stop_with(End::InputWanted, "waiting for input at " + where(address));
        } else {
            stop_with(End::WaitingForInput,
                      "waiting for input at " + where(address) + ", and the input has ended");
        }
        return;
    }
    stop_with(End::Stuck, "stuck at " + where(address) + ": " +
                              (reasons.empty() ? "polling a register that never changes" : reasons));
}

RunResult Board::finish(End end, std::string message) {
    RunResult r{end, std::move(message), cycles_, pc()};
    return r;
}

RunResult Board::run(Until until, Cycles limit) {
    if (vcd_) vcd_->flush(cycles_);
    until_ = until;
    limit_ = limit;
    watch_report_.reset();
    for (;;) {
        if (lockup_) return finish(End::Faulted, "locked up: " + *lockup_);
        stop_.reset();
        pending_fault_.reset();
        const std::uint32_t start = pc();
        if (start == kCallReturn && call_return_ != 0) {
            call_return_ = 0;
            return finish(End::Returned, "returned");
        }
        const uc_err err = uc_emu_start(uc_, start | 1u, 0xFFFFFFFFu, 0, 0);
        skip_breakpoint_at_ = ~0u;
        if (stop_) {
            RunResult r = *stop_;
            r.pc = pc();
            r.cycles = cycles_;
            if (r.end == End::Breakpoint) skip_breakpoint_at_ = r.pc;
            return r;
        }
        if (pending_fault_ || err != UC_ERR_OK) {
            Fault f = pending_fault_.value_or(fault_from_error(err));
            if (f.pc == 0) f.pc = pc();
            if (call_return_ != 0 && f.address == kCallReturn) {
                call_return_ = 0;
                std::uint32_t lr = kCallReturn;
                uc_reg_write(uc_, UC_ARM_REG_PC, &lr);
                return finish(End::Returned, "returned");
            }
            enter_hard_fault(f);
            continue;
        }
        // uc_emu_start returned on its own: PC reached the end address.
        return finish(End::Stuck, "emulation ended at " + where(pc()));
    }
}

RunResult Board::step() {
    stop_.reset();
    pending_fault_.reset();
    watch_report_.reset();
    if (lockup_) return finish(End::Faulted, "locked up: " + *lockup_);
    skip_breakpoint_at_ = pc();
    limit_ = ~Cycles{0};
    single_step_ = true;
    const uc_err err = uc_emu_start(uc_, pc() | 1u, 0xFFFFFFFFu, 0, 1);
    single_step_ = false;
    skip_breakpoint_at_ = ~0u;
    if (pending_fault_ || (err != UC_ERR_OK && !stop_)) {
        Fault f = pending_fault_.value_or(fault_from_error(err));
        if (f.pc == 0) f.pc = pc();
        enter_hard_fault(f);
    }
    if (watch_pending_) {
        watch_report_ = watch_pending_;
        watch_pending_.reset();
    }
    return finish(End::Breakpoint, "step");
}

void Board::prepare_call(const std::string& symbol, std::vector<std::uint32_t> args) {
    const std::uint32_t entry = image_.address_of(symbol);
    const int arg_regs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (std::size_t i = 0; i < args.size() && i < 4; ++i) set_reg(arg_regs[i], args[i]);
    set_reg(UC_ARM_REG_LR, kCallReturn | 1u);
    set_reg(UC_ARM_REG_PC, entry & ~1u);
    call_return_ = kCallReturn;
    last_block_ = ~0u;
    have_snapshot_ = false;
}

void Board::warn(Cycles when, const std::string& block, const std::string& message) {
    Warning w{when, block, message};
    if (warning_sink_) warning_sink_(w);
    warnings_.push_back(std::move(w));
}

std::string Board::describe(const Access& a) {
    // Wide enough for the longest block name, SysTick, and the longest
    // register name of the models, DCDCMISCCTRL, with the byte offset of a
    // narrow access ("+3"), so that the columns after them line up.
    constexpr int kBlockColumn = 7, kRegisterColumn = 14;
    char head[128];
    std::snprintf(head, sizeof head, "%12llu  pc=0x%08X  %-*s %-*s %s%-2u %s 0x%08X",
                  static_cast<unsigned long long>(a.when), a.pc, kBlockColumn, a.block.c_str(), kRegisterColumn,
                  a.reg.c_str(),
                  a.write ? "W" : "R", 8 * a.size, a.write ? "<-" : "->", a.value);
    std::string s = head;
    if (!a.known) s += "  (unknown register " + hex8(a.address) + ")";
    return s;
}

}  // namespace sim
