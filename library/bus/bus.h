#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zelvik {

enum BusType_E : int32_t { USB = 0, SPI = 1, UART = 2 };

// The link to one adapter. Sending takes no lock; each transport guards its
// own receive path. The exchange counters are guarded by counterMutex, so the
// update loop's transmit thread and a caller's thread may both send.
class Bus {
public:
    virtual ~Bus() = default;
    virtual bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                          int responseLen, bool faultVerbose) = 0;
    virtual bool transfer(char* buffer, int commandLen, int responseLen);
    virtual bool receive(int responseLen, int timeoutMs, bool checkCrc, bool faultVerbose);
    virtual unsigned long getId() = 0;
    virtual std::string getDeviceName() = 0;
    virtual void flushReceiveBuffer();
    // True once the device behind the bus has gone (unplugged, hung up):
    // no exchange can succeed any more.
    virtual bool deviceLost();

    BusType_E getType();
    int getBytesReceived();
    char* getRxBuffer(int index);
    bool manageMsgErrors(bool ok);

    static constexpr int rxBufferSize = 2048;
    // Every reading operation zeroes this many leading bytes before it reads.
    static constexpr int rxClearedSize = 1024;

protected:
    uint32_t msgCount = 0;
    uint32_t errorCount = 0;
    BusType_E busType = USB;
    int32_t bytesReceived = 0;
    char rxBuffer[rxBufferSize];

private:
    std::mutex counterMutex;
};

// The system's text for an error number; unlike strerror, safe while the
// update loop's threads report failures too.
std::string errorText(int error);

}  // namespace zelvik
