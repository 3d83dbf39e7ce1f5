#pragma once

#include <cstdint>

namespace zelvik {

// Byte 0 first on every wire; as one little-endian word it orders versions
// by major, minor, revision, then the tag's character code.
struct version_ut {
    char tag;
    uint8_t revision;
    uint8_t minor;
    uint8_t major;

    uint32_t word() const {
        return static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16 |
               static_cast<uint32_t>(revision) << 8 | static_cast<uint8_t>(tag);
    }
};
static_assert(sizeof(version_ut) == 4, "the version travels as four bytes");

}  // namespace zelvik
