/*
 * Computes the CRC-32 seal of the sealed transports with a table built at compile time from the
 * polynomial, one byte per step. addCrcToBuf and checkCrcBuf both go through calcCrc, so a frame
 * sealed by one passes the other.
 */
#include "crc.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint32_t polynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The index byte starts in the top eight bits and is shifted out over eight steps, most
        // significant bit first.
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = makeTable();
// The asserts pin a few entries, so a change to the table's generation fails the build.
static_assert(crc_table[1] == 0x04C11DB7 && crc_table[2] == 0x09823B6E);
static_assert(crc_table[128] == 0x690CE0EE && crc_table[255] == 0xB1F740B4);

}  // namespace

unsigned int Crc::calcCrc(char* buf, unsigned int len) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned int i = 0; i < len; ++i) {
        const uint8_t b = static_cast<uint8_t>(buf[i]);
        // The top byte of the register, xored with the input byte, picks the entry. There is no
        // final inversion, so empty input yields 0xFFFFFFFF.
        c = (c << 8) ^ crc_table[((c >> 24) ^ b) & 0xFF];
    }
    return c;
}

int Crc::addCrcToBuf(char* buf, unsigned int len) {
    const uint32_t c = calcCrc(buf, len);
    for (unsigned int i = 0; i < sealSize; ++i) {
        // The seal is written at buf[len] to buf[len+3], so the buffer must hold len+4 bytes; len
        // 10 returns 14.
        buf[len + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    return static_cast<int>(len + sealSize);
}

bool Crc::checkCrcBuf(char* buf, unsigned int len) {
    // A frame of four bytes or fewer holds no payload, so an empty read also fails here.
    if (len <= sealSize) {
        return false;
    }
    uint32_t seal = 0;
    for (unsigned int i = 0; i < sealSize; ++i) {
        seal |= static_cast<uint32_t>(static_cast<uint8_t>(buf[len - sealSize + i])) << (8 * i);
    }
    return calcCrc(buf, len - sealSize) == seal;
}
