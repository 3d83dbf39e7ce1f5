#pragma once

#include <string>

// The pieces the adapter object's messages are made of, written out.
namespace zelvik_test {

const std::string ok = "  \x1b[1;32m[OK]\x1b[0m";
const std::string failed = "  \x1b[1;31m[FAILED]\x1b[0m";

inline std::string skeldaLine(const std::string& text) { return "[SKELDA] " + text; }

}  // namespace zelvik_test
