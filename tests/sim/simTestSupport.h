#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Bit by bit, independent of any table: CRC-32/MPEG-2.
inline uint32_t referenceCrc(const Bytes& bytes) {
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        c ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
    }
    return c;
}

inline Bytes sealed(Bytes bytes) {
    const uint32_t c = referenceCrc(bytes);
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(c >> (8 * i)));
    }
    return bytes;
}

// Adapter frame 4 around a drive payload.
inline Bytes generic(uint16_t canId, const Bytes& payload, uint8_t timeoutByte = 97) {
    Bytes f(5 + payload.size(), 0);
    f[0] = 4;
    f[1] = static_cast<uint8_t>(payload.size());
    f[2] = timeoutByte;
    f[3] = static_cast<uint8_t>(canId);
    f[4] = static_cast<uint8_t>(canId >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 5);
    return f;
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a.size() + b.size());
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
    return out;
}

inline Bytes padded(Bytes bytes, size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

}  // namespace simtest
