#pragma once

#include <linux/spi/spidev.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "bus.h"
#include "crc.h"

// The adapter over spidev: mode 0, 8 bits, 20 MHz, every frame sealed with a
// CRC-32 and every answer checked. The host is the master, so an answer is
// polled for (transmit) or clocked in while the frame goes out (transfer).
// Threads: transmit and transfer may be called from any thread; every
// exchange shares trx, rxBuffer and the scratch buffer, so each runs under
// rxMutex (the polled wait included). The counters of the base are updated
// after rxMutex is released.
class SpiDevice : public zelvik::Bus {
public:
    explicit SpiDevice(std::string path);
    ~SpiDevice() override;
    SpiDevice(const SpiDevice&) = delete;
    SpiDevice& operator=(const SpiDevice&) = delete;

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override;
    bool transfer(char* buffer, int commandLen, int responseLen) override;
    unsigned long getId() override;
    std::string getDeviceName() override;

    // The base receive stays the one reached through zelvik::Bus: it reads
    // nothing over SPI.
    using zelvik::Bus::receive;
    bool receive(int timeoutMs, int responseLen, bool faultVerbose);
    void sendMessage(unsigned long request, spi_ioc_transfer* descriptor);

    void displayDebugMsg(char* buffer, int length);

    static constexpr int scratchSize = 2000;
    static constexpr int maxCommandLen = rxBufferSize - static_cast<int>(Crc::sealSize);
    static constexpr int maxResponseLen = scratchSize - static_cast<int>(Crc::sealSize);
    static constexpr int maxTransferLen = maxResponseLen;

private:
    void writeSetting(unsigned long request, void* value, const char* failureText);
    void exchange(const char* out, char* in, int length);

    Crc crc;
    std::string deviceName;
    uint8_t bitsPerWord = 8;
    uint32_t speedHz = 20000000;
    uint8_t spiMode = SPI_MODE_0;
    int fd;
    spi_ioc_transfer trx;
    std::mutex rxMutex;
    char txScratch[scratchSize];
};
