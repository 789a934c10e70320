// Text and numbers on the byte stream.  Only WriteChar and ReadChar are used,
// so this file builds unchanged for the host tests, which script those two.
#include "terminal.h"

namespace {
constexpr std::uint32_t kCR = 0x0D;
constexpr std::uint32_t kLF = 0x0A;
constexpr std::uint32_t kMinus = 0x2D;
constexpr std::uint32_t kIntMax = 0x7FFFFFFF;

bool IsLineEnd(std::uint32_t b) { return b == kCR || b == kLF; }
bool IsDecDigit(std::uint32_t b) { return b - '0' <= 9u; }

// The value of a hexadecimal digit, or 16 for any other byte.
std::uint32_t HexDigit(std::uint32_t b) {
    if (IsDecDigit(b)) return b - '0';
    const std::uint32_t lower = b | 0x20;  // 'A'..'F' -> 'a'..'f'
    if (lower - 'a' <= 5u) return lower - 'a' + 10;
    return 16;
}
}  // namespace

extern "C" {

void NewLine() {
    WriteChar(kCR);
    WriteChar(kLF);
}

void WriteString(const char* s) {
    for (; *s != '\0'; ++s) WriteChar(static_cast<unsigned char>(*s));
}

void WriteDec(std::uint32_t value) {
    // Least significant digit first into the buffer, then sent in reverse.
    char digits[10];
    unsigned count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0) WriteChar(static_cast<unsigned char>(digits[--count]));
}

void WriteInt(std::int32_t value) {
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        WriteChar(kMinus);
        magnitude = 0u - magnitude;  // INT32_MIN stays 0x80000000 = 2147483648
    }
    WriteDec(magnitude);
}

void WriteHex(std::uint32_t value) {
    for (int i = 0; i < 8; ++i) {
        value = (value << 4) | (value >> 28);
        const std::uint32_t digit = value & 0xF;
        WriteChar('0' + digit + (digit > 9 ? 7 : 0));  // 10..15 -> 'A'..'F'
    }
}

void ReadString(char* buf, std::uint32_t capacity) {
    std::uint32_t count = 0;
    while (count < capacity) {
        const std::uint32_t b = ReadChar();
        if (IsLineEnd(b)) break;
        buf[count++] = static_cast<char>(b);
    }
    NewLine();
    buf[count] = '\0';
}

std::int32_t ReadInt() {
    std::uint32_t value = 0;
    bool negative = false;
    for (;;) {
        const std::uint32_t b = ReadChar();
        if (IsLineEnd(b)) break;
        if (b == kMinus) {
            negative = true;
        } else if (IsDecDigit(b)) {
            const std::uint32_t digit = b - '0';
            // Keep the digit only while the value stays within int32: the
            // comparison is exact, so a long number never wraps to a small one.
            if (value <= (kIntMax - digit) / 10) value = value * 10 + digit;
        }
    }
    NewLine();
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

std::uint32_t ReadHex() {
    std::uint32_t value = 0;
    std::uint32_t remaining = 8;
    while (remaining != 0) {
        const std::uint32_t b = ReadChar();
        if (IsLineEnd(b)) {
            NewLine();
            return value;
        }
        const std::uint32_t digit = HexDigit(b);
        if (digit < 16) {
            value = (value << 4) | digit;
            --remaining;
        }
    }
    // Eight digits are all a 32-bit value holds: the rest of the line is
    // echoed by ReadChar and dropped.  Only CR ends it here.
    while (ReadChar() != kCR) {
    }
    NewLine();
    return value;
}

}  // extern "C"
