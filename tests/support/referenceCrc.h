#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace zelvik_test {

// CRC-32/MPEG-2 bit by bit, sharing nothing with the library's table.
inline uint32_t referenceCrc(const uint8_t* bytes, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint32_t{bytes[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

inline uint32_t referenceCrc(const Bytes& bytes) {
    return referenceCrc(bytes.data(), bytes.size());
}

// The bytes with their seal behind them, least significant byte first.
inline Bytes sealed(Bytes bytes) {
    const uint32_t crc = referenceCrc(bytes);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return bytes;
}

}  // namespace zelvik_test
