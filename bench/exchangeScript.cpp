/*
 * Builds, byte for byte, the frames the flasher sends to the adapter. Each is an Exchange holding
 * its expected answer length, its timeout, the start its answer must have and the pause that
 * follows it. flashExchanges follows Uploader's order: bus reset, rate 1M, restart to bootloader,
 * probe and page-program. Then every page goes out as chunks plus a CRC write, and the boot
 * command ends the script. The update-mode helpers build a reset, add-drive and begin script, an
 * end frame, and an update frame whose fixed-size blocks each carry one drive.
 */
#include "exchangeScript.h"

#include <algorithm>
#include <cstring>

#include "uploader.h"

namespace {

constexpr uint8_t frameRate = 2;
constexpr uint8_t frameAddDrive = 3;
constexpr uint8_t frameGeneric = 4;
constexpr uint8_t frameBegin = 6;
constexpr uint8_t frameEnd = 7;
constexpr uint8_t frameUpdate = 8;
constexpr uint8_t frameReset = 9;
constexpr uint8_t rate1M = 1;
constexpr uint8_t driveIdle = 0x05;
constexpr uint8_t driveReply = 0xA0;
constexpr uint8_t idleLength = 2;
constexpr size_t blockIdAt = 0;
constexpr size_t blockLengthAt = 2;
constexpr size_t blockFrameIdAt = 3;
constexpr uint8_t driveRestartToBootloader = 0x13;
constexpr uint8_t bootInit = 0xA1;
constexpr uint8_t bootPageProgram = 0xA2;
constexpr uint8_t bootBoot = 0xA3;
constexpr uint8_t bootWrite = 0xA4;
constexpr uint32_t flashAddress = 0x08005000;

constexpr int resetTimeoutMs = 100;
constexpr int rateTimeoutMs = 50;
constexpr int addDriveTimeoutMs = 2;
constexpr int beginTimeoutMs = 10;
constexpr int endTimeoutMs = 100;
constexpr int restartTimeoutMs = 100;
constexpr int probeTimeoutMs = 50;
constexpr int commandTimeoutMs = 500;

constexpr size_t pageSize = 2048;
constexpr size_t chunkSize = 64;
constexpr unsigned settleAfterResetUs = 5000;
constexpr unsigned pauseAfterWriteUs = 50;

uint8_t low(uint16_t v) { return static_cast<uint8_t>(v); }
uint8_t high(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

Exchange busExchange(uint8_t frameId, std::vector<uint8_t> frame, size_t answerLength,
                     int timeoutMs) {
    frame.insert(frame.begin(), frameId);
    // Bus frames expect an answer that starts with their own id followed by 1.
    return {frame, answerLength, timeoutMs, {frameId, 1}};
}

// The adapter's own wait for the drive, in one byte.
uint8_t adapterTimeout(int timeoutMs) {
    // 2 ms or less gives 3; anything longer gives 3 less, so 50 gives 47 and 100 gives 97.
    return static_cast<uint8_t>(timeoutMs <= 2 ? 3 : timeoutMs - 3);
}

// A command byte, then the value low byte first: five bytes in all, the shape of Uploader's
// commands.
std::vector<uint8_t> littleEndian(uint8_t first, uint32_t value) {
    return {first, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

void addPages(uint16_t canId, std::vector<Exchange>& script) {
    std::vector<uint8_t> page(pageSize);
    for (size_t offset = 0; offset < zk55_bin_len; offset += pageSize) {
        std::fill(page.begin(), page.end(), 0);
        // Zero-padding the tail matches Uploader::sendPage, so the chunks and the CRC cover a full
        // 2048-byte page.
        std::copy_n(zk55_bin + offset, std::min<size_t>(pageSize, zk55_bin_len - offset),
                    page.begin());
        for (size_t chunk = 0; chunk < pageSize; chunk += chunkSize) {
            script.push_back(bootloaderExchange(
                canId, std::vector<uint8_t>(page.begin() + chunk, page.begin() + chunk + chunkSize),
                commandTimeoutMs));
        }
        const uint32_t crc = zelvik::CalcCRC(page.data(), pageSize);
        script.push_back(bootloaderExchange(canId, littleEndian(bootWrite, crc), commandTimeoutMs));
        // The same 50 us pause that Uploader keeps after each write command.
        script.back().pauseUs = pauseAfterWriteUs;
    }
}

}  // namespace

bool Exchange::accepts(const uint8_t* answer) const {
    return std::memcmp(answer, answerStart.data(), answerStart.size()) == 0;
}

Exchange bootloaderExchange(uint16_t canId, const std::vector<uint8_t>& command, int timeoutMs) {
    // Generic header: frame id, command length, the adapter's timeout byte, then the CAN id low
    // byte first.
    std::vector<uint8_t> frame = {frameGeneric, static_cast<uint8_t>(command.size()),
                                  adapterTimeout(timeoutMs), low(canId), high(canId)};
    frame.insert(frame.end(), command.begin(), command.end());
    // The answer must start with the generic id, then 1, then "OK" with its terminating zero.
    return {frame, genericAnswerLength, timeoutMs, {frameGeneric, 1, 'O', 'K', 0}};
}

Exchange probeExchange(uint16_t canId) {
    return bootloaderExchange(canId, littleEndian(bootInit, flashAddress), probeTimeoutMs);
}

std::vector<Exchange> flashExchanges(uint16_t canId) {
    std::vector<Exchange> script = {
        busExchange(frameReset, {0}, 2, resetTimeoutMs),
        busExchange(frameRate, {rate1M}, 6, rateTimeoutMs),
        bootloaderExchange(canId, {driveRestartToBootloader, 0}, restartTimeoutMs),
        probeExchange(canId),
        bootloaderExchange(canId, littleEndian(bootPageProgram, 0), commandTimeoutMs)};
    // Only the reset exchange is followed by a settle pause.
    script.front().pauseUs = settleAfterResetUs;
    addPages(canId, script);
    script.push_back(bootloaderExchange(canId, littleEndian(bootBoot, 0), commandTimeoutMs));
    return script;
}

std::vector<Exchange> updateModeExchanges(const std::vector<uint16_t>& canIds) {
    std::vector<Exchange> script = {busExchange(frameReset, {0}, 2, resetTimeoutMs)};
    for (uint16_t id : canIds) {
        script.push_back(busExchange(frameAddDrive, {low(id), high(id)}, 2, addDriveTimeoutMs));
    }
    script.push_back(busExchange(frameBegin, {0}, 2, beginTimeoutMs));
    return script;
}

Exchange endUpdateModeExchange() { return busExchange(frameEnd, {0}, 2, endTimeoutMs); }

std::vector<uint8_t> idleUpdateFrame(const std::vector<uint16_t>& canIds) {
    // One leading frame id, then updateBlockSize bytes per drive: two drives give 1 + 2 ×
    // updateBlockSize bytes.
    std::vector<uint8_t> frame(1 + updateBlockSize * canIds.size(), 0);
    frame[0] = frameUpdate;
    for (size_t i = 0; i < canIds.size(); ++i) {
        // Each block holds the id's low and high bytes at 0 and 1, the length at 2 and the frame
        // id at 3; the rest stays zero.
        uint8_t* block = &frame[1 + updateBlockSize * i];
        block[blockIdAt] = low(canIds[i]);
        block[blockIdAt + 1] = high(canIds[i]);
        block[blockLengthAt] = idleLength;
        block[blockFrameIdAt] = driveIdle;
    }
    return frame;
}

bool everyDriveReplied(const std::vector<uint16_t>& canIds, const uint8_t* answer) {
    if (answer[0] != frameUpdate) {
        return false;
    }
    for (size_t i = 0; i < canIds.size(); ++i) {
        const uint8_t* block = answer + 1 + updateBlockSize * i;
        // Blocks are read in canIds order, so a drive that answers in another slot counts as not
        // replied.
        if ((block[blockIdAt] | block[blockIdAt + 1] << 8) != canIds[i] ||
            block[blockFrameIdAt] != driveReply) {
            return false;
        }
    }
    return true;
}
