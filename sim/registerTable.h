#pragma once

#include <cstdint>

namespace sim {

// Value size in bytes of a drive register; 0 for an id the drive does not know.
uint16_t registerSize(uint16_t reg);

// Written with a non-zero value, these registers run a command once and read
// back 0 afterwards.
bool isOneShotRegister(uint16_t reg);

}  // namespace sim
