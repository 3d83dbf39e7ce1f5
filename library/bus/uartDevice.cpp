/*
 * Drives the adapter over a serial device. The constructor opens the port, makes it raw at the
 * fixed baud rate without hardware flow control, and sends the wake-up pattern. transmit seals
 * each frame, lets the shared SerialPort settle the line under rxMutex when an answer is awaited,
 * and writes without the lock. It then calls receive, which reads the sealed answer within the
 * time-out and strips or rejects the seal. The SerialPort member holds the settle state and the
 * lost-device flag that deviceLost reports.
 */
#include "uartDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "debugDump.h"

namespace {

const char* const openFailedText =
    "[UART] Could not open the UART device... (is UART bus available on your device?)";
const char* const writeFailedText = "[UART] Writing to UART Device failed. Device Unavailable!";
const char* const lengthRefusedText = "[UART] Frame or answer too long for the receive buffer!";

constexpr useconds_t wakeUpPauseUs = 20000;
constexpr useconds_t flushPauseUs = 1000;

bool answerFits(int responseLen) {
    return responseLen >= 0 && responseLen <= UartDevice::maxResponseLen;
}

}  // namespace

UartDevice::UartDevice(std::string path) : deviceName(std::move(path)), baudrate(B1000000) {
    busType = zelvik::UART;
    fd = open(deviceName.c_str(), O_RDWR);
    // A failed open leaves fd negative, which tcgetattr also rejects, so both failures take this
    // one path and throw the message pointer.
    if (tcgetattr(fd, &ttySettings) != 0) {
        std::cout << openFailedText << std::endl;
        if (fd >= 0) {
            close(fd);
        }
        throw openFailedText;
    }
    makeRaw();
    if (tcsetattr(fd, TCSANOW, &ttySettings) != 0) {
        const int error = errno;
        // Logs are matched on this line, which names tcgetattr whatever call failed.
        std::cout << "[UART] Error " << error << " from tcgetattr: " << zelvik::errorText(error)
                  << std::endl;
        return;
    }
    // The adapter's UART wakes up on this pattern.
    const char wakeUp[2] = {0x55, 0x55};
    if (write(fd, wakeUp, sizeof(wakeUp)) == -1) {
        std::cout << writeFailedText << std::endl;
    }
    // The pause gives the adapter time after the wake-up pattern before the first frame can
    // follow.
    usleep(wakeUpPauseUs);
}

void UartDevice::makeRaw() {
    SerialPort::makeRaw(ttySettings);
    // RTS/CTS flow control is turned off on top of the shared raw settings.
    ttySettings.c_cflag &= ~CRTSCTS;
    cfsetispeed(&ttySettings, baudrate);
    cfsetospeed(&ttySettings, baudrate);
}

UartDevice::~UartDevice() { close(fd); }

bool UartDevice::transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                          int responseLen, bool faultVerbose) {
    if (commandLen < 0 || commandLen > maxCommandLen ||
        (waitForResponse && !answerFits(responseLen))) {
        std::cout << lengthRefusedText << std::endl;
        return false;
    }
    // The seal is written into the caller's buffer at commandLen, so that buffer needs
    // commandLen+4 bytes.
    const int sealedLen = crc.addCrcToBuf(buffer, static_cast<unsigned int>(commandLen));
    if (waitForResponse) {
        // The lock covers only the settling step. It is released before the write, and receive
        // takes it again to read.
        std::lock_guard<std::mutex> lock(rxMutex);
        port.settleBeforeRequest(fd);
    }
    bool outcome = false;
    if (write(fd, buffer, static_cast<size_t>(sealedLen)) == -1) {
        // Recording the errno lets deviceLost report a node that has gone.
        port.noteIoError(errno);
        std::cout << writeFailedText << std::endl;
    } else {
        // A frame that waits always asks receive to check the seal.
        outcome = !waitForResponse || receive(responseLen, timeoutMs, true, faultVerbose);
    }
    return manageMsgErrors(outcome);
}

bool UartDevice::receive(int responseLen, int timeoutMs, bool checkCrc, bool faultVerbose) {
    if (!answerFits(responseLen)) {
        std::cout << lengthRefusedText << std::endl;
        return false;
    }
    const char* message = nullptr;
    int received = 0;
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        memset(rxBuffer, 0, rxClearedSize);
        // The seal is always expected, whatever checkCrc says.
        const int sealedLen = responseLen + static_cast<int>(Crc::sealSize);
        // readAnswer asks for the answer and its seal together. responseLen 16 reads up to 20
        // bytes.
        bytesReceived = port.readAnswer(fd, rxBuffer, sealedLen, timeoutMs);
        const bool sealed = crc.checkCrcBuf(rxBuffer, static_cast<unsigned int>(bytesReceived));
        // If checkCrc is false, the bytes and the count keep the seal, even when it matches.
        if (checkCrc && sealed) {
            bytesReceived -= static_cast<int>(Crc::sealSize);
        } else if (checkCrc && bytesReceived > 0) {
            rxBuffer[0] = 0;
            bytesReceived = 0;
            message = "[UART] ERROR CRC!";
        } else if (bytesReceived == 0 && faultVerbose) {
            message = "[UART] Did not receive response from UART Device.";
        }
        received = bytesReceived;
    }
    // The message is printed after the lock is released, so console output does not hold up
    // another thread's read.
    if (message != nullptr) {
        std::cout << message << std::endl;
    }
    return received > 0;
}

bool UartDevice::deviceLost() { return port.deviceLost(); }

unsigned long UartDevice::getId() { return 0; }

std::string UartDevice::getDeviceName() { return deviceName; }

void UartDevice::flushReceiveBuffer() {
    // The pause lets recently written bytes go out before the flush drops whatever is still
    // queued.
    usleep(flushPauseUs);
    // Only what was written and not yet sent: an answer already received
    // stays for whoever reads next.
    tcflush(fd, TCOFLUSH);
}

void UartDevice::displayDebugMsg(char* buffer, int length) { printDebugDump(buffer, length); }
