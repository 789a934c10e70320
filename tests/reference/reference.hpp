// What the terminal library and the demo must do, restated over byte strings:
// the input is everything the terminal sends, the result is everything the
// device sends back (echo included) and how far it read.  Written from the
// rules alone, sharing nothing with firmware/terminal, so that the firmware
// can be checked against it by the fuzz targets and by runs of the real image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reference {

// Every reading routine ends one of two ways: it returns (finished), or it used
// up the input and is still waiting for the next byte.  While waiting it has
// sent only the echo; the value it would return does not exist yet and is 0.
struct ReadIntResult {
    std::int32_t value = 0;
    std::string sent;           // echo, then CR LF when finished
    std::size_t consumed = 0;   // input bytes taken by ReadChar
    bool finished = false;
};

struct ReadHexResult {
    std::uint32_t value = 0;
    std::string sent;
    std::size_t consumed = 0;
    bool finished = false;
};

struct ReadStringResult {
    // The bytes stored from buf[0] on, without the NUL.  While waiting these are
    // already in the buffer, but no NUL follows them yet.
    std::string stored;
    std::string sent;
    std::size_t consumed = 0;
    bool finished = false;
};

struct DialogueResult {
    std::string sent;           // the whole transcript the device sends
    std::size_t consumed = 0;
    bool finished = false;      // reached the end, where the device stops reading for good
};

std::string WriteDec(std::uint32_t value);
std::string WriteInt(std::int32_t value);
std::string WriteHex(std::uint32_t value);

ReadIntResult ReadInt(std::string_view input);
ReadHexResult ReadHex(std::string_view input);
ReadStringResult ReadString(std::string_view input, std::uint32_t capacity);

// The demo from reset: prompt, one ReadInt, and the three lines about n.
DialogueResult Dialogue(std::string_view input);

}  // namespace reference
