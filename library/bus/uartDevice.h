#pragma once

#include <termios.h>

#include <mutex>
#include <string>

#include "bus.h"
#include "crc.h"
#include "serialPort.h"

// The adapter over a serial port: raw 8N1 at 1 Mbaud, every frame sealed
// with a CRC-32 and every answer checked.
// Threads: transmit sends without a lock, so one thread may send while
// another waits in receive; rxMutex guards rxBuffer, bytesReceived and the
// settling of the line before a request that waits for its answer. Readers
// of the answer after receive returns order themselves.
class UartDevice : public zelvik::Bus {
public:
    explicit UartDevice(std::string path);
    ~UartDevice() override;
    UartDevice(const UartDevice&) = delete;
    UartDevice& operator=(const UartDevice&) = delete;

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override;
    bool receive(int responseLen, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    unsigned long getId() override;
    std::string getDeviceName() override;
    void flushReceiveBuffer() override;
    bool deviceLost() override;

    void displayDebugMsg(char* buffer, int length);

    // The sealed answer must fit the receive buffer.
    static constexpr int maxResponseLen = rxBufferSize - static_cast<int>(Crc::sealSize);
    static constexpr int maxCommandLen = maxResponseLen;

private:
    void makeRaw();

    Crc crc;
    std::string deviceName;
    speed_t baudrate;
    int fd;
    termios ttySettings;
    std::mutex rxMutex;
    SerialPort port;
};
