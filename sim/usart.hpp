// USART0 in asynchronous 8N1 mode, wired to the terminal: TX on PA0, RX on
// PA1.  Both directions run on virtual time.  A frame takes ten bit times at
// the rate CLKDIV sets; the terminal sends at a rate of its own, so a
// mismatch between the two is something the model can point out.
//
// Each direction holds a two-frame buffer and a shift register.  TXBL and
// RXDATAV in IF follow the buffer levels; TXC rises when the last frame has
// gone out and falls with the next TXDATA write; the error flags (RXOF, RXUF,
// TXOF) stay set until reset, as no register to clear them is modelled.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "cmu.hpp"
#include "gpio.hpp"
#include "peripheral.hpp"

namespace sim {

class Usart final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40010000;
    static constexpr std::uint32_t kCmd = 0x00C, kClkdiv = 0x014, kRxdata = 0x01C, kTxdata = 0x034, kIf = 0x040,
                                   kIen = 0x04C, kRoutepen = 0x074;

    static constexpr std::uint32_t kCmdRxen = 1u << 0, kCmdRxdis = 1u << 1, kCmdTxen = 1u << 2,
                                   kCmdTxdis = 1u << 3;
    static constexpr std::uint32_t kIfTxc = 1u << 0, kIfTxbl = 1u << 1, kIfRxdatav = 1u << 2, kIfRxof = 1u << 4,
                                   kIfRxuf = 1u << 5, kIfTxof = 1u << 6;
    static constexpr std::uint32_t kRoutepenRx = 1u << 0, kRoutepenTx = 1u << 1;

    static constexpr unsigned kTxPin = 0, kRxPin = 1;      // port A
    static constexpr std::size_t kBufferFrames = 2;         // each direction, besides the shift register
    static constexpr double kDefaultTerminalBaud = 115'200.0;
    // Past this the sampling point drifts too far over a frame to rely on.
    static constexpr double kMismatchPercent = 2.0;

    // A byte that left the TX pin, at the cycle its stop bit ended.
    using TxSink = std::function<void(std::uint8_t byte, Cycles when)>;

    Usart(Diagnostics& diagnostics, const Cmu& cmu, const Gpio& gpio);

    void on_transmit(TxSink sink) { sink_ = std::move(sink); }

    // ---- the terminal's side of the line ----
    // Queues a byte from the terminal.  Its frame starts no earlier than
    // `not_before`, the end of the previous frame on the line, and the
    // model's present time; it reaches the receiver one terminal frame later.
    // In burst mode there is no pacing: the byte arrives at that start time.
    void terminal_send(std::uint8_t byte, Cycles not_before);
    void set_terminal_baud(double baud);  // > 0; std::invalid_argument otherwise
    double terminal_baud() const { return terminal_baud_; }
    // 10 bit times at the terminal's rate, rounded to the nearest cycle.
    Cycles terminal_frame_cycles() const;
    void set_terminal_burst(bool burst) { burst_ = burst; }
    bool terminal_burst() const { return burst_; }
    // Bytes from the terminal still on their way to the receiver.
    std::size_t pending_input() const { return incoming_.size(); }
    bool terminal_line_busy() const { return !incoming_.empty(); }

    // ---- the port's own rate ----
    double baud() const;
    // 8N1: 10 bit times of 16 HFPERCLK cycles times (1 + CLKDIV/256).
    // HFPERCLK is the core clock, so this is 5 * (256 + CLKDIV) / 8 core
    // cycles, rounded to the nearest cycle (halves up).  The rounding is per
    // frame, so a long stream drifts by at most half a cycle per byte.
    Cycles frame_cycles() const;
    // "USART0 runs at 115 502 bit/s (CLKDIV 2376 at 19 MHz), the terminal at
    // 115 200: off by +0.26 %"
    std::string baud_report() const;
    bool baud_mismatch() const;

    // ---- observers, without side effects ----
    std::uint32_t peek_if() const;
    bool tx_enabled() const { return tx_enabled_; }
    bool rx_enabled() const { return rx_enabled_; }
    bool transmitting() const { return tx_shift_.has_value(); }
    std::size_t tx_held() const { return tx_buffer_.size() + (tx_shift_ ? 1 : 0); }
    std::size_t rx_held() const { return rx_held_.size(); }
    // Counts since construction; a reset of the chip does not clear them.
    std::size_t tx_overflows() const { return tx_overflows_; }     // TXOF: written with the buffer full
    std::size_t rx_overflows() const { return rx_overflows_; }     // RXOF: arrived with three frames held
    std::size_t rx_underflows() const { return rx_underflows_; }   // RXUF: RXDATA read while empty
    std::size_t tx_not_sent() const { return tx_not_sent_; }       // sent while TX was not on a pin
    std::size_t rx_not_received() const { return rx_not_received_; }  // arrived while the receiver could not hear

    // Which bytes were lost, for a test that must know more than how many.
    // `index` places the byte in its stream, counted from 0 since construction:
    // for TXOF among every TXDATA write (lost ones included), for RXOF and a
    // deaf receiver among every byte that came in from the terminal.
    struct Loss {
        enum class Kind { TxOverflow, RxOverflow, RxNotReceived };
        Kind kind;
        std::uint8_t byte;
        Cycles when;
        std::size_t index;
    };
    const std::vector<Loss>& losses() const { return losses_; }
    std::size_t tx_writes() const { return tx_writes_; }  // TXDATA writes, lost ones included
    std::size_t rx_arrivals() const { return rx_arrivals_; }  // bytes in from the terminal, heard or not

    void reset() override;
    void advance(Cycles now) override;
    std::optional<Cycles> next_event() const override;
    Outlook outlook(std::uint32_t offset) const override;
    std::span<const RegisterInfo> registers() const override;

  protected:
    std::uint32_t on_read(const RegisterInfo& reg, Cycles now) override;
    void on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) override;
    bool clocked() const override { return cmu_.usart0_clock(); }
    std::string clock_hint() const override { return " (CMU HFPERCLKEN0 bit 4 is clear)"; }

  private:
    struct Incoming {
        std::uint8_t byte;
        Cycles arrives;
    };

    std::uint32_t clkdiv() const;
    std::uint32_t routepen() const;
    void command(std::uint32_t value, Cycles now);
    void transmit(std::uint8_t byte, Cycles now);
    std::uint8_t receive(Cycles now);
    void start_frame(Cycles when);
    void finish_frame();
    void arrive();
    void check_baud(Cycles now);
    // Why a finished frame does not reach the terminal, or why the receiver
    // cannot hear one; nullopt when nothing stands in the way.
    std::optional<std::string> tx_obstacle() const;
    std::optional<std::string> rx_obstacle() const;

    const Cmu& cmu_;
    const Gpio& gpio_;
    TxSink sink_;

    bool tx_enabled_ = false, rx_enabled_ = false;
    std::deque<std::uint8_t> tx_buffer_;
    std::optional<std::uint8_t> tx_shift_;
    Cycles tx_done_at_ = 0;
    std::deque<std::uint8_t> rx_held_;  // the buffer, then the shift register
    bool txc_ = false, txof_ = false, rxof_ = false, rxuf_ = false;
    Cycles now_ = 0;

    // Reported once until the situation changes, not once per byte.
    bool warned_tx_disabled_ = false;
    std::optional<std::string> last_tx_obstacle_, last_rx_obstacle_;
    std::optional<std::pair<std::uint32_t, double>> warned_baud_;  // (CLKDIV, terminal baud)

    // The terminal is outside the chip: a reset does not touch these.
    std::deque<Incoming> incoming_;
    Cycles line_free_at_ = 0;
    double terminal_baud_ = kDefaultTerminalBaud;
    bool burst_ = false;

    std::size_t tx_overflows_ = 0, rx_overflows_ = 0, rx_underflows_ = 0, tx_not_sent_ = 0, rx_not_received_ = 0;
    std::vector<Loss> losses_;
    std::size_t tx_writes_ = 0, rx_arrivals_ = 0;
};

}  // namespace sim
