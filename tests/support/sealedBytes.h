#pragma once

// Byte helpers shared by the tests of the sealed transports (SPI and UART).

#include <cstddef>
#include <cstdint>

#include "bus.h"
#include "bytes.h"
#include "referenceCrc.h"

namespace zelvik_test {

inline Bytes pattern(size_t len, uint8_t seed) {
    Bytes bytes(len);
    for (size_t i = 0; i < len; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    }
    return bytes;
}

inline Bytes rxBytes(zelvik::Bus& bus, size_t from, size_t to) {
    const auto* rx = reinterpret_cast<const uint8_t*>(bus.getRxBuffer(0));
    return Bytes(rx + from, rx + to);
}

// The base's counters, for telling counted from uncounted exchanges.
template <class Transport>
class Probed : public Transport {
public:
    using Transport::Transport;
    uint32_t messages() const { return this->msgCount; }
    uint32_t errors() const { return this->errorCount; }
};

}  // namespace zelvik_test
