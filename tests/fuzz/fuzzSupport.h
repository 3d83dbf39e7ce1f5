#pragma once

// What every fuzz target shares: the entry point, a property check that stops
// the run like a crash, and a standard output that the targets keep quiet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "bytes.h"
#include "referenceCrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz_support {

using zelvik_test::Bytes;
using zelvik_test::referenceCrc;

inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

// The library and the transports report on standard output; a fuzz run
// would drown in it.
inline void silenceStdout() {
    static const bool silenced = (std::cout.rdbuf(nullptr), true);
    (void)silenced;
}

// A transport whose run of failed exchanges each input starts afresh, so
// refused answers never pile up to its give-up.
template <class Transport>
class FreshTransport : public Transport {
public:
    using Transport::Transport;
    void forgetFailures() {
        this->msgCount = 0;
        this->errorCount = 0;
    }
};

// Byte i of an answer, or the zero that a cleared receive buffer holds past
// its end.
inline uint8_t byteAt(const Bytes& answer, size_t i) { return i < answer.size() ? answer[i] : 0; }

// Little-endian, as every field on the wire.
inline uint32_t word32(const uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
}

// A float's bits, to compare floats as they travel (NaNs included).
inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

constexpr size_t sealLen = 4;

// The last 4 bytes seal at least one byte before them.
inline bool sealedAnswer(const uint8_t* bytes, size_t len) {
    return len > sealLen && referenceCrc(bytes, len - sealLen) == word32(bytes + len - sealLen);
}

}  // namespace fuzz_support
