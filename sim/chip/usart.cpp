#include "sim/chip/usart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "sim/chip/usart_irq.hpp"

namespace sim {

namespace {
using U = Usart;
// Each register's fields (usart.hpp), in bit order.
constexpr std::array kCtrlFields{U::kCtrlSync,   U::kCtrlLoopbk,  U::kCtrlCcen,     U::kCtrlMpm,       U::kCtrlMpab,
                                 U::kCtrlOvs,    U::kCtrlClkpol,  U::kCtrlClkpha,   U::kCtrlMsbf,      U::kCtrlCsma,
                                 U::kCtrlTxbil,  U::kCtrlRxinv,   U::kCtrlTxinv,    U::kCtrlCsinv,     U::kCtrlAutocs,
                                 U::kCtrlAutotri, U::kCtrlScmode, U::kCtrlScretrans, U::kCtrlSkipperrf, U::kCtrlBit8dv};
constexpr std::array kFrameFields{U::kFrameDatabits, U::kFrameParity, U::kFrameStopbits};
constexpr std::array kCmdFields{U::kCmdRxen, U::kCmdRxdis, U::kCmdTxen, U::kCmdTxdis};
constexpr std::array kStatusFields{U::kStatusRxens,   U::kStatusTxens,  U::kStatusTxc,    U::kStatusTxbl,
                                   U::kStatusRxdatav, U::kStatusRxfull, U::kStatusTxidle, U::kStatusTxbufcnt};
constexpr std::array kClkdivFields{U::kClkdivDiv, U::kClkdivAutobauden};
constexpr std::array kRxdataFields{U::kRxdataRxdata};
constexpr std::array kIfFields{U::kIfTxc,  U::kIfTxbl, U::kIfRxdatav, U::kIfRxfull, U::kIfRxof,   U::kIfRxuf,
                               U::kIfTxof, U::kIfTxuf, U::kIfPerr,    U::kIfFerr,   U::kIfMpaf,   U::kIfSsm,
                               U::kIfCcf,  U::kIfTxidle, U::kIfTcmp0, U::kIfTcmp1,  U::kIfTcmp2};
// IF's flags with another access: IFS and IFC leave out the two that follow
// the buffer levels; IEN has them all.
template <FieldMode A, bool Levels>
constexpr auto if_fields() {
    std::array<Field, kIfFields.size() - (Levels ? 0 : 2)> out{};
    std::size_t n = 0;
    for (Field f : kIfFields) {
        if (!Levels && (f.shift == U::kIfTxbl.shift || f.shift == U::kIfRxdatav.shift)) continue;
        f.access = A;
        out[n++] = f;
    }
    return out;
}
constexpr auto kIfsFields = if_fields<FieldMode::WriteOneToSet, false>();
constexpr auto kIfcFields = if_fields<FieldMode::WriteOneToClear, false>();
constexpr auto kIenFields = if_fields<FieldMode::ReadWrite, true>();
constexpr std::array kRoutepenFields{U::kRoutepenRxpen, U::kRoutepenTxpen};

// The USART's register block as the reference manual lists it.  The ones
// marked false are only stored: they control modes this model leaves out.
constexpr std::array kRegisters{
    RegisterInfo{"CTRL", Usart::kCtrl, kWord, 0, true, kCtrlFields},
    RegisterInfo{"FRAME", Usart::kFrame, kWord, 0x00001005, true, kFrameFields},  // 8 data bits, no parity, 1 stop bit
    RegisterInfo{"TRIGCTRL", 0x008, kWord, 0, false},
    RegisterInfo{"CMD", Usart::kCmd, kWord, 0, true, kCmdFields},
    RegisterInfo{"STATUS", Usart::kStatus, kByte | kWord, 0x00002040, true, kStatusFields},  // TXIDLE and TXBL
    RegisterInfo{"CLKDIV", Usart::kClkdiv, kWord, 0, true, kClkdivFields},
    RegisterInfo{"RXDATAX", 0x018, kWord, 0, false},
    RegisterInfo{"RXDATA", Usart::kRxdata, kByte | kWord, 0, true, kRxdataFields},
    RegisterInfo{"RXDOUBLEX", 0x020, kWord, 0, false},
    RegisterInfo{"RXDOUBLE", 0x024, kWord, 0, false},
    RegisterInfo{"RXDATAXP", 0x028, kWord, 0, false},
    RegisterInfo{"RXDOUBLEXP", 0x02C, kWord, 0, false},
    RegisterInfo{"TXDATAX", 0x030, kWord, 0, false},
    RegisterInfo{"TXDATA", Usart::kTxdata, kByte | kWord, 0},
    RegisterInfo{"TXDOUBLEX", 0x038, kWord, 0, false},
    RegisterInfo{"TXDOUBLE", 0x03C, kWord, 0, false},
    RegisterInfo{"IF", Usart::kIf, kByte | kWord, Usart::kIfTxbl, true, kIfFields},
    RegisterInfo{"IFS", Usart::kIfs, kWord, 0, true, kIfsFields},
    RegisterInfo{"IFC", Usart::kIfc, kWord, 0, true, kIfcFields},
    RegisterInfo{"IEN", Usart::kIen, kWord, 0, true, kIenFields},
    RegisterInfo{"IRCTRL", 0x050, kWord, 0, false},
    RegisterInfo{"INPUT", 0x058, kWord, 0, false},
    RegisterInfo{"I2SCTRL", 0x05C, kWord, 0, false},
    RegisterInfo{"TIMING", 0x060, kWord, 0, false},
    RegisterInfo{"CTRLX", 0x064, kWord, 0, false},
    RegisterInfo{"TIMECMP0", 0x068, kWord, 0, false},
    RegisterInfo{"TIMECMP1", 0x06C, kWord, 0, false},
    RegisterInfo{"TIMECMP2", 0x070, kWord, 0, false},
    RegisterInfo{"ROUTEPEN", Usart::kRoutepen, kWord, 0, true, kRoutepenFields},
    RegisterInfo{"ROUTELOC0", Usart::kRouteloc0, kWord, 0},
    RegisterInfo{"ROUTELOC1", 0x07C, kWord, 0, false},
};

constexpr std::size_t kRxFrames = Usart::kBufferFrames + 1;  // the buffer and the shift register

// The CTRL bits the model acts on (OVS and TXBIL).
constexpr std::uint32_t kCtrlModelled = modelled_mask(kCtrlFields);
static_assert(kCtrlModelled == (Usart::kCtrlOvs | Usart::kCtrlTxbil));

// Sample positions within a bit, in oversampling clock ticks from the bit's
// start, for OVS = 0..3: three samples for majority vote, one at 4x.
constexpr std::array<std::array<unsigned, 3>, 4> kSamplePositions{{{8, 9, 10}, {4, 5, 6}, {3, 4, 5}, {3, 0, 0}}};
constexpr std::array<unsigned, 4> kOversampling{16, 8, 6, 4};

// "115 502": figures people compare by eye.
std::string grouped(double value) {
    const long long n = std::llround(value);
    std::string digits = std::to_string(n < 0 ? -n : n);
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), " ");
    return n < 0 ? "-" + digits : digits;
}

std::string byte_text(std::uint8_t b) { return "byte " + hex(b, 2); }

// "LOOPBK (bit 1), bit 23": CTRL's bits by their fields' names.
std::string bit_names(std::uint32_t bits) {
    std::string s;
    for (unsigned i = 0; i < 32; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        if (!s.empty()) s += ", ";
        const Field* f = field_at(kCtrlFields, i);
        s += f == nullptr ? "bit " + std::to_string(i) : f->name + std::string(" (bit ") + std::to_string(i) + ")";
    }
    return s;
}
}  // namespace

Usart::Usart(Diagnostics& diagnostics, const Cmu& cmu, const Gpio& gpio, Line& tx, Line& rx, Terminal& far_end)
    : ChipPeripheral("USART0", kBase, diagnostics), cmu_(cmu), gpio_(gpio), tx_(tx), rx_(rx), far_(far_end) {
    reset();
}

std::span<const RegisterInfo> Usart::registers() const { return kRegisters; }

std::span<const RegisterInfo> usart_registers() { return kRegisters; }

Usart::Saved Usart::save() const {
    return {save_registers(), rx_sampler_.save(), st_};
}

void Usart::restore(const Saved& s) {
    st_ = s.state;
    rx_sampler_.restore(s.rx_sampler);
    restore_registers(s.registers);  // last: restored() looks at the rest
}

// The next event is worked out afresh (Due's copy is stale), and the request
// lines follow the restored flags; the NVIC's own checkpoint holds the same
// levels.
void Usart::restored() { update_lines(); }

void Usart::reset() {
    st_.due.dirty = true;
    // A frame going out stops where it is; the pin idles high.
    if (st_.tx_shift && st_.tx_shift_on_pin && st_.tx_done_at > st_.now) tx_.cut(st_.now);
    Peripheral::reset();
    st_.framing = Framing{};
    st_.div = 0;
    st_.ovs_field = 0;
    st_.txbil = false;
    st_.tx_enabled = st_.rx_enabled = false;
    st_.tx_buffer.clear();
    st_.tx_shift.reset();
    st_.tx_shift_on_pin = false;
    st_.tx_done_at = 0;
    st_.tx_halves = 0;
    st_.rx_held.clear();
    st_.sticky = 0;
    st_.status_txc = false;
    st_.warned_tx_disabled = st_.warned_ferr = false;
    st_.last_tx_obstacle.reset();
    st_.last_rx_obstacle.reset();
    st_.warned_baud.reset();
    st_.warned_framing.reset();
    note_levels(st_.now);
}

std::uint32_t Usart::clkdiv() const { return st_.div; }
std::uint32_t Usart::routepen() const { return stored(*find(kRoutepen)); }

// ---- rates -------------------------------------------------------------------

unsigned Usart::oversampling() const { return kOversampling[st_.ovs_field]; }

double Usart::baud() const { return cmu_.hfper_hz() / (oversampling() * (1.0 + clkdiv() / 256.0)); }

// Half bit h ends OVS * (256 + DIV) * h / 512 cycles into the stream; the
// fractional divider's clock ticks on whole cycles, so the fraction is
// dropped.
Cycles Usart::tx_boundary(std::uint64_t halves) const {
    return halves * oversampling() * (Cycles{256} + clkdiv()) / 512;
}

Cycles Usart::frame_cycles() const { return tx_boundary(st_.framing.halves()); }

Samples Usart::rx_sample_points(unsigned index) const {
    const unsigned ovs = kOversampling[st_.ovs_field];
    const std::array<unsigned, 3>& positions = kSamplePositions[st_.ovs_field];
    Samples s;
    s.count = ovs == 4 ? 1 : 3;
    for (unsigned i = 0; i < s.count; ++i) {
        // Oversampling ticks from the start edge, each (256 + DIV) / 256 cycles.
        const Cycles tick = static_cast<Cycles>(index) * ovs + positions[i];
        s.at[i] = tick * (256 + static_cast<Cycles>(st_.div)) / 256;
    }
    return s;
}

std::uint64_t Usart::rx_timing() const { return std::uint64_t{st_.div} << 2 | st_.ovs_field; }

bool Usart::baud_mismatch() const {
    return std::abs(baud() / far_.baud() - 1.0) * 100.0 > kMismatchPercent;
}

std::string Usart::baud_report() const {
    char mhz[32], off[32];
    std::snprintf(mhz, sizeof mhz, "%g", cmu_.hfper_hz() / 1e6);
    std::snprintf(off, sizeof off, "%+.2f", (baud() / far_.baud() - 1.0) * 100.0);
    const std::string ovs = oversampling() == 16 ? "" : ", " + std::to_string(oversampling()) + "x oversampling";
    return "USART0 runs at " + grouped(baud()) + " bit/s (CLKDIV " + std::to_string(clkdiv()) + ovs + " at " + mhz +
           " MHz), the terminal at " + grouped(far_.baud()) + ": off by " + off + " %";
}

void Usart::check_baud(Cycles now) {
    if (st_.framing != far_.framing()) {
        if (st_.warned_framing != st_.framing) {
            warn(now, "USART0 sends and expects " + st_.framing.describe() + " frames, the terminal " +
                          far_.framing().describe() + ": bytes will be garbled");
        }
        st_.warned_framing = st_.framing;
    } else {
        st_.warned_framing.reset();
    }
    if (!baud_mismatch()) {
        st_.warned_baud.reset();
        return;
    }
    const std::tuple key{clkdiv(), oversampling(), far_.baud()};
    if (st_.warned_baud == key) return;
    st_.warned_baud = key;
    warn(now, baud_report());
}

// ---- registers ---------------------------------------------------------------

std::uint32_t Usart::peek_if() const {
    std::uint32_t v = st_.sticky;
    const bool txbl = st_.txbil ? st_.tx_buffer.size() <= 1 : st_.tx_buffer.empty();
    if (txbl) v |= kIfTxbl;
    if (!st_.rx_held.empty()) v |= kIfRxdatav;
    return v;
}

std::uint32_t Usart::peek_status() const {
    const std::uint32_t flags = peek_if();
    std::uint32_t v = 0;
    if (st_.rx_enabled) v |= kStatusRxens;
    if (st_.tx_enabled) v |= kStatusTxens;
    if (st_.status_txc) v |= kStatusTxc;
    if (flags & kIfTxbl) v |= kStatusTxbl;
    if (flags & kIfRxdatav) v |= kStatusRxdatav;
    if (st_.rx_held.size() >= kBufferFrames) v |= kStatusRxfull;
    if (!st_.tx_shift && st_.tx_buffer.empty()) v |= kStatusTxidle;
    v |= kStatusTxbufcnt.place(static_cast<std::uint32_t>(st_.tx_buffer.size()));
    return v;
}

bool Usart::interrupt_pending() const { return (peek_if() & stored(*find(kIen))) != 0; }

std::uint32_t Usart::on_read(const RegisterInfo& reg, Cycles now) {
    switch (reg.offset) {
        case kCmd:
        case kTxdata:
        case kIfs:
        case kIfc:
            return 0;  // write-only
        case kRxdata: {
            st_.due.dirty = true;
            const std::uint8_t b = receive(now);
            note_levels(now);
            return b;
        }
        case kIf:
            return peek_if();
        case kStatus:
            return peek_status();
        default:
            return Peripheral::on_read(reg, now);
    }
}

// RXDATA, IF and STATUS never get here: the framework turns away a write to a
// register whose fields are all read-only, and says so.
void Usart::on_write(const RegisterInfo& reg, std::uint32_t value, Cycles now) {
    st_.due.dirty = true;
    switch (reg.offset) {
        case kCmd: command(value, now); break;
        case kTxdata: transmit(static_cast<std::uint8_t>(value), now); break;
        case kCtrl: set_ctrl(value, now); break;
        case kFrame: set_frame(value, now); break;
        case kClkdiv: set_clkdiv(value, now); break;
        case kRouteloc0: set_routeloc0(value, now); break;
        case kIfs: set_flags(value, now); break;
        case kIfc: clear_flags(value); break;
        default: Peripheral::on_write(reg, value, now);
    }
    note_levels(now);
}

void Usart::set_ctrl(std::uint32_t value, Cycles now) {
    Peripheral::on_write(*find(kCtrl), value, now);
    st_.ovs_field = kCtrlOvs.get(value);
    st_.txbil = kCtrlTxbil.in(value);
    if (const std::uint32_t other = value & ~kCtrlModelled) {
        warn(now, "CTRL " + bit_names(other) + " not modelled: asynchronous mode goes on as if clear");
    }
    if (st_.tx_enabled || st_.rx_enabled) check_baud(now);
}

void Usart::set_frame(std::uint32_t value, Cycles now) {
    Peripheral::on_write(*find(kFrame), value, now);
    Framing f;
    const unsigned databits = kFrameDatabits.get(value);
    if (databits >= 1 && databits <= 5) {
        f.data_bits = databits + 3;
    } else {
        warn(now, "FRAME DATABITS " + std::to_string(databits) +
                      (databits >= 6 && databits <= 13 ? " (" + std::to_string(databits + 3) + " data bits)" : "") +
                      " is not modelled (4 to 8 data bits are): frames stay at 8 data bits");
    }
    switch (kFrameParity.get(value)) {
        case 0: f.parity = Parity::None; break;
        case 2: f.parity = Parity::Even; break;
        case 3: f.parity = Parity::Odd; break;
        default: warn(now, "FRAME PARITY 1 is reserved: frames go without parity");
    }
    const unsigned stop = kFrameStopbits.get(value);
    f.stop_halves = stop + 1;                 // half, one, one and a half, two
    f.stop_bits_checked = stop == 0 ? 0 : 1;  // a half stop bit is not verified, else only the first
    constexpr std::uint32_t kFields = fields_mask(kFrameFields);
    if ((value & ~kFields) != 0) warn(now, "FRAME bits " + hex(value & ~kFields) + " are not modelled: ignored");
    st_.framing = f;
    if (st_.tx_enabled || st_.rx_enabled) check_baud(now);
}

void Usart::set_clkdiv(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kFields = fields_mask(kClkdivFields);
    if (kClkdivAutobauden.in(value)) {
        warn(now, "CLKDIV bit 31 (AUTOBAUDEN) is not modelled: the divider stays as written");
    }
    if ((value & ~kFields) != 0) {
        warn(now, "CLKDIV bits " + hex(value & ~kFields) +
                      " are outside DIV (bits 22..3): the chip ignores them, and so does the model");
    }
    Peripheral::on_write(*find(kClkdiv), value & kFields, now);
    st_.div = value & kClkdivDiv;
    if (st_.tx_enabled || st_.rx_enabled) check_baud(now);
}

void Usart::set_routeloc0(std::uint32_t value, Cycles now) {
    Peripheral::on_write(*find(kRouteloc0), value, now);
    if (value != 0) {
        warn(now, "ROUTELOC0 " + hex(value) +
                      " is not modelled: only location 0 is (TX on PA0, RX on PA1), and the pins stay there");
    }
}

void Usart::set_flags(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kSettable = fields_mask(kIfsFields);
    if ((value & ~kSettable) != 0) {
        warn(now, "IFS bits " + hex(value & ~kSettable) +
                      " cannot be set: TXBL and RXDATAV follow the buffer levels, the rest do not exist");
    }
    st_.sticky = apply_write(kIfsFields, st_.sticky, value);
}

void Usart::clear_flags(std::uint32_t value) { st_.sticky = apply_write(kIfcFields, st_.sticky, value); }

void Usart::command(std::uint32_t value, Cycles now) {
    constexpr std::uint32_t kKnown = fields_mask(kCmdFields);
    if ((value & ~kKnown) != 0) warn(now, "CMD bits " + hex(value & ~kKnown) + " are not modelled: ignored");

    bool enabled = false;
    if ((value & kCmdRxen) && (value & kCmdRxdis)) {
        warn(now, "CMD sets RXEN and RXDIS at once (bits 0 and 1): the disable wins");
        st_.rx_enabled = false;
    } else if (value & kCmdRxdis) {
        st_.rx_enabled = false;
    } else if ((value & kCmdRxen) && !st_.rx_enabled) {
        st_.rx_enabled = enabled = true;
        // The receiver hears start bits from now on, not one under way.
        rx_sampler_.listen_from(now);
    }

    if ((value & kCmdTxen) && (value & kCmdTxdis)) {
        warn(now, "CMD sets TXEN and TXDIS at once (bits 2 and 3): the disable wins");
        st_.tx_enabled = false;
    } else if (value & kCmdTxdis) {
        // A frame already in the shift register still goes out; nothing
        // further is taken from the buffer.
        st_.tx_enabled = false;
    } else if (value & kCmdTxen) {
        st_.tx_enabled = enabled = true;
        st_.warned_tx_disabled = false;
        if (!st_.tx_shift && !st_.tx_buffer.empty()) start_frame(now);
    }

    if (enabled) check_baud(now);
}

// A firmware that stops reading while a long input goes on loses a byte a
// frame: the first few losses are told one by one, the rest only counted
// (the model's counters and the sticky flag keep them), so that such a run
// neither floods the terminal nor keeps a line of text per byte.
void Usart::warn_loss(std::size_t count, Cycles when, const char* flag, const std::string& message) {
    if (count <= kListedLosses) {
        warn(when, message);
    } else if (count == kListedLosses + 1) {
        warn(when, std::string("more bytes lost the same way (") + flag + "): counted, no longer told one by one");
    }
}

void Usart::transmit(std::uint8_t byte, Cycles now) {
    const std::size_t index = st_.tx_writes++;
    if (!st_.tx_buffer.empty()) {
        if (st_.tx_buffer.size() >= kBufferFrames) {
            st_.sticky |= kIfTxof;
            ++st_.tx_overflows;
            st_.losses.push_back({Loss::Kind::TxOverflow, byte, now, index});
            warn_loss(st_.tx_overflows, now, "TXOF",
                      "TXDATA written while TXBL was clear and the buffer full: " + byte_text(byte) + " lost (TXOF)");
            return;
        }
        warn(now, "TXDATA written while TXBL was clear: " + byte_text(byte) + " fits, but wait for TXBL first");
    }
    st_.sticky &= ~kIfTxc;
    st_.status_txc = false;
    st_.tx_buffer.push_back(byte);
    if (!st_.tx_enabled) {
        if (!st_.warned_tx_disabled) {
            warn(now, "TXDATA written while the transmitter is disabled (CMD bit 2 TXEN not given): " +
                          byte_text(byte) + " waits in the buffer");
        }
        st_.warned_tx_disabled = true;
        return;
    }
    if (!st_.tx_shift) start_frame(now);
}

std::uint8_t Usart::receive(Cycles now) {
    if (st_.rx_held.empty()) {
        st_.sticky |= kIfRxuf;
        ++st_.rx_underflows;
        warn(now, "RXDATA read while the receive buffer was empty (RXDATAV clear): RXUF set; the chip's value "
                  "is undefined, the model gives 0");
        return 0;
    }
    const std::uint8_t b = st_.rx_held.front().byte;
    st_.rx_held.pop_front();
    return b;
}

// ---- the transmitter ----------------------------------------------------------

std::optional<std::string> Usart::tx_obstacle() const {
    if (!kRoutepenTxpen.in(routepen())) return "TX is not routed to a pin (ROUTEPEN bit 1 clear)";
    if (!gpio_.is_push_pull(kTxPin)) return "PA0 is " + gpio_.describe(kTxPin) + ", not a push-pull output";
    return std::nullopt;
}

void Usart::start_frame(Cycles when) {
    st_.tx_shift = st_.tx_buffer.front();
    st_.tx_buffer.pop_front();
    // Back to back on the same clock, the frame continues the stream's bit
    // times; otherwise a new stream starts here.
    const std::pair clock{clkdiv(), oversampling()};
    if (when != st_.tx_done_at || clock != st_.tx_clock || st_.tx_halves == 0) {
        st_.tx_origin = when;
        st_.tx_halves = 0;
        st_.tx_clock = clock;
    }
    st_.tx_shift_on_pin = !tx_obstacle();
    const auto boundary = [this](std::uint64_t h) { return tx_boundary(h); };
    if (st_.tx_shift_on_pin) {
        st_.tx_done_at = put_frame(tx_, st_.framing, *st_.tx_shift, st_.tx_origin, st_.tx_halves, boundary);
    } else {
        st_.tx_done_at = st_.tx_origin + boundary(st_.tx_halves + st_.framing.halves());
    }
    st_.tx_halves += st_.framing.halves();
}

void Usart::finish_frame() {
    const Cycles when = st_.tx_done_at;
    const std::uint8_t byte = *st_.tx_shift;
    st_.tx_shift.reset();

    if (!st_.tx_shift_on_pin) {
        ++st_.tx_not_sent;
        const auto why = tx_obstacle().value_or("TX was not on its pin when the frame started");
        if (why != st_.last_tx_obstacle) warn(when, byte_text(byte) + " not sent: " + why);
        st_.last_tx_obstacle = why;
    } else {
        st_.last_tx_obstacle.reset();
        if (sink_) sink_(byte, when);
    }

    if (st_.tx_enabled && !st_.tx_buffer.empty()) {
        start_frame(when);  // back to back: the next start bit follows this stop bit
    } else if (st_.tx_buffer.empty()) {
        st_.sticky |= kIfTxc;
        st_.status_txc = true;
    }
    note_levels(when);
}

// ---- the receiver -------------------------------------------------------------

bool Usart::rx_can_hear() const {
    return clocked() && st_.rx_enabled && kRoutepenRxpen.in(routepen()) && gpio_.is_input(kRxPin);
}

std::optional<std::string> Usart::rx_obstacle() const {
    if (!clocked()) return "the USART0 clock is off (CMU HFPERCLKEN0 bit 4)";
    if (!st_.rx_enabled) return "the receiver is not enabled (CMD bit 0 RXEN)";
    if (!kRoutepenRxpen.in(routepen())) return "RX is not routed to a pin (ROUTEPEN bit 0 clear)";
    if (!gpio_.is_input(kRxPin)) return "PA1 is " + gpio_.describe(kRxPin) + ", not an input";
    return std::nullopt;
}

void Usart::sample_frame() {
    const auto points = [this](unsigned i) { return rx_sample_points(i); };
    const Received r = rx_sampler_.take(st_.framing, points, rx_timing());
    if (r.aborted) return;  // the start bit was high by its middle: noise, not a frame
    const auto from = far_.frame_at(r.edge);
    accept({static_cast<std::uint8_t>(r.data), from ? from->index : far_.sent_count(), r.framing_error,
            r.parity_error},
           r.done);
}

void Usart::accept(const Frame& frame, Cycles when) {
    if (frame.framing_error) {
        st_.sticky |= kIfFerr;
        ++st_.rx_framing_errors;
        // The first one says it; the rest only count.
        if (!st_.warned_ferr) {
            warn(when, byte_text(frame.byte) + " from the terminal has a framing error (a stop bit sampled low): "
                                               "FERR set; is the terminal at USART0's rate and format?");
        }
        st_.warned_ferr = true;
    }
    if (frame.parity_error) st_.sticky |= kIfPerr;
    if (st_.rx_held.size() >= kRxFrames) {
        // The shift register still holds a frame the buffer had no room for;
        // the one coming in overwrites it.
        const Frame lost = st_.rx_held.back();
        st_.rx_held.back() = frame;
        st_.sticky |= kIfRxof;
        ++st_.rx_overflows;
        st_.losses.push_back({Loss::Kind::RxOverflow, lost.byte, when, lost.index});
        warn_loss(st_.rx_overflows, when, "RXOF",
                  byte_text(lost.byte) + " from the terminal lost: the receive buffer was full and " +
                      byte_text(frame.byte) + " overwrote it in the shift register (RXOF)");
    } else {
        if (st_.rx_held.size() + 1 == kBufferFrames) st_.sticky |= kIfRxfull;
        st_.rx_held.push_back(frame);
    }
    note_levels(when);
}

void Usart::terminal_frame_over(const Terminal::Sent& sent) {
    const auto why = rx_obstacle();
    if (why) {
        // Deaf: the frame passes by, and the receiver does not pick up its
        // edges later either.
        ++st_.rx_not_received;
        st_.losses.push_back({Loss::Kind::RxNotReceived, sent.byte, sent.end, sent.index});
        if (why != st_.last_rx_obstacle) {
            warn(sent.end, byte_text(sent.byte) + " from the terminal not received: " + *why);
        }
        st_.last_rx_obstacle = why;
        rx_sampler_.listen_from(sent.end);
        return;
    }
    st_.last_rx_obstacle.reset();
    if (sent.burst) accept({sent.byte, sent.index, false, false}, sent.end);
}

// ---- time --------------------------------------------------------------------

Usart::Event Usart::next(Cycles& when) const {
    refresh_due();
    when = st_.due.when;
    return st_.due.event;
}

// Asked at every register access of any block; the answer only changes when
// this model does, when a write to the CMU or GPIO may let the receiver
// hear or not, or when the terminal is given something to send.
void Usart::refresh_due() const {
    const std::array seen_changes{cmu_.changes(), gpio_.changes(), far_.changes()};
    if (!st_.due.dirty && st_.due.others == seen_changes) return;
    const bool hear = rx_can_hear();
    Due d{false, seen_changes, Event::None, 0, std::nullopt};
    auto consider = [&](std::optional<Cycles> t, Event kind, bool seen) {
        if (!t) return;
        if (d.event == Event::None || *t < d.when) {
            d.when = *t;
            d.event = kind;
        }
        if (seen && (!d.seen || *t < *d.seen)) d.seen = t;
    };
    // At the same cycle a frame going out comes first, then the terminal,
    // then the receiver.  What the terminal reads, and the end of a frame it
    // sent, change nothing the firmware can see; a byte in burst mode does.
    if (st_.tx_shift) consider(st_.tx_done_at, Event::TxDone, true);
    const auto sent_end = far_.next_sent_end();
    const bool burst_next = sent_end && far_.sending().front().burst;
    consider(far_.next_event(), Event::Terminal, false);
    if (burst_next) consider(sent_end, Event::Terminal, true);
    if (hear) {
        const auto points = [this](unsigned i) { return rx_sample_points(i); };
        consider(rx_sampler_.next_done(st_.framing, points, rx_timing()), Event::RxDone, true);
    }
    st_.due = d;
}

void Usart::advance(Cycles now) {
    if (now < st_.now) return;
    for (;;) {
        Cycles when = 0;
        const Event e = next(when);
        if (e == Event::None || when > now) break;
        st_.now = when;
        st_.due.dirty = true;
        switch (e) {
            case Event::TxDone: finish_frame(); break;
            case Event::Terminal:
                far_.handle_next([this](const Terminal::Sent& s) { terminal_frame_over(s); });
                break;
            case Event::RxDone: sample_frame(); break;
            case Event::None: break;
        }
    }
    st_.now = now;
}

// The next event the firmware could notice; the others are handled on the
// way to it, at their own times.  With none left, the next of those, so that
// the terminal still gets the last byte and the line goes idle.
std::optional<Cycles> Usart::next_event() const {
    refresh_due();
    if (st_.due.seen) return st_.due.seen;
    if (st_.due.event == Event::None) return std::nullopt;
    return st_.due.when;
}

// ---- levels, for a waveform file --------------------------------------------

Usart::Levels Usart::levels() const {
    const std::uint32_t f = peek_if();
    return {(f & kIfTxbl) != 0, (f & kIfRxdatav) != 0, static_cast<unsigned>(tx_held()),
            static_cast<unsigned>(rx_held())};
}

void Usart::on_levels(LevelSink sink) {
    level_sink_ = std::move(sink);
    st_.last_levels.reset();
    note_levels(st_.now);
}

void Usart::note_levels(Cycles when) {
    update_lines();
    if (!level_sink_) return;
    const Levels l = levels();
    if (st_.last_levels == l) return;
    st_.last_levels = l;
    level_sink_(when, l);
}

void Usart::update_lines() {
    const UsartLines l = usart_lines(peek_if(), stored(*find(kIen)));
    rx_irq_.set(l.rx);
    tx_irq_.set(l.tx);
}

// ---- what a poll waits for ---------------------------------------------------

Outlook Usart::outlook(std::uint32_t offset) const {
    const RegisterInfo* reg = find(offset);
    if (reg == nullptr || (reg->offset != kIf && reg->offset != kRxdata && reg->offset != kStatus)) {
        return Peripheral::outlook(offset);
    }
    const bool flags = reg->offset != kRxdata;
    const std::string waiting = "waiting for USART0 " + std::string(reg->name) + ", but ";

    // With the clock off they read as 0 whatever the line does.
    if (!clocked()) return {Wake::Never, waiting + "the USART0 clock is off (CMU HFPERCLKEN0 bit 4)"};
    // RXDATA does not change when a frame goes out, only the flags do.
    if (flags && st_.tx_shift) {
        return {Wake::Time, "USART0 finishes sending a frame at cycle " + std::to_string(st_.tx_done_at)};
    }
    const auto rx_why = rx_obstacle();
    std::optional<Cycles> line = far_.next_sent_end();
    if (!rx_why) {
        const auto points = [this](unsigned i) { return rx_sample_points(i); };
        const auto t = rx_sampler_.next_done(st_.framing, points, rx_timing());
        if (t && (!line || *t < *line)) line = t;
    }
    if (line) return {Wake::Time, "a frame from the terminal is due at USART0 by cycle " + std::to_string(*line)};
    if (!rx_why) return {Wake::Input, "waiting for a byte from the terminal"};

    std::string reason = waiting;
    if (flags && !st_.tx_buffer.empty()) {
        // Only here with the shift register idle, so the transmitter is off.
        reason += "the transmit buffer holds " + std::to_string(st_.tx_buffer.size()) +
                  (st_.tx_buffer.size() == 1 ? " byte" : " bytes") +
                  " and the transmitter is not enabled (CMD bit 2 TXEN), so TXBL stays clear; and ";
    }
    return {Wake::Never, reason + *rx_why};
}

}  // namespace sim
