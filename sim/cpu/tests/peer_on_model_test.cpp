// The architecture checks that QEMU's mps2-an386 runs (peer_mps2.elf), run
// here on a bare Unicorn core with this simulator's exception model and its
// NVIC, SCB and SysTick: the same image, the same lines expected.  A
// differential test of the model against a peer no one here wrote, without
// the board around it.  The harness is the least a board needs: flash and
// RAM, the CMSDK UART's DATA and STATE, the system control space page, and
// the hooks the board's core has, with the core's own part of exception
// entry and return: the local monitor they clear fails the next STREX.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <fstream>
#include <sstream>

#include "elf/elf.hpp"
#include "sim/base/tests/recorder.hpp"
#include "sim/cpu/exceptions.hpp"
#include "sim/cpu/nvic.hpp"
#include "sim/cpu/scb.hpp"
#include "sim/cpu/systick.hpp"
#include "sim/cpu/unicorn_core_access.hpp"
#include "tests/support/images.hpp"

namespace sim::test {
namespace {

constexpr std::uint32_t kFlashSize = 0x00100000, kRam = 0x20000000, kRamSize = 0x00040000;
constexpr std::uint32_t kUart = 0x40004000, kScs = 0xE000E000;

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Harness {
  public:
    explicit Harness(const elf::Image& image) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), UC_ERR_OK);
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
        uc_mem_map(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc_, kRam, kRamSize, UC_PROT_ALL);
        test_support::load_segments(image, [this](std::uint32_t at, const std::uint8_t* data, std::size_t size) {
            uc_mem_write(uc_, at, data, size);
        });
        uc_mmio_map(uc_, kUart, 0x1000, &Harness::uart_read, this, &Harness::uart_write, this);
        uc_mmio_map(uc_, kScs, 0x1000, &Harness::scs_read, this, &Harness::scs_write, this);
        uc_hook h;
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Harness::interrupt), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Harness::on_block), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Harness::on_code), this, 0, kFlashSize - 1);
        core_ = std::make_unique<UnicornCoreAccess>(
            uc_, std::vector<UnicornCoreAccess::Range>{{0, kFlashSize, false}, {kRam, kRamSize, true}},
            [this] { monitor_cleared_ = true; });
        const std::uint32_t sp = image.read_word(0), entry = image.read_word(4), xpsr = kXpsrThumb;
        uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        entry_ = entry;
    }
    ~Harness() { uc_close(uc_); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Runs until the image's semihosting exit, a lockup, or the budget.  The
    // interrupt and block hooks change the PC in place; an undefined
    // instruction ends uc_emu_start instead (UC_ERR_INSN_INVALID with the PC
    // on it, not interrupt 1; with the Thumb bit clear, after a branch to an
    // even address, INVSTATE), and is taken as a fault before starting again.
    // So is a STREX to fail, stopped before.
    void run() {
        std::uint32_t pc = entry_;
        for (int start = 0; start < 20 && !exited_ && !exc_.locked_up(); ++start) {
            const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFF, 0, 5'000'000);
            uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
            if (failing_) {
                const std::uint32_t one = 1;
                uc_reg_write(uc_, UC_ARM_REG_R0 + failing_->second, &one);
                pc = failing_->first + 4;
                failing_.reset();
                continue;
            }
            if (err == UC_ERR_INSN_INVALID) {
                std::uint32_t xpsr = 0;
                uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
                const FaultCause cause = (xpsr & kXpsrThumb) != 0 ? FaultCause::Undefined : FaultCause::InvalidState;
                exc_.fault(*core_, Fault{cause, pc, std::nullopt}, 0);
                uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
                continue;
            }
            if (err != UC_ERR_OK) ADD_FAILURE() << "unicorn: " << uc_strerror(err) << " at " << std::hex << pc;
            return;
        }
    }

    const std::string& output() const { return output_; }
    const Recorder& diagnostics() const { return diag_; }
    bool exited() const { return exited_; }

  private:
    static std::uint64_t uart_read(uc_engine*, std::uint64_t, unsigned, void*) { return 0; }  // STATE: never full
    static void uart_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* user) {
        if (offset == 0) static_cast<Harness*>(user)->output_ += static_cast<char>(value);
    }
    // The page holds three blocks: dispatch by address, as the board will.
    Peripheral* block(std::uint64_t offset, std::uint32_t& within) {
        const auto a = static_cast<std::uint32_t>(kScs + offset);
        for (Peripheral* p : {static_cast<Peripheral*>(&systick_), static_cast<Peripheral*>(&nvic_),
                              static_cast<Peripheral*>(&scb_)}) {
            const std::uint32_t size = p == &systick_ ? SysTick::kSize : p == &nvic_ ? Nvic::kSize : Scb::kSize;
            if (a >= p->base() && a < p->base() + size) {
                within = a - p->base();
                return p;
            }
        }
        ADD_FAILURE() << "access to the unmodelled system address " << std::hex << a;
        return nullptr;
    }
    static std::uint64_t scs_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
        auto* h = static_cast<Harness*>(user);
        std::uint32_t within = 0;
        Peripheral* p = h->block(offset, within);
        return p == nullptr ? 0 : p->read(within, size, 0);
    }
    static void scs_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
        auto* h = static_cast<Harness*>(user);
        std::uint32_t within = 0;
        if (Peripheral* p = h->block(offset, within)) p->write(within, size, static_cast<std::uint32_t>(value), 0);
    }
    static void interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
        auto* h = static_cast<Harness*>(user);
        std::uint32_t pc = 0, r0 = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        uc_reg_read(uc, UC_ARM_REG_R0, &r0);
        if (intno == 2) {
            h->exc_.supervisor_call(*h->core_, pc, 0);
        } else if (intno == 8) {
            h->exc_.exception_return(*h->core_, pc | 1u, 0);
        } else if (intno == 7 && r0 == 0x18) {
            h->exited_ = true;  // semihosting SYS_EXIT: the image's end
            uc_emu_stop(uc);
            return;
        } else if (const auto f = fault_from_interrupt(intno, pc)) {
            h->exc_.fault(*h->core_, *f, 0);
        } else {
            ADD_FAILURE() << "interrupt " << intno << " at " << std::hex << pc;
            uc_emu_stop(uc);
        }
        if (h->exc_.locked_up()) uc_emu_stop(uc);
    }
    static void on_block(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
        auto* h = static_cast<Harness*>(user);
        h->exc_.take_pending(*h->core_, 0);
    }
    // LDREX, LDREXB, LDREXH set the monitor; STREX, STREXB, STREXH after it
    // was cleared stop to fail (Armv7-M A7.7.167 to A7.7.169 encodings).
    static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
        auto* h = static_cast<Harness*>(user);
        if (size != 4) return;
        std::uint16_t hw[2] = {};
        uc_mem_read(uc, address, hw, sizeof hw);
        const bool byte_or_half = (hw[0] & 0xFFF0u) == 0xE8C0u || (hw[0] & 0xFFF0u) == 0xE8D0u;
        if (byte_or_half && (hw[1] & 0x0FE0u) != 0x0F40u) return;
        if ((hw[0] & 0xFFF0u) == 0xE850u || (hw[0] & 0xFFF0u) == 0xE8D0u) h->monitor_cleared_ = false;
        const bool strex = (hw[0] & 0xFFF0u) == 0xE840u || (hw[0] & 0xFFF0u) == 0xE8C0u;
        if (!strex || !h->monitor_cleared_) return;
        const int rd = (hw[0] & 0xFFF0u) == 0xE840u ? (hw[1] >> 8) & 0xF : hw[1] & 0xF;
        h->failing_ = std::pair{static_cast<std::uint32_t>(address), rd};
        uc_emu_stop(uc);
    }

    uc_engine* uc_ = nullptr;
    Recorder diag_;
    Exceptions exc_{diag_, Exceptions::Config{32, 3}};  // mps2-an386 as QEMU builds it: 32 interrupts
    Scb scb_{diag_, exc_};
    Nvic nvic_{diag_, exc_};
    SysTick systick_{diag_, exc_};
    std::unique_ptr<UnicornCoreAccess> core_;
    std::uint32_t entry_ = 0;
    std::string output_;
    bool exited_ = false;
    bool monitor_cleared_ = true;
    std::optional<std::pair<std::uint32_t, int>> failing_;  // a STREX to fail: where, and its Rd
};

TEST(PeerOnTheModel, ArchitectureChecksPrintWhatQemuPrints) {
    const elf::Image& image = test_support::test_image("peer_mps2");
    Harness h(image);
    h.run();
    ASSERT_TRUE(h.exited()) << "the image did not reach its end; output so far:\n" << h.output() << "\n"
                            << h.diagnostics().dump();
    std::string out;
    for (char c : h.output())
        if (c != '\r') out += c;
    EXPECT_EQ(out, text_of(PEER_EXPECTED)) << h.diagnostics().dump();
}

}  // namespace
}  // namespace sim::test
