// ReadString with a capacity the fuzzer picks (the first byte, 0..64) on the
// rest of the input.  The buffer is a heap block of exactly capacity + 1
// bytes, so AddressSanitizer stops any store past it; stores inside it but past
// the NUL are caught by comparing every byte with a fill pattern.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../terminal.h"
#include "check.hpp"
#include "port.hpp"
#include "reference.hpp"

namespace {
constexpr std::uint32_t kMaxCapacity = 64;

// Differs from byte to byte, so a store of one repeated byte cannot hide.
char Fill(std::size_t i) { return static_cast<char>(0xA5 ^ (i * 7)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;  // no capacity to read: not worth keeping
    const std::uint32_t capacity = data[0] % (kMaxCapacity + 1);
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::size_t buffer_size = std::size_t{capacity} + 1;
    const std::unique_ptr<char[]> buf(new char[buffer_size]);
    for (std::size_t i = 0; i < buffer_size; ++i) buf[i] = Fill(i);

    port::Start(input);
    bool finished = true;
    try {
        ReadString(buf.get(), capacity);
    } catch (const port::InputExhausted&) {
        finished = false;
    }

    const reference::ReadStringResult expected = reference::ReadString(input, capacity);
    // The whole buffer as the reference says it must be: the stored bytes, the
    // NUL once the routine has returned, and the fill everywhere else.
    std::string whole = expected.stored;
    if (expected.finished) whole += '\0';
    for (std::size_t i = whole.size(); i < buffer_size; ++i) whole += Fill(i);

    fuzz::Check check("ReadString (capacity " + std::to_string(capacity) + ")",
                      std::string_view(reinterpret_cast<const char*>(data), size));
    check.Finished(expected.finished, finished);
    check.Equal("bytes consumed", expected.consumed, port::Consumed());
    check.Equal("bytes sent", expected.sent, port::Sent());
    check.Equal("buffer", std::string_view(whole), std::string_view(buf.get(), buffer_size));
    return 0;
}
