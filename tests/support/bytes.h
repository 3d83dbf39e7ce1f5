#pragma once

#include <cstdint>
#include <vector>

namespace zelvik_test {

using Bytes = std::vector<uint8_t>;

}  // namespace zelvik_test
