#pragma once

#include <cstddef>

namespace flashertest {

// What an image test binary's image must be; each binary defines them
// beside the image it is built with, so the cases are compiled only once.
extern const unsigned expectedImageLength;
extern const size_t expectedImagePages;

}  // namespace flashertest
