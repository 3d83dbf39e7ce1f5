#pragma once

// The adapter object's messages of one input as text. Taking std::cout's
// buffer costs next to nothing per input, unlike taking descriptor 1; the
// adapter object writes all its messages there.

#include <iostream>
#include <sstream>
#include <string>

namespace fuzz_support {

class CoutCapture {
public:
    CoutCapture() : previous(std::cout.rdbuf(&captured)) {}
    ~CoutCapture() { std::cout.rdbuf(previous); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return captured.str(); }

private:
    std::stringbuf captured;
    std::streambuf* previous;
};

}  // namespace fuzz_support
