#pragma once

#include <cstdint>

// The firmware image built into the program, sent from byte 0 in raw pages.
extern const unsigned char zk55_bin[];
extern const unsigned int zk55_bin_len;

namespace zelvik {

class Skelda;

// CRC-32/MPEG-2 of a bootloader page.
uint32_t CalcCRC(unsigned char* bytes, unsigned int length);

// Rewrites the progress line for the fraction done (0 to 1).
void printProgress(double fraction);

// Client of the drive's bootloader. Runs on the caller's thread only and
// borrows the adapter object, which must outlive it.
class Uploader {
public:
    explicit Uploader(Skelda* adapter);

    // Uploads the embedded image; true when every page was written.
    // directly: the drive already waits in its bootloader.
    bool perform(int canId, bool directly);

private:
    void sendResetCmd();
    bool sendInitCmd(bool directly);
    bool sendPageProgCmd();
    bool sendPage();
    bool sendWriteCmd(unsigned char* page, int length);
    bool sendBootCmd();

    // One bootloader command: true when the drive answered exactly "OK".
    bool command(const unsigned char* bytes, int length, int timeoutMs);
    // A command of one byte and four zero bytes whose refusal prints its own line.
    bool commandOrReport(unsigned char commandByte, const char* failureLine);

    Skelda* adapter;
    int32_t binLen = 0;
    int32_t pageCount = 0;
    int32_t currentPage = 0;
    int32_t canId = 0;
};

}  // namespace zelvik
