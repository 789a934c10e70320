#include "reference.hpp"

#include <optional>

namespace reference {
namespace {

constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr char kLineEnd[] = "\r\n";

// The device's side of the line: takes input bytes in order, echoing each one
// but CR and LF, and collects everything sent.
class Line {
public:
    explicit Line(std::string_view input) : input_(input) {}

    // The next byte, or nothing when the input has run out: the routine would
    // now wait for ever.
    std::optional<unsigned char> Read() {
        if (consumed_ == input_.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(input_[consumed_]);
        ++consumed_;
        if (b != kCR && b != kLF) sent_ += static_cast<char>(b);
        return b;
    }

    void Send(const std::string& text) { sent_ += text; }

    const std::string& sent() const { return sent_; }
    std::size_t consumed() const { return consumed_; }

private:
    std::string_view input_;
    std::size_t consumed_ = 0;
    std::string sent_;
};

bool IsLineEnd(unsigned char b) { return b == kCR || b == kLF; }

std::optional<unsigned> HexValue(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return std::nullopt;
}

}  // namespace

std::string WriteDec(std::uint32_t value) { return std::to_string(value); }

std::string WriteInt(std::int32_t value) {
    if (value >= 0) return WriteDec(static_cast<std::uint32_t>(value));
    // The magnitude of INT32_MIN exists only as an unsigned number.
    return "-" + WriteDec(0u - static_cast<std::uint32_t>(value));
}

std::string WriteHex(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
    return text;
}

ReadIntResult ReadInt(std::string_view input) {
    Line line(input);
    ReadIntResult result;
    // Wide enough that value * 10 + digit is exact for every value kept.
    std::int64_t value = 0;
    bool negative = false;
    for (;;) {
        const auto b = line.Read();
        if (!b) {
            result.sent = line.sent();
            result.consumed = line.consumed();
            return result;
        }
        if (IsLineEnd(*b)) break;
        if (*b == '-') {
            negative = true;
        } else if (*b >= '0' && *b <= '9') {
            const std::int64_t longer = value * 10 + (*b - '0');
            if (longer <= 2147483647) value = longer;
        }
    }
    line.Send(kLineEnd);
    result.value = static_cast<std::int32_t>(negative ? -value : value);
    result.sent = line.sent();
    result.consumed = line.consumed();
    result.finished = true;
    return result;
}

ReadHexResult ReadHex(std::string_view input) {
    Line line(input);
    ReadHexResult result;
    auto waiting = [&] {
        result.value = 0;
        result.sent = line.sent();
        result.consumed = line.consumed();
        return result;
    };
    std::uint64_t value = 0;
    int remaining = 8;
    bool line_ended = false;
    while (remaining > 0) {
        const auto b = line.Read();
        if (!b) return waiting();
        if (IsLineEnd(*b)) {
            line_ended = true;
            break;
        }
        if (const auto digit = HexValue(*b)) {
            value = value * 16 + *digit;
            --remaining;
        }
    }
    if (!line_ended) {
        // Eight digits in: the rest of the line goes, and only a CR ends it.
        for (;;) {
            const auto b = line.Read();
            if (!b) return waiting();
            if (*b == kCR) break;
        }
    }
    line.Send(kLineEnd);
    result.value = static_cast<std::uint32_t>(value);
    result.sent = line.sent();
    result.consumed = line.consumed();
    result.finished = true;
    return result;
}

ReadStringResult ReadString(std::string_view input, std::uint32_t capacity) {
    Line line(input);
    ReadStringResult result;
    // With capacity 0 nothing is read at all, not even a line end.
    while (result.stored.size() < capacity) {
        const auto b = line.Read();
        if (!b) {
            result.sent = line.sent();
            result.consumed = line.consumed();
            return result;
        }
        if (IsLineEnd(*b)) break;
        result.stored += static_cast<char>(*b);
    }
    line.Send(kLineEnd);
    result.sent = line.sent();
    result.consumed = line.consumed();
    result.finished = true;
    return result;
}

DialogueResult Dialogue(std::string_view input) {
    DialogueResult result;
    const ReadIntResult typed = ReadInt(input);
    result.sent = "Enter a number: " + typed.sent;
    result.consumed = typed.consumed;
    if (!typed.finished) return result;

    std::int32_t n = typed.value;
    result.sent += "Before calling function: n = " + WriteInt(n) + kLineEnd;
    n = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 5u);
    result.sent += "   Within function: n = " + WriteInt(n) + kLineEnd;
    result.sent += "After  calling function: n = " + WriteInt(n) + kLineEnd + kLineEnd;
    result.finished = true;
    return result;
}

}  // namespace reference
