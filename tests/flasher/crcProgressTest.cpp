/*
 * Checks CalcCRC against fixed vectors and checks the exact line printProgress writes to standard
 * output for a range of fractions, capturing stdout around each call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stdoutCapture.h"
#include "uploader.h"

namespace {

// One CRC vector: a label for failure messages, the input bytes and the expected result.
struct CrcCase {
    const char* name;
    std::vector<unsigned char> bytes;
    uint32_t crc;
};

TEST(CalcCRC, KnownVectors) {
    // Values from a bit-by-bit CRC-32/MPEG-2, not from a table.
    const std::vector<CrcCase> cases = {
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0376E6E7u},
        {"no bytes", {}, 0xFFFFFFFFu},
        {"one zero byte", {0x00}, 0x4E08BFB4u},
        {"ones cancel the start value", {0xFF, 0xFF, 0xFF, 0xFF}, 0x00000000u},
        {"zero page", std::vector<unsigned char>(2048, 0), 0x86A2E870u},
    };
    for (const auto& c : cases) {
        // The "no bytes" case passes length 0 and must return the start value unchanged.
        std::vector<unsigned char> bytes = c.bytes;
        EXPECT_EQ(zelvik::CalcCRC(bytes.data(), static_cast<unsigned int>(bytes.size())), c.crc)
            << c.name;
    }
}

// The capture lives only for this one call, so take() returns only what printProgress wrote.
std::string progressLine(double fraction) {
    zelvik_test::StdoutCapture capture;
    zelvik::printProgress(fraction);
    return capture.take();
}

// A 60-column bar: `filled` pipes, then spaces up to 60.
std::string bar(int filled) { return std::string(filled, '|') + std::string(60 - filled, ' '); }

// Both the percent and the bar fill are cut down, not rounded. 1/37 is 2.7% and 1.6 columns,
// giving 2 and 1, and 36/37 is 97.3% and 58.4 columns, giving 97 and 58. The percent is
// right-aligned in three columns, and only 1.0 ends the line with \r\n.
TEST(PrintProgress, LineLayout) {
    const struct {
        double fraction;
        std::string line;
    } cases[] = {
        {0.0, "\r[SKELDA]   0% [" + bar(0) + "] Downloading... "},
        {1.0 / 37, "\r[SKELDA]   2% [" + bar(1) + "] Downloading... "},
        {0.5, "\r[SKELDA]  50% [" + bar(30) + "] Downloading... "},
        {2.0 / 3, "\r[SKELDA]  66% [" + bar(40) + "] Downloading... "},
        {36.0 / 37, "\r[SKELDA]  97% [" + bar(58) + "] Downloading... "},
        {1.0, "\r[SKELDA] 100% [" + bar(60) + "] Downloading... \r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressLine(c.fraction), c.line) << c.fraction;
    }
}

}  // namespace
