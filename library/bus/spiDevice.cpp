/*
 * Drives the adapter over a Linux spidev node. The constructor opens it and writes mode, word size
 * and speed, and each exchange is one full-duplex SPI_IOC_MESSAGE through the shared trx
 * descriptor. transmit seals the frame, clocks it out and, if asked, polls for the answer through
 * receive; transfer sends the sealed frame and takes the answer in the same clocking. Answers land
 * in the base rxBuffer and are checked against their seal, and bytesReceived then counts the
 * payload without it. Failures of open, set-up and the ioctl are thrown as the message pointer
 * itself, while refused lengths and seal errors only return false.
 */
#include "spiDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "debugDump.h"

namespace {

const char* const openFailedText =
    "[SPI] Could not open the SPI device... (is SPI bus available on your device?)";
const char* const lowLevelErrorText = "[SPI] low level error!";
const char* const crcErrorText = "[SPI] ERROR CRC!";
const char* const lengthRefusedText = "[SPI] Frame or answer too long for the transfer buffers!";

constexpr useconds_t sendToPollPauseUs = 10;
constexpr useconds_t emptyPollPauseUs = 200;
// Each empty poll costs more of the budget than its pause, so the wait is
// about half the time-out.
constexpr int64_t emptyPollBudgetUs = 400;

// What is clocked out while the answer is read.
const char idleBytes[SpiDevice::scratchSize] = {};

constexpr int sealLen = static_cast<int>(Crc::sealSize);

}  // namespace

SpiDevice::SpiDevice(std::string path) : deviceName(std::move(path)) {
    busType = zelvik::SPI;
    // If open fails, the constructor throws before any setting is written. If a later setting
    // fails, writeSetting closes the descriptor before throwing.
    fd = open(deviceName.c_str(), O_RDWR);
    if (fd < 0) {
        std::cout << openFailedText << std::endl;
        throw openFailedText;
    }
    writeSetting(SPI_IOC_WR_MODE, &spiMode, "[SPI] Could not write SPI mode...");
    writeSetting(SPI_IOC_WR_BITS_PER_WORD, &bitsPerWord,
                 "[SPI] Could not write SPI bits per word...");
    writeSetting(SPI_IOC_WR_MAX_SPEED_HZ, &speedHz, "[SPI] Could not write the SPI max speed...");
    // Zeroing leaves every field the exchanges never set at zero. Only the buffers and the length
    // change from one exchange to the next.
    memset(&trx, 0, sizeof(trx));
    trx.speed_hz = speedHz;
    trx.bits_per_word = bitsPerWord;
}

void SpiDevice::writeSetting(unsigned long request, void* value, const char* failureText) {
    if (ioctl(fd, request, value) != 0) {
        std::cout << failureText << std::endl;
        close(fd);
        throw failureText;
    }
}

SpiDevice::~SpiDevice() { close(fd); }

void SpiDevice::sendMessage(unsigned long request, spi_ioc_transfer* descriptor) {
    // errno is cleared first, so a value left by an earlier call is not reported. Any errno set by
    // the ioctl counts as failure, whatever the call returns.
    errno = 0;
    ioctl(fd, request, descriptor);
    const int error = errno;
    if (error != 0) {
        std::cout << "[SPI] low level error! Returned (" << error << ") "
                  << zelvik::errorText(error) << std::endl;
        throw lowLevelErrorText;
    }
}

void SpiDevice::exchange(const char* out, char* in, int length) {
    // The same number of bytes is clocked out of out and into in, so both must hold length bytes.
    // trx is shared, so callers hold rxMutex.
    trx.tx_buf = reinterpret_cast<uintptr_t>(out);
    trx.rx_buf = reinterpret_cast<uintptr_t>(in);
    trx.len = static_cast<uint32_t>(length);
    sendMessage(SPI_IOC_MESSAGE(1), &trx);
}

bool SpiDevice::transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                         int responseLen, bool faultVerbose) {
    // The caller's buffer gets the seal after commandLen, so it needs commandLen+4 bytes. The
    // answer is clocked against idleBytes, so the answer plus its seal must fit scratchSize.
    if (commandLen < 0 || commandLen > maxCommandLen ||
        (waitForResponse && responseLen > maxResponseLen)) {
        std::cout << lengthRefusedText << std::endl;
        return false;
    }
    const int sealedLen = crc.addCrcToBuf(buffer, static_cast<unsigned int>(commandLen));
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        // Bytes clocked in while the frame goes out land in rxBuffer and are cleared by receive
        // before it polls.
        exchange(buffer, rxBuffer, sealedLen);
    }
    bool outcome = true;
    if (waitForResponse) {
        usleep(sendToPollPauseUs);
        outcome = receive(timeoutMs, responseLen, faultVerbose);
    }
    return manageMsgErrors(outcome);
}

bool SpiDevice::receive(int timeoutMs, int responseLen, bool faultVerbose) {
    if (responseLen > maxResponseLen) {
        std::cout << lengthRefusedText << std::endl;
        return false;
    }
    std::lock_guard<std::mutex> lock(rxMutex);
    memset(rxBuffer, 0, rxClearedSize);
    bytesReceived = 0;
    // For example, timeoutMs 10 gives 10000 us, which allows at most 25 empty polls of one byte
    // each.
    int64_t budgetUs = static_cast<int64_t>(timeoutMs) * 1000;
    // A zero byte is the adapter's "nothing yet", so an answer starts at the
    // first non-zero byte clocked in.
    while (budgetUs > 0 && responseLen > 0) {
        exchange(idleBytes, rxBuffer, 1);
        if (rxBuffer[0] != 0) {
            // The first byte stays where it is and the rest of the answer and seal follows it.
            // responseLen 8 clocks 11 more bytes, 12 in all.
            exchange(idleBytes, rxBuffer + 1, responseLen + sealLen - 1);
            bytesReceived = responseLen + sealLen;
            break;
        }
        budgetUs -= emptyPollBudgetUs;
        usleep(emptyPollPauseUs);
    }
    // With nothing received the length is 0, which checkCrcBuf rejects, so the no-answer case
    // falls to the later branches.
    if (crc.checkCrcBuf(rxBuffer, static_cast<unsigned int>(bytesReceived))) {
        bytesReceived -= sealLen;
    } else if (bytesReceived > 0) {
        // Clearing the first byte and the count means a reader of rxBuffer sees no answer.
        rxBuffer[0] = 0;
        bytesReceived = 0;
        std::cout << crcErrorText << std::endl;
    } else if (faultVerbose) {
        std::cout << "[SPI] Did not receive response from SPI device" << std::endl;
    }
    return bytesReceived > 0;
}

bool SpiDevice::transfer(char* buffer, int commandLen, int responseLen) {
    if (commandLen < 0 || responseLen < 0 || std::max(commandLen, responseLen) > maxTransferLen) {
        std::cout << lengthRefusedText << std::endl;
        return false;
    }
    // A command of 6 with an answer of 20 clocks 24 bytes: the sealed frame takes 10 and 14 idle
    // zeros follow.
    const int exchangeLen = std::max(commandLen, responseLen) + sealLen;
    int received = 0;
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        memset(rxBuffer, 0, rxClearedSize);
        bytesReceived = 0;
        // The frame is copied into txScratch, so the caller's buffer need not have room for the
        // seal. commandLen plus seal fits scratchSize exactly at the limit.
        memcpy(txScratch, buffer, static_cast<size_t>(commandLen));
        crc.addCrcToBuf(txScratch, static_cast<unsigned int>(commandLen));
        // Idle bytes after the frame while a longer answer comes in.
        memset(txScratch + commandLen + sealLen, 0,
               static_cast<size_t>(exchangeLen - commandLen - sealLen));
        exchange(txScratch, rxBuffer, exchangeLen);
        // The answer's seal is expected right after responseLen bytes, counted from the first byte
        // clocked in.
        if (crc.checkCrcBuf(rxBuffer, static_cast<unsigned int>(responseLen + sealLen))) {
            bytesReceived = responseLen;
        } else {
            rxBuffer[0] = 0;
            std::cout << crcErrorText << std::endl;
        }
        // The count is copied under the lock, so manageMsgErrors, called after the lock is
        // released, sees this exchange's result.
        received = bytesReceived;
    }
    return manageMsgErrors(received > 0);
}

unsigned long SpiDevice::getId() { return 0; }

std::string SpiDevice::getDeviceName() { return deviceName; }

void SpiDevice::displayDebugMsg(char* buffer, int length) { printDebugDump(buffer, length); }
