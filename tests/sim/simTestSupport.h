/*
 * Small byte-vector helpers: concat joins two vectors in order, and padded fills with zeros up to
 * a fixed size (resize also cuts a longer vector down) to build full-length expected answers.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace simtest {

using zelvik_test::Bytes;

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
