#pragma once

// A stand-in spidev node for the SPI transport, reached through the linker's
// --wrap of open, close and ioctl in this test binary only. Each opening of
// the installed path gives a real descriptor (of /dev/null) whose ioctls are
// served here; every other path and descriptor goes to the system.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakespi {

// Full duplex: len bytes clocked out of mosi while len bytes are clocked into miso.
using Slave = std::function<void(const uint8_t* mosi, uint8_t* miso, size_t len)>;

struct Setting {
    unsigned long request;
    uint32_t value;
};

struct Exchange {
    std::vector<uint8_t> mosi;
    uint32_t speedHz;
    uint8_t bitsPerWord;
    uint16_t delayUsecs;
    uint8_t csChange;
};

void install(const std::string& path, Slave slave);
void uninstall();

// The set-up request that answers -1 (EINVAL); 0 for none.
void failSetting(unsigned long request);
// The exchange (counted from 1 since install) that sets errno to error.
void failExchange(int number, int error);

std::vector<Setting> settings();
std::vector<Exchange> exchanges();
bool isOpen();
int closeCount();

}  // namespace fakespi
