#pragma once

// CRC-32/MPEG-2 seal behind every SPI and UART frame, least significant byte
// first.
class Crc {
public:
    unsigned int calcCrc(char* buf, unsigned int len);
    int addCrcToBuf(char* buf, unsigned int len);
    bool checkCrcBuf(char* buf, unsigned int len);

    static constexpr unsigned int sealSize = 4;
};
