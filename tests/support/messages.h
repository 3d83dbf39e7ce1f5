#pragma once

#include <string>
#include <vector>

// The pieces the adapter object's messages are made of, written out.
namespace zelvik_test {

const std::string ok = "  \x1b[1;32m[OK]\x1b[0m";
const std::string failed = "  \x1b[1;31m[FAILED]\x1b[0m";

inline std::string skeldaLine(const std::string& text) { return "[SKELDA] " + text; }

// What the extended diagnostic's failure line carries after the id, by group.
const std::vector<std::string> diagnosticSuffixes = {
    "",
    "",
    "",
    "",
    "",
    " while reading outputEncoderCalibrationMode register",
    " while reading motorCalibrationMode register",
    " while reading shuntResistance register",
    " while reading position limits registers",
    " while reading motion limit registers",
    " while reading acceleration control data registers",
    "",
};

}  // namespace zelvik_test
