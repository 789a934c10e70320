// The images the host tests run: each read once per test program, and laid
// into a core's memory segment by segment.  FIRMWARE_ELF and TEST_IMAGES,
// where a test's CMake defines them, name the demo and the folder of the
// simulator's test images.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "elf/elf.hpp"

namespace test_support {

// The image at `path`, read at its first use.  A test that cannot read it
// fails in that test, with the reader's words.
inline const elf::Image& image_at(const std::string& path) {
    static std::map<std::string, std::unique_ptr<const elf::Image>> images;
    auto& slot = images[path];
    if (!slot) slot = std::make_unique<const elf::Image>(elf::Image::load(path));
    return *slot;
}

#ifdef FIRMWARE_ELF
inline const elf::Image& firmware() { return image_at(FIRMWARE_ELF); }
#endif

#ifdef TEST_IMAGES
// One of sim/tests/images by its name: "busy" for busy.elf.
inline const elf::Image& test_image(const std::string& name) {
    return image_at(std::string(TEST_IMAGES) + "/" + name + ".elf");
}
#endif

// Where the code of a function starts: its symbol without the Thumb bit.
inline std::uint32_t code_of(const elf::Image& image, const char* function) {
    return image.address_of(function) & ~1u;
}

// Every byte the image loads, through write(address, data, size): into
// Unicorn's memory, a Core's, a board's.
template <class Write>
void load_segments(const elf::Image& image, Write&& write) {
    for (const auto& [address, bytes] : image.load_image()) write(address, bytes.data(), bytes.size());
}

}  // namespace test_support
