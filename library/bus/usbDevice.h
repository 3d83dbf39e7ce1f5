#pragma once

#include <termios.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "serialPort.h"

// Discovery of the adapter among /dev/ttyACM0..9 through "udevadm info".
// Every call runs the tool anew through the shell; exec throws
// std::runtime_error("popen() failed!") when the shell cannot be started.
std::string exec(const char* cmd);
// djb2 over the platform's plain char.
uint64_t hash(const char* str);
bool checkDeviceAvailable(std::string path, std::string vendor, std::string product);
int open_device(std::string path, std::string vendor, std::string product);
std::string getDeviceShortId(std::string path);
// The text handling of checkDeviceAvailable and getDeviceShortId, on the
// tool's output.
bool udevOutputNamesAdapter(const std::string& info, const std::string& vendor,
                            const std::string& product);
std::string serialNumberOfUdevOutput(const std::string& info);

// The adapter's USB CDC-ACM serial device, raw and non-blocking.
// Threads: transmit sends without a lock, so one thread may send while
// another waits in receive; receives, and the settling of the line before a
// request that waits for its answer, are serialised by rxMutex. Callers read
// rxBuffer and bytesReceived after receive returns and order their threads
// themselves.
// Construct and destroy on one thread at a time (both run child processes).
class UsbDevice : public zelvik::Bus {
public:
    UsbDevice(std::string vendor, std::string product, std::vector<uint64_t> idsInUse);
    ~UsbDevice() override;

    bool transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                  int responseLen, bool faultVerbose) override;
    bool receive(int responseLen, int timeoutMs, bool checkCrc, bool faultVerbose) override;
    unsigned long getId() override;
    std::string getDeviceName() override;
    void flushReceiveBuffer() override;
    bool deviceLost() override;

    static std::vector<std::string> getConnectedACMDevices(std::string vendor, std::string product);
    static uint64_t getConnectedDeviceId(std::string path);

private:
    std::string chooseDevice(const std::vector<std::string>& devices,
                             const std::vector<uint64_t>& idsInUse);
    void makeRaw();
    void requestLowLatency();

    int fd = -1;
    std::string deviceName;
    uint64_t id = 0;
    std::mutex rxMutex;
    SerialPort port;
    // Kept per port, so each port gets back what it had, whatever other
    // transports were built meanwhile.
    termios ti_prev{};
    termios tty{};
};
