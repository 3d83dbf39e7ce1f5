#pragma once

#include <algorithm>
#include <cstdint>

#include "bytes.h"

namespace zelvik_test {

// Adapter frame 4 around a drive payload: payload length, the time-out told
// to the adapter (97 for 100 ms), then the CAN id, least significant byte first.
inline Bytes genericFrame(uint16_t canId, const Bytes& payload, uint8_t timeoutByte = 97) {
    Bytes frame(5 + payload.size());
    frame[0] = 4;
    frame[1] = static_cast<uint8_t>(payload.size());
    frame[2] = timeoutByte;
    frame[3] = static_cast<uint8_t>(canId);
    frame[4] = static_cast<uint8_t>(canId >> 8);
    std::copy(payload.begin(), payload.end(), frame.begin() + 5);
    return frame;
}

// A register frame as the adapter object sends it: 10 ms, told as 7.
inline Bytes registerFrame(uint16_t canId, const Bytes& payload) {
    return genericFrame(canId, payload, 7);
}

// The adapter's answer to frame 2 from firmware major.minor.revision with its tag.
inline Bytes baudrateAnswer(char tag, uint8_t revision, uint8_t minor, uint8_t major) {
    return {2, 1, static_cast<uint8_t>(tag), revision, minor, major};
}

}  // namespace zelvik_test
