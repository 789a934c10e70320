#include "sim/chip/vcd.hpp"

#include <array>

namespace sim {

namespace {
struct SignalInfo {
    const char* id;
    const char* name;
    unsigned width;  // in bits
    bool in_usart0;
};
// The frame counts go out as two 1-bit wires each, high bit first: sigrok's
// VCD reader skips wider wires and then stops at their first value.
constexpr std::array<SignalInfo, 8> kSignalInfo{{
    {"!", "PA0", 1, false},
    {"\"", "PA1", 1, false},
    {"#", "TXBL", 1, true},
    {"$", "RXDATAV", 1, true},
    {"%", "tx_frames_1", 1, true},
    {"&", "tx_frames_0", 1, true},
    {"'", "rx_frames_1", 1, true},
    {"(", "rx_frames_0", 1, true},
}};
}  // namespace

std::uint64_t cycles_to_ns(Cycles cycles) { return (cycles * 1000 + 9) / 19; }

VcdWriter::VcdWriter(std::ostream& out, Usart& usart) : out_(out), rx_(usart.rx_line()), last_(kSignals, 0) {
    const Usart::Levels l = usart.levels();
    last_ = {1, 1, l.txbl ? 1u : 0u, l.rxdatav ? 1u : 0u, l.tx_held >> 1, l.tx_held & 1, l.rx_held >> 1, l.rx_held & 1};

    out_ << "$version efr32sim $end\n"
         << "$comment USART0 of the simulated EFR32MG12P. One unit is 1 ns; the board's clock is 19 MHz, so a "
            "cycle is 52.63 ns and each change sits at its cycle times 1000/19, rounded. $end\n"
         << "$timescale 1 ns $end\n"
         << "$scope module efr32mg12p $end\n";
    for (const SignalInfo& s : kSignalInfo)
        if (!s.in_usart0) out_ << "$var wire " << s.width << " " << s.id << " " << s.name << " $end\n";
    out_ << "$scope module usart0 $end\n";
    for (const SignalInfo& s : kSignalInfo)
        if (s.in_usart0) out_ << "$var wire " << s.width << " " << s.id << " " << s.name << " $end\n";
    out_ << "$upscope $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (unsigned i = 0; i < kSignals; ++i) out_ << value_text(static_cast<Signal>(i), last_[i]) << "\n";
    out_ << "$end\n";
    stamped_ = true;  // at #0

    usart.tx_line().set_observer([this](Cycles when, bool level, bool cut) {
        if (cut) take_back(kPa0, when);
        change(when, kPa0, level ? 1 : 0);
    });
    usart.rx_line().set_observer([this](Cycles when, bool level, bool cut) {
        if (cut) take_back(kPa1, when);
        change(when, kPa1, level ? 1 : 0);
    });
    usart.on_levels([this](Cycles when, const Usart::Levels& l) {
        change(when, kTxbl, l.txbl ? 1 : 0);
        change(when, kRxdatav, l.rxdatav ? 1 : 0);
        change(when, kTxFrames1, l.tx_held >> 1);
        change(when, kTxFrames0, l.tx_held & 1);
        change(when, kRxFrames1, l.rx_held >> 1);
        change(when, kRxFrames0, l.rx_held & 1);
    });
}

std::string VcdWriter::value_text(Signal s, unsigned value) const {
    return std::to_string(value & 1u) + kSignalInfo[s].id;
}

void VcdWriter::change(Cycles when, Signal s, unsigned value) {
    if (!paused_) pending_.emplace(when, std::pair{s, value});
}

void VcdWriter::take_back(Signal s, Cycles from) {
    if (paused_) return;
    for (auto it = pending_.lower_bound(from); it != pending_.end();)
        it = it->second.first == s ? pending_.erase(it) : std::next(it);
}

void VcdWriter::write_until(Cycles before) {
    auto it = pending_.begin();
    for (; it != pending_.end() && it->first < before; ++it) {
        const auto [s, value] = it->second;
        if (last_[s] == value) continue;
        last_[s] = value;
        const std::uint64_t ns = cycles_to_ns(it->first);
        if (!stamped_ || ns != last_ns_) out_ << "#" << ns << "\n";
        stamped_ = true;
        last_ns_ = ns;
        out_ << value_text(s, value) << "\n";
    }
    pending_.erase(pending_.begin(), it);
}

void VcdWriter::flush(Cycles before) {
    if (paused_) return;
    rx_.reach(before);
    write_until(before);
    out_.flush();
}

void VcdWriter::finish(Cycles end) {
    rx_.reach(end);
    write_until(~Cycles{0});
    // A last time stamp, so a viewer shows the final levels up to the end.
    const std::uint64_t ns = cycles_to_ns(end);
    if (!stamped_ || ns > last_ns_) out_ << "#" << ns << "\n";
    out_.flush();
}

}  // namespace sim
