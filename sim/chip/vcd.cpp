#include "sim/chip/vcd.hpp"


namespace sim {

namespace {
// USART0's signals.  The frame counts go out as two 1-bit wires each, high
// bit first: sigrok's VCD reader skips wider wires and then stops at their
// first value.
constexpr const char* kUsartNames[] = {"TXBL", "RXDATAV", "tx_frames_1", "tx_frames_0", "rx_frames_1", "rx_frames_0"};

// VCD identifiers are printable ASCII from '!' on, one character each while they last.
std::string signal_id(unsigned i) {
    std::string id;
    do {
        id += static_cast<char>('!' + i % 94);
        i /= 94;
    } while (i != 0);
    return id;
}
}  // namespace

std::uint64_t cycles_to_ns(Cycles cycles) { return (cycles * 1000 + 9) / 19; }

VcdWriter::VcdWriter(std::ostream& out, PinMap& pins, Usart& usart) : out_(out) {
    const std::vector<Pin> pin_list = pins.pins();
    for (const Pin& p : pin_list) {
        signals_.push_back({signal_id(static_cast<unsigned>(signals_.size())), p.name(), false});
        last_.push_back(1);  // a line idles high
    }
    const Signal first = static_cast<Signal>(signals_.size());
    for (const char* name : kUsartNames) signals_.push_back({signal_id(static_cast<unsigned>(signals_.size())), name, true});
    const Usart::Levels l = usart.levels();
    for (unsigned v : {l.txbl ? 1u : 0u, l.rxdatav ? 1u : 0u, l.tx_held >> 1, l.tx_held & 1, l.rx_held >> 1, l.rx_held & 1})
        last_.push_back(v);

    out_ << "$version efr32sim $end\n"
         << "$comment USART0 of the simulated EFR32MG12P. One unit is 1 ns; the board's clock is 19 MHz, so a "
            "cycle is 52.63 ns and each change sits at its cycle times 1000/19, rounded. $end\n"
         << "$timescale 1 ns $end\n"
         << "$scope module efr32mg12p $end\n";
    for (const SignalInfo& s : signals_)
        if (!s.in_usart0) out_ << "$var wire 1 " << s.id << " " << s.name << " $end\n";
    out_ << "$scope module usart0 $end\n";
    for (const SignalInfo& s : signals_)
        if (s.in_usart0) out_ << "$var wire 1 " << s.id << " " << s.name << " $end\n";
    out_ << "$upscope $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (Signal i = 0; i < signals_.size(); ++i) out_ << value_text(i, last_[i]) << "\n";
    out_ << "$end\n";
    stamped_ = true;  // at #0

    for (Signal i = 0; i < pin_list.size(); ++i) {
        Line& line = pins.line(pin_list[i]);
        lines_.push_back(&line);
        line.set_observer([this, i](Cycles when, bool level, bool cut) {
            if (cut) take_back(i, when);
            change(when, i, level ? 1 : 0);
        });
    }
    usart_ = &usart;
    usart.on_levels([this, first](Cycles when, const Usart::Levels& l) {
        change(when, first + kTxbl, l.txbl ? 1 : 0);
        change(when, first + kRxdatav, l.rxdatav ? 1 : 0);
        change(when, first + kTxFrames1, l.tx_held >> 1);
        change(when, first + kTxFrames0, l.tx_held & 1);
        change(when, first + kRxFrames1, l.rx_held >> 1);
        change(when, first + kRxFrames0, l.rx_held & 1);
    });
}

VcdWriter::~VcdWriter() { detach(); }

// The lines and USART0 would otherwise call a writer that has ended, or is gone.
void VcdWriter::detach() {
    for (Line* l : lines_) l->set_observer(nullptr);
    if (usart_ != nullptr) usart_->on_levels(nullptr);
    usart_ = nullptr;
}

std::string VcdWriter::value_text(Signal s, unsigned value) const {
    return std::to_string(value & 1u) + signals_[s].id;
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
    for (const Line* l : lines_) l->reach(before);
    write_until(before);
    out_.flush();
}

void VcdWriter::finish(Cycles end) {
    for (const Line* l : lines_) l->reach(end);
    write_until(~Cycles{0});
    // A last time stamp, so a viewer shows the final levels up to the end.
    const std::uint64_t ns = cycles_to_ns(end);
    if (!stamped_ || ns > last_ns_) out_ << "#" << ns << "\n";
    out_.flush();
    detach();
}

}  // namespace sim
