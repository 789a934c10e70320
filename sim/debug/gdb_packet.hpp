// The gdb remote protocol's bytes on the wire: a packet's framing
// ("$payload#cc" with its modulo-256 checksum), the escaping of binary data,
// and the hex that registers, memory and console text travel in.  The server
// and its tests both speak through it; its own tests pin it to literal bytes,
// so that the two cannot agree on a mistake.
//
// Run-length encoding is not used: gdb sends none, and the server's replies
// are short enough without it.  A '*' in binary data is escaped all the same,
// since gdb would take it for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::rsp {

constexpr char kStart = '$';      // a packet begins
constexpr char kEnd = '#';        // its payload ends; two hex digits of checksum follow
constexpr char kEscape = '}';     // the next byte is a data byte XOR kEscapeXor
constexpr char kRepeat = '*';     // run-length encoding, which the server never sends
constexpr char kInterrupt = 0x03; // between packets: stop the running target
constexpr char kAck = '+', kNack = '-';
constexpr std::uint8_t kEscapeXor = 0x20;

std::uint8_t checksum(std::string_view payload);
// A packet as it goes on the wire.
std::string frame(std::string_view payload);

// Binary data (the X packet, qXfer replies): the four bytes that would start,
// end, escape or compress a packet go as kEscape and the byte XOR 0x20.
std::string escape(std::string_view bytes);
// A kEscape at the very end, with nothing after it, is kept as it is.
std::vector<std::uint8_t> unescape(std::string_view escaped);

// A complete packet in a buffer: its '$' at `begin`, `end` one past its
// second checksum digit.  `payload` is as sent (still escaped) and points
// into the buffer.  `intact`: the checksum digits are hex and match.
struct Packet {
    std::size_t begin, end;
    std::string_view payload;
    bool intact;
};
// The packet whose '$' is at `at`, once its checksum has come in full.
std::optional<Packet> packet_at(std::string_view in, std::size_t at);

// Two lower-case hex digits a byte.
std::string hex(const std::uint8_t* data, std::size_t length);
inline std::string hex(std::string_view bytes) {
    return hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// 0-15, or -1 for anything else; either case.
int hex_digit(char c);
// nullopt for an odd length or a digit that is none.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view hex);

// A register as gdb sees it: the target's byte order, little-endian.
std::string hex_le32(std::uint32_t value);
// Exactly eight hex digits.
std::optional<std::uint32_t> unhex_le32(std::string_view hex);
// A packet's number argument ("m20000000,4"): big-endian hex, at least one
// digit, nothing else, no more than 32 bits.
std::optional<std::uint32_t> hex_number(std::string_view hex);

}  // namespace sim::rsp
