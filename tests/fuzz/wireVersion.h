#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "fuzzSupport.h"

namespace fuzz_support {

// A firmware version as it travels, byte 0 first. Versions order by major,
// then minor, then revision, and last by the tag's character code.
struct WireVersion {
    uint8_t tag;
    uint8_t revision;
    uint8_t minor;
    uint8_t major;

    // Bytes past the answer's end read as the zeros of the cleared buffer.
    static WireVersion at(const Bytes& answer, size_t from) {
        return {byteAt(answer, from), byteAt(answer, from + 1), byteAt(answer, from + 2),
                byteAt(answer, from + 3)};
    }

    bool below(int otherMajor, int otherMinor, int otherRevision, char otherTag) const {
        return std::make_tuple(int{major}, int{minor}, int{revision}, int{tag}) <
               std::make_tuple(otherMajor, otherMinor, otherRevision, int{otherTag});
    }
};

}  // namespace fuzz_support
