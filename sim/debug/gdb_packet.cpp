#include "sim/debug/gdb_packet.hpp"

#include <charconv>

namespace sim::rsp {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool needs_escape(char c) { return c == kStart || c == kEnd || c == kEscape || c == kRepeat; }

}  // namespace

std::uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<std::uint8_t>(c);
    return static_cast<std::uint8_t>(sum);
}

std::string frame(std::string_view payload) {
    const std::uint8_t sum = checksum(payload);
    std::string s;
    s.reserve(payload.size() + 4);
    s += kStart;
    s += payload;
    s += kEnd;
    s += kHexDigits[sum >> 4];
    s += kHexDigits[sum & 0xF];
    return s;
}

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (needs_escape(c)) {
            out += kEscape;
            out += static_cast<char>(c ^ kEscapeXor);
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::uint8_t> unescape(std::string_view s) {
    std::vector<std::uint8_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == kEscape && i + 1 < s.size()) {
            out.push_back(static_cast<std::uint8_t>(s[++i] ^ kEscapeXor));
        } else {
            out.push_back(static_cast<std::uint8_t>(s[i]));
        }
    }
    return out;
}

std::optional<Packet> packet_at(std::string_view in, std::size_t at) {
    const auto hash = in.find(kEnd, at + 1);
    if (hash == std::string_view::npos || hash + 2 >= in.size()) return std::nullopt;
    const std::string_view payload = in.substr(at + 1, hash - at - 1);
    const int hi = hex_digit(in[hash + 1]), lo = hex_digit(in[hash + 2]);
    const bool intact = hi >= 0 && lo >= 0 && checksum(payload) == (hi << 4 | lo);
    return Packet{at, hash + 3, payload, intact};
}

std::string hex(const std::uint8_t* data, std::size_t length) {
    std::string s;
    s.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        s += kHexDigits[data[i] >> 4];
        s += kHexDigits[data[i] & 0xF];
    }
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string hex_le32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return hex(b, 4);
}

std::optional<std::uint32_t> unhex_le32(std::string_view s) {
    const auto bytes = unhex(s);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return (*bytes)[0] | ((*bytes)[1] << 8) | ((*bytes)[2] << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

std::optional<std::uint32_t> hex_number(std::string_view s) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace sim::rsp
