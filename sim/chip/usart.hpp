// USART0 in asynchronous mode: TX on PA0, RX on PA1, the lines the board
// gives it, with a terminal at their far end.  Both directions are
// waveforms on the pins (line.hpp).  The transmitter
// puts each frame on PA0 at the rate CLKDIV and CTRL.OVS set, in the format
// FRAME sets; the receiver samples PA1 at that same rate, three samples in
// the middle of each bit (one at 4x oversampling), so a terminal at another
// rate gives garbled bytes and framing errors as it would on the chip.
//
// Each direction holds a two-frame buffer and a shift register.  TXBL,
// RXDATAV and RXFULL follow the buffer levels; TXC, RXFULL and the error
// flags stay set until IFC clears them; IFS sets them.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/chip/blocks.hpp"
#include "sim/chip/cmu.hpp"
#include "sim/chip/gpio.hpp"
#include "sim/mmio/cache.hpp"
#include "sim/mmio/irq.hpp"
#include "sim/wire/line.hpp"
#include "sim/wire/terminal.hpp"

namespace sim {

class Usart final : public ChipPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40010000;
    static constexpr std::uint32_t kCtrl = 0x000, kFrame = 0x004, kCmd = 0x00C, kStatus = 0x010, kClkdiv = 0x014,
                                   kRxdata = 0x01C, kTxdata = 0x034, kIf = 0x040, kIfs = 0x044, kIfc = 0x048,
                                   kIen = 0x04C, kRoutepen = 0x074, kRouteloc0 = 0x078;

    // The fields, from the register descriptions of the EFR32xG12 reference
    // manual (as docs.rs's efm32pg12-pac gives them, usart0/*.rs); the
    // register table in usart.cpp lists them per register.
    // CTRL: the model acts on OVS and TXBIL; the other named bits are
    // reported when set.
    static constexpr Field kCtrlSync{"SYNC", 0, 1, FieldMode::ReadWrite, false},
        kCtrlLoopbk{"LOOPBK", 1, 1, FieldMode::ReadWrite, false}, kCtrlCcen{"CCEN", 2, 1, FieldMode::ReadWrite, false},
        kCtrlMpm{"MPM", 3, 1, FieldMode::ReadWrite, false}, kCtrlMpab{"MPAB", 4, 1, FieldMode::ReadWrite, false},
        kCtrlOvs{"OVS", 5, 2}, kCtrlClkpol{"CLKPOL", 8, 1, FieldMode::ReadWrite, false},
        kCtrlClkpha{"CLKPHA", 9, 1, FieldMode::ReadWrite, false}, kCtrlMsbf{"MSBF", 10, 1, FieldMode::ReadWrite, false},
        kCtrlCsma{"CSMA", 11, 1, FieldMode::ReadWrite, false}, kCtrlTxbil{"TXBIL", 12, 1},
        kCtrlRxinv{"RXINV", 13, 1, FieldMode::ReadWrite, false}, kCtrlTxinv{"TXINV", 14, 1, FieldMode::ReadWrite, false},
        kCtrlCsinv{"CSINV", 15, 1, FieldMode::ReadWrite, false}, kCtrlAutocs{"AUTOCS", 16, 1, FieldMode::ReadWrite, false},
        kCtrlAutotri{"AUTOTRI", 17, 1, FieldMode::ReadWrite, false},
        kCtrlScmode{"SCMODE", 18, 1, FieldMode::ReadWrite, false},
        kCtrlScretrans{"SCRETRANS", 19, 1, FieldMode::ReadWrite, false},
        kCtrlSkipperrf{"SKIPPERRF", 20, 1, FieldMode::ReadWrite, false},
        kCtrlBit8dv{"BIT8DV", 21, 1, FieldMode::ReadWrite, false};
    static constexpr Field kFrameDatabits{"DATABITS", 0, 4}, kFrameParity{"PARITY", 8, 2},
        kFrameStopbits{"STOPBITS", 12, 2};
    static constexpr Field kCmdRxen{"RXEN", 0, 1, FieldMode::WriteOnly}, kCmdRxdis{"RXDIS", 1, 1, FieldMode::WriteOnly},
        kCmdTxen{"TXEN", 2, 1, FieldMode::WriteOnly}, kCmdTxdis{"TXDIS", 3, 1, FieldMode::WriteOnly};
    static constexpr Field kStatusRxens{"RXENS", 0, 1, FieldMode::ReadOnly},
        kStatusTxens{"TXENS", 1, 1, FieldMode::ReadOnly}, kStatusTxc{"TXC", 5, 1, FieldMode::ReadOnly},
        kStatusTxbl{"TXBL", 6, 1, FieldMode::ReadOnly}, kStatusRxdatav{"RXDATAV", 7, 1, FieldMode::ReadOnly},
        kStatusRxfull{"RXFULL", 8, 1, FieldMode::ReadOnly}, kStatusTxidle{"TXIDLE", 13, 1, FieldMode::ReadOnly},
        kStatusTxbufcnt{"TXBUFCNT", 16, 2, FieldMode::ReadOnly};
    // CLKDIV: DIV is the divider in 1/256ths, in place (bits 2..0 below it
    // are the fraction's low bits the chip leaves out).
    static constexpr Field kRxdataRxdata{"RXDATA", 0, 8, FieldMode::ReadOnly};
    static constexpr Field kClkdivDiv{"DIV", 3, 20}, kClkdivAutobauden{"AUTOBAUDEN", 31, 1, FieldMode::ReadWrite, false};
    // IF's flags (IFS sets, IFC clears and IEN enables the same bits); TXBL
    // and RXDATAV follow the buffer levels, so IFS and IFC leave them out.
    static constexpr Field kIfTxc{"TXC", 0, 1, FieldMode::ReadOnly}, kIfTxbl{"TXBL", 1, 1, FieldMode::ReadOnly},
        kIfRxdatav{"RXDATAV", 2, 1, FieldMode::ReadOnly}, kIfRxfull{"RXFULL", 3, 1, FieldMode::ReadOnly},
        kIfRxof{"RXOF", 4, 1, FieldMode::ReadOnly}, kIfRxuf{"RXUF", 5, 1, FieldMode::ReadOnly},
        kIfTxof{"TXOF", 6, 1, FieldMode::ReadOnly}, kIfTxuf{"TXUF", 7, 1, FieldMode::ReadOnly},
        kIfPerr{"PERR", 8, 1, FieldMode::ReadOnly}, kIfFerr{"FERR", 9, 1, FieldMode::ReadOnly},
        kIfMpaf{"MPAF", 10, 1, FieldMode::ReadOnly}, kIfSsm{"SSM", 11, 1, FieldMode::ReadOnly},
        kIfCcf{"CCF", 12, 1, FieldMode::ReadOnly}, kIfTxidle{"TXIDLE", 13, 1, FieldMode::ReadOnly},
        kIfTcmp0{"TCMP0", 14, 1, FieldMode::ReadOnly}, kIfTcmp1{"TCMP1", 15, 1, FieldMode::ReadOnly},
        kIfTcmp2{"TCMP2", 16, 1, FieldMode::ReadOnly};
    static constexpr Field kRoutepenRxpen{"RXPEN", 0, 1}, kRoutepenTxpen{"TXPEN", 1, 1};

    static constexpr unsigned kTxPin = 0, kRxPin = 1;      // port A
    static constexpr std::size_t kBufferFrames = 2;         // each direction, besides the shift register
    static constexpr std::size_t kListedLosses = 8;         // TXOF and RXOF losses told one by one, each kind
    // Past this the sampling point drifts too far over a frame to rely on.
    static constexpr double kMismatchPercent = 2.0;

    // A frame that left the TX pin, at the cycle its stop bits ended.
    using TxSink = std::function<void(std::uint8_t byte, Cycles when)>;

    // `tx` and `rx` are the lines of PA0 and PA1; `far_end` drives `rx` and
    // reads `tx`.  The receiver samples `rx` itself; the terminal's frames
    // that end, and the bytes it hands over in burst mode, are handled here
    // in order with the port's own events.
    Usart(Diagnostics& diagnostics, const Cmu& cmu, const Gpio& gpio, Line& tx, Line& rx, Terminal& far_end);

    void on_transmit(TxSink sink) { sink_ = std::move(sink); }
    // TXBL, RXDATAV and the frames each direction holds, whenever they change.
    struct Levels {
        bool txbl, rxdatav;
        unsigned tx_held, rx_held;
        bool operator==(const Levels&) const = default;
    };
    using LevelSink = std::function<void(Cycles when, const Levels&)>;
    void on_levels(LevelSink sink);
    Levels levels() const;

    // ---- the port's own rate and format ----
    unsigned oversampling() const;  // 16, 8, 6 or 4
    double baud() const;
    // One frame in the present format: the bit time is OVS * (1 + DIV/256)
    // HFPERCLK cycles, and HFPERCLK is the core clock.  Frame boundaries are
    // whole cycles, counted from the start of a stream of back-to-back
    // frames, so the fraction does not add up over a stream.
    Cycles frame_cycles() const;
    const Framing& framing() const { return st_.framing; }
    // "USART0 runs at 115 502 bit/s (CLKDIV 2376 at 19 MHz), the terminal at
    // 115 200: off by +0.26 %"
    std::string baud_report() const;
    bool baud_mismatch() const;

    // ---- observers, without side effects ----
    std::uint32_t peek_if() const;
    std::uint32_t peek_status() const;
    std::uint32_t peek_ien() const { return stored(*find(kIen)); }
    // An interrupt the USART would raise: a flag set in IF whose IEN bit is set.
    bool interrupt_pending() const;
    // Its two request lines (usart_irq.hpp), set whenever IF or IEN change;
    // the board connects them to the NVIC.
    IrqLine& rx_irq() { return rx_irq_; }
    IrqLine& tx_irq() { return tx_irq_; }
    bool tx_enabled() const { return st_.tx_enabled; }
    bool rx_enabled() const { return st_.rx_enabled; }
    bool transmitting() const { return st_.tx_shift.has_value(); }
    std::size_t tx_held() const { return st_.tx_buffer.size() + (st_.tx_shift ? 1 : 0); }
    std::size_t rx_held() const { return st_.rx_held.size(); }
    // Counts since construction; a reset of the chip does not clear them.
    std::size_t tx_overflows() const { return st_.tx_overflows; }     // TXOF: written with the buffer full
    std::size_t rx_overflows() const { return st_.rx_overflows; }     // RXOF: arrived with three frames held
    std::size_t rx_underflows() const { return st_.rx_underflows; }   // RXUF: RXDATA read while empty
    std::size_t rx_framing_errors() const { return st_.rx_framing_errors; }
    std::size_t tx_not_sent() const { return st_.tx_not_sent; }       // sent while TX was not on a pin
    std::size_t rx_not_received() const { return st_.rx_not_received; }  // arrived while the receiver could not hear

    // Which bytes were lost, for a test that must know more than how many.
    // `index` places the byte in its stream, counted from 0 since construction:
    // for TXOF among every TXDATA write (lost ones included), for RXOF and a
    // deaf receiver among every byte the terminal sent.
    struct Loss {
        enum class Kind { TxOverflow, RxOverflow, RxNotReceived };
        Kind kind;
        std::uint8_t byte;
        Cycles when;
        std::size_t index;
    };
    const std::vector<Loss>& losses() const { return st_.losses; }
    std::size_t tx_writes() const { return st_.tx_writes; }  // TXDATA writes, lost ones included
    // The time the model has reached: its last advance() or access.
    Cycles present() const { return st_.now; }
    std::size_t rx_arrivals() const { return far_.sent_count() - far_.pending(); }  // terminal frames over

    void reset() override;
    void advance(Cycles now) override;
    std::optional<Cycles> next_event() const override;
    Outlook outlook(std::uint32_t offset) const override;
    std::span<const RegisterInfo> registers() const override;

    // The whole model, for a checkpoint of the board: the registers, the
    // receiver's sampler and every member below but the models it looks at,
    // the lines, the terminal and the sinks, which are its wiring (the board
    // saves the lines and the terminal).
    struct Saved;
    Saved save() const;
    // The sinks hear nothing of it: they are told of changes as they come.
    void restore(const Saved& s);
    std::any checkpoint() const override { return save(); }
    void restore_checkpoint(const std::any& saved) override { restore(std::any_cast<const Saved&>(saved)); }

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    void restored() override;
    bool clocked() const override { return cmu_.usart0_clock(); }
    std::string clock_hint() const override { return " (CMU HFPERCLKEN0 bit 4 is clear)"; }

  private:
    struct Frame {
        std::uint8_t byte;
        std::size_t index;  // of the terminal's byte it came from
        bool framing_error, parity_error;
    };
    enum class Event { None, TxDone, RxDone, Terminal };

    std::uint32_t clkdiv() const;  // the DIV field, in place
    std::uint32_t routepen() const;
    void command(std::uint32_t value, Cycles now);
    void set_ctrl(std::uint32_t value, Cycles now);
    void set_frame(std::uint32_t value, Cycles now);
    void set_clkdiv(std::uint32_t value, Cycles now);
    void set_routeloc0(std::uint32_t value, Cycles now);
    void set_flags(std::uint32_t value, Cycles now);
    void clear_flags(std::uint32_t value);
    void transmit(std::uint8_t byte, Cycles now);
    std::uint8_t receive(Cycles now);
    void start_frame(Cycles when);
    void finish_frame();
    void sample_frame();
    void terminal_frame_over(const Terminal::Sent& sent);
    void accept(const Frame& frame, Cycles when);
    Event next(Cycles& when) const;
    void check_baud(Cycles now);
    void warn_loss(std::size_t count, Cycles when, const char* flag, const std::string& message);
    void note_levels(Cycles when);
    void update_lines();
    Samples rx_sample_points(unsigned index) const;
    bool rx_can_hear() const;  // rx_obstacle() without the words, for every access
    std::uint64_t rx_timing() const;  // what the sample points depend on
    Cycles tx_boundary(std::uint64_t halves) const;
    // Why a finished frame does not reach the terminal, or why the receiver
    // cannot hear one; nullopt when nothing stands in the way.
    std::optional<std::string> tx_obstacle() const;
    std::optional<std::string> rx_obstacle() const;

    const Cmu& cmu_;
    const Gpio& gpio_;
    TxSink sink_;
    LevelSink level_sink_;
    IrqLine rx_irq_, tx_irq_;

    // The pins and the far end of the cable, the board's: a reset of the
    // chip does not touch them.
    Line& tx_;
    Line& rx_;
    Terminal& far_;
    Sampler rx_sampler_{rx_};

    // The next event as last worked out (next()): a cache, which a copy of
    // the State (a checkpoint) leaves out, to be worked out afresh.
    struct Due {

        bool dirty = true;
        std::array<std::uint64_t, 3> others{};  // CMU's, GPIO's and the terminal's changes() then
        Event event = Event::None;  // the next of all, at `when`
        Cycles when = 0;
        std::optional<Cycles> seen;  // the next the firmware can notice
    };
    void refresh_due() const;

    // Everything else the model keeps, which a checkpoint copies whole:
    // whatever is added to the model goes in here.
    struct State {
        std::optional<Levels> last_levels;

        // CTRL, FRAME and CLKDIV decoded when written, as every frame and every
        // access looks at them.
        Framing framing{};
        std::uint32_t div = 0;      // CLKDIV.DIV, in place
        unsigned ovs_field = 0;     // CTRL.OVS
        bool txbil = false;
        bool tx_enabled = false, rx_enabled = false;
        std::deque<std::uint8_t> tx_buffer;
        std::optional<std::uint8_t> tx_shift;
        bool tx_shift_on_pin = false;  // whether the frame in the shift register went out on PA0
        Cycles tx_done_at = 0;
        // The stream of back-to-back frames: its first start edge, the half bit
        // times since, and the divider it runs at.
        Cycles tx_origin = 0;
        std::uint64_t tx_halves = 0;
        std::pair<std::uint32_t, unsigned> tx_clock{};
        std::deque<Frame> rx_held;  // the buffer, then the shift register
        std::uint32_t sticky = 0;   // IF bits other than TXBL and RXDATAV
        bool status_txc = false;
        Cycles now = 0;

        // Reported once until the situation changes, not once per byte.
        bool warned_tx_disabled = false, warned_ferr = false;
        std::optional<std::string> last_tx_obstacle, last_rx_obstacle;
        std::optional<std::tuple<std::uint32_t, unsigned, double>> warned_baud;  // (CLKDIV, OVS, terminal baud)
        std::optional<Framing> warned_framing;

        std::size_t tx_overflows = 0, rx_overflows = 0, rx_underflows = 0, rx_framing_errors = 0, tx_not_sent = 0,
                    rx_not_received = 0;
        std::vector<Loss> losses;
        std::size_t tx_writes = 0;

        mutable Cache<Due> due;
    };
    State st_;

  public:
    struct Saved {
        RegisterState registers;
        Sampler::Saved rx_sampler;
        State state;
    };
};

// The register map every USART of the chip shares, USART0's model's.
std::span<const RegisterInfo> usart_registers();

}  // namespace sim
