#include "usart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::array kRegisters{
    RegisterInfo{"CMD", Usart::kCmd, kWord, 0},
    RegisterInfo{"CLKDIV", Usart::kClkdiv, kWord, 0},
    RegisterInfo{"RXDATA", Usart::kRxdata, kByte | kWord, 0},
    RegisterInfo{"TXDATA", Usart::kTxdata, kByte | kWord, 0},
    RegisterInfo{"IF", Usart::kIf, kByte | kWord, Usart::kIfTxbl},
    RegisterInfo{"IEN", Usart::kIen, kWord, 0},
    RegisterInfo{"ROUTEPEN", Usart::kRoutepen, kWord, 0},
};

constexpr std::size_t kRxFrames = Usart::kBufferFrames + 1;  // the buffer and the shift register

// "115 502": figures people compare by eye.
std::string grouped(double value) {
    const long long n = std::llround(value);
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), " ");
    return n < 0 ? "-" + digits : digits;
}

std::string byte_text(std::uint8_t b) { return "byte " + hex(b, 2); }
}  // namespace

Usart::Usart(Diagnostics& diagnostics, const Cmu& cmu, const Gpio& gpio)
    : Peripheral("USART0", kBase, diagnostics), cmu_(cmu), gpio_(gpio) {
    reset();
}

std::span<const RegisterInfo> Usart::registers() const { return kRegisters; }

void Usart::reset() {
    Peripheral::reset();
    tx_enabled_ = rx_enabled_ = false;
    tx_buffer_.clear();
    tx_shift_.reset();
    tx_done_at_ = 0;
    rx_held_.clear();
    txc_ = txof_ = rxof_ = rxuf_ = false;
    warned_tx_disabled_ = false;
    last_tx_obstacle_.reset();
    last_rx_obstacle_.reset();
    warned_baud_.reset();
}

std::uint32_t Usart::clkdiv() const { return stored(*find(kClkdiv)); }
std::uint32_t Usart::routepen() const { return stored(*find(kRoutepen)); }

// ---- rates -------------------------------------------------------------------

double Usart::baud() const { return cmu_.hfper_hz() / (16.0 * (1.0 + clkdiv() / 256.0)); }

Cycles Usart::frame_cycles() const { return (5 * (Cycles{256} + clkdiv()) + 4) / 8; }

void Usart::set_terminal_baud(double baud) {
    if (!(baud > 0) || !std::isfinite(baud)) throw std::invalid_argument("terminal baud rate must be positive");
    terminal_baud_ = baud;
}

Cycles Usart::terminal_frame_cycles() const {
    return static_cast<Cycles>(std::llround(10.0 * kHfrcoHz / terminal_baud_));
}

bool Usart::baud_mismatch() const {
    return std::abs(baud() / terminal_baud_ - 1.0) * 100.0 > kMismatchPercent;
}

std::string Usart::baud_report() const {
    char mhz[32], off[32];
    std::snprintf(mhz, sizeof mhz, "%g", cmu_.hfper_hz() / 1e6);
    std::snprintf(off, sizeof off, "%+.2f", (baud() / terminal_baud_ - 1.0) * 100.0);
    return "USART0 runs at " + grouped(baud()) + " bit/s (CLKDIV " + std::to_string(clkdiv()) + " at " + mhz +
           " MHz), the terminal at " + grouped(terminal_baud_) + ": off by " + off + " %";
}

void Usart::check_baud(Cycles now) {
    if (!baud_mismatch()) {
        warned_baud_.reset();
        return;
    }
    const std::pair key{clkdiv(), terminal_baud_};
    if (warned_baud_ == key) return;
    warned_baud_ = key;
    warn(now, baud_report());
}

// ---- registers ---------------------------------------------------------------

std::uint32_t Usart::peek_if() const {
    std::uint32_t v = 0;
    if (txc_) v |= kIfTxc;
    if (tx_buffer_.empty()) v |= kIfTxbl;
    if (!rx_held_.empty()) v |= kIfRxdatav;
    if (rxof_) v |= kIfRxof;
    if (rxuf_) v |= kIfRxuf;
    if (txof_) v |= kIfTxof;
    return v;
}

std::uint32_t Usart::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCmd:
        case kTxdata:
            return 0;  // write-only
        case kRxdata:
            return receive(now);
        case kIf:
            return peek_if();
        default:
            return Peripheral::on_read(reg, now);
    }
}

void Usart::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    switch (reg.offset) {
        case kCmd:
            command(value, now);
            return;
        case kTxdata:
            transmit(static_cast<std::uint8_t>(value), now);
            return;
        case kRxdata:
        case kIf:
            warn(now, std::string(reg.name) + " is read-only: write of " + hex(value) + " ignored");
            return;
        case kClkdiv:
            Peripheral::on_write(reg, value, now);
            if (tx_enabled_ || rx_enabled_) check_baud(now);
            return;
        default:
            Peripheral::on_write(reg, value, now);
    }
}

void Usart::command(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kKnown = kCmdRxen | kCmdRxdis | kCmdTxen | kCmdTxdis;
    if ((value & ~kKnown) != 0) warn(now, "CMD bits " + hex(value & ~kKnown) + " are not modelled: ignored");

    bool enabled = false;
    if ((value & kCmdRxen) && (value & kCmdRxdis)) {
        warn(now, "CMD sets RXEN and RXDIS at once (bits 0 and 1): the disable wins");
        rx_enabled_ = false;
    } else if (value & kCmdRxdis) {
        rx_enabled_ = false;
    } else if (value & kCmdRxen) {
        rx_enabled_ = enabled = true;
    }

    if ((value & kCmdTxen) && (value & kCmdTxdis)) {
        warn(now, "CMD sets TXEN and TXDIS at once (bits 2 and 3): the disable wins");
        tx_enabled_ = false;
    } else if (value & kCmdTxdis) {
        // A frame already in the shift register still goes out; nothing
        // further is taken from the buffer.
        tx_enabled_ = false;
    } else if (value & kCmdTxen) {
        tx_enabled_ = enabled = true;
        warned_tx_disabled_ = false;
        if (!tx_shift_ && !tx_buffer_.empty()) start_frame(now);
    }

    if (enabled) check_baud(now);
}

void Usart::transmit(std::uint8_t byte, Cycles now) {
    const std::size_t index = tx_writes_++;
    if (!tx_buffer_.empty()) {
        if (tx_buffer_.size() >= kBufferFrames) {
            txof_ = true;
            ++tx_overflows_;
            losses_.push_back({Loss::Kind::TxOverflow, byte, now, index});
            warn(now, "TXDATA written while TXBL was clear and the buffer full: " + byte_text(byte) + " lost (TXOF)");
            return;
        }
        warn(now, "TXDATA written while TXBL was clear: " + byte_text(byte) + " fits, but wait for TXBL first");
    }
    txc_ = false;
    tx_buffer_.push_back(byte);
    if (!tx_enabled_) {
        if (!warned_tx_disabled_) {
            warn(now, "TXDATA written while the transmitter is disabled (CMD bit 2 TXEN not given): " +
                          byte_text(byte) + " waits in the buffer");
        }
        warned_tx_disabled_ = true;
        return;
    }
    if (!tx_shift_) start_frame(now);
}

std::uint8_t Usart::receive(Cycles now) {
    if (rx_held_.empty()) {
        rxuf_ = true;
        ++rx_underflows_;
        warn(now, "RXDATA read while the receive buffer was empty (RXDATAV clear): reads 0, RXUF set");
        return 0;
    }
    const std::uint8_t b = rx_held_.front();
    rx_held_.pop_front();
    return b;
}

// ---- the line ----------------------------------------------------------------

void Usart::start_frame(Cycles when) {
    tx_shift_ = tx_buffer_.front();
    tx_buffer_.pop_front();
    tx_done_at_ = when + frame_cycles();
}

std::optional<std::string> Usart::tx_obstacle() const {
    if ((routepen() & kRoutepenTx) == 0) return "TX is not routed to a pin (ROUTEPEN bit 1 clear)";
    if (!gpio_.is_push_pull(kTxPin)) return "PA0 is " + gpio_.describe(kTxPin) + ", not a push-pull output";
    return std::nullopt;
}

std::optional<std::string> Usart::rx_obstacle() const {
    if (!clocked()) return "the USART0 clock is off (CMU HFPERCLKEN0 bit 4)";
    if (!rx_enabled_) return "the receiver is not enabled (CMD bit 0 RXEN)";
    if ((routepen() & kRoutepenRx) == 0) return "RX is not routed to a pin (ROUTEPEN bit 0 clear)";
    if (!gpio_.is_input(kRxPin)) return "PA1 is " + gpio_.describe(kRxPin) + ", not an input";
    return std::nullopt;
}

void Usart::finish_frame() {
    const Cycles when = tx_done_at_;
    const std::uint8_t byte = *tx_shift_;
    tx_shift_.reset();

    if (const auto why = tx_obstacle()) {
        ++tx_not_sent_;
        if (why != last_tx_obstacle_) warn(when, byte_text(byte) + " not sent: " + *why);
        last_tx_obstacle_ = why;
    } else {
        last_tx_obstacle_.reset();
        if (sink_) sink_(byte, when);
    }

    if (tx_enabled_ && !tx_buffer_.empty()) {
        start_frame(when);  // back to back: the next start bit follows this stop bit
    } else if (tx_buffer_.empty()) {
        txc_ = true;
    }
}

void Usart::arrive() {
    const Incoming in = incoming_.front();
    incoming_.pop_front();
    const std::size_t index = rx_arrivals_++;

    if (const auto why = rx_obstacle()) {
        ++rx_not_received_;
        losses_.push_back({Loss::Kind::RxNotReceived, in.byte, in.arrives, index});
        if (why != last_rx_obstacle_) warn(in.arrives, byte_text(in.byte) + " from the terminal not received: " + *why);
        last_rx_obstacle_ = why;
        return;
    }
    last_rx_obstacle_.reset();
    if (rx_held_.size() >= kRxFrames) {
        rxof_ = true;
        ++rx_overflows_;
        losses_.push_back({Loss::Kind::RxOverflow, in.byte, in.arrives, index});
        warn(in.arrives, byte_text(in.byte) + " from the terminal lost: the receive buffer and shift register "
                                              "already hold 3 bytes (RXOF)");
        return;
    }
    rx_held_.push_back(in.byte);
}

void Usart::terminal_send(std::uint8_t byte, Cycles not_before) {
    const Cycles start = std::max({not_before, line_free_at_, now_});
    const Cycles arrives = burst_ ? start : start + terminal_frame_cycles();
    incoming_.push_back({byte, arrives});
    line_free_at_ = arrives;
}

// ---- time --------------------------------------------------------------------

void Usart::advance(Cycles now) {
    if (now < now_) return;
    // In time order; a TX completion goes before an arrival at the same cycle.
    for (;;) {
        const bool tx_due = tx_shift_ && tx_done_at_ <= now;
        const bool rx_due = !incoming_.empty() && incoming_.front().arrives <= now;
        if (tx_due && (!rx_due || tx_done_at_ <= incoming_.front().arrives)) {
            finish_frame();
        } else if (rx_due) {
            arrive();
        } else {
            break;
        }
    }
    now_ = now;
}

std::optional<Cycles> Usart::next_event() const {
    std::optional<Cycles> next;
    if (tx_shift_) next = tx_done_at_;
    if (!incoming_.empty() && (!next || incoming_.front().arrives < *next)) next = incoming_.front().arrives;
    return next;
}

Outlook Usart::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || (reg->offset != kIf && reg->offset != kRxdata)) return Peripheral::outlook(offset);
    const bool is_if = reg->offset == kIf;
    const std::string waiting = "waiting for USART0 " + std::string(reg->name) + ", but ";

    // With the clock off both read as 0 whatever the line does.
    if (!clocked()) return {Wake::Never, waiting + "the USART0 clock is off (CMU HFPERCLKEN0 bit 4)"};
    // RXDATA does not change when a frame goes out, only IF does.
    if (is_if && tx_shift_) {
        return {Wake::Time, "USART0 finishes sending a frame at cycle " + std::to_string(tx_done_at_)};
    }
    if (!incoming_.empty()) {
        return {Wake::Time,
                "a byte from the terminal reaches USART0 at cycle " + std::to_string(incoming_.front().arrives)};
    }
    const auto rx_why = rx_obstacle();
    if (!rx_why) return {Wake::Input, "waiting for a byte from the terminal"};

    std::string reason = waiting;
    if (is_if && !tx_buffer_.empty()) {
        // Only here with the shift register idle, so the transmitter is off.
        reason += "the transmit buffer holds " + std::to_string(tx_buffer_.size()) +
                  (tx_buffer_.size() == 1 ? " byte" : " bytes") +
                  " and the transmitter is not enabled (CMD bit 2 TXEN), so TXBL stays clear; and ";
    }
    return {Wake::Never, reason + *rx_why};
}

}  // namespace sim
