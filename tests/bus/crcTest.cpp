/*
 * Checks the Crc helper against fixed values: an empty input and the nine ASCII digits give known
 * sums, addCrcToBuf appends the four-byte sum low byte first and returns the new length, and
 * checkCrcBuf refuses frames of four bytes or fewer and any frame with one flipped bit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crc.h"

namespace {

std::vector<char> bytes(const char* text) {
    return std::vector<char>(text, text + std::strlen(text));
}

TEST(Crc, CheckValues) {
    Crc crc;
    char none[1] = {0};
    EXPECT_EQ(crc.calcCrc(none, 0), 0xFFFFFFFFu);
    auto digits = bytes("123456789");
    EXPECT_EQ(crc.calcCrc(digits.data(), 9), 0x0376E6E7u);
    // Bytes from 0x80 index the table alike whatever the sign of char.
    char high[] = {static_cast<char>(0xE9), static_cast<char>(0x80), static_cast<char>(0xFF)};
    unsigned char highU[] = {0xE9, 0x80, 0xFF};
    EXPECT_EQ(crc.calcCrc(high, 3), crc.calcCrc(reinterpret_cast<char*>(highU), 3));
}

TEST(Crc, SealIsAppendedLeastSignificantByteFirst) {
    Crc crc;
    char buf[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Nine data bytes plus a four-byte seal make 13, the size given to buf.
    EXPECT_EQ(crc.addCrcToBuf(buf, 9), 13);
    const unsigned char seal[] = {0xE7, 0xE6, 0x76, 0x03};
    EXPECT_EQ(std::memcmp(buf + 9, seal, 4), 0);
    EXPECT_TRUE(crc.checkCrcBuf(buf, 13));
}

TEST(Crc, CheckRefusesShortOrAlteredFrames) {
    Crc crc;
    char ff[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    for (unsigned int len = 0; len <= 4; ++len) {
        EXPECT_FALSE(crc.checkCrcBuf(ff, len)) << "length " << len;
    }
    char sealed[13] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    crc.addCrcToBuf(sealed, 9);
    for (int i = 0; i < 13; ++i) {
        char copy[13];
        std::memcpy(copy, sealed, 13);
        // Each pass copies the sealed frame afresh, so only byte i differs, seal bytes included.
        copy[i] ^= 0x01;
        EXPECT_FALSE(crc.checkCrcBuf(copy, 13)) << "byte " << i << " changed";
    }
}

}  // namespace
