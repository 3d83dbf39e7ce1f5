/*
 * Runs the drive bootloader's flash sequence over the adapter's generic CAN-FD exchange. perform
 * resets the page state and target id and may first ask the drive to restart into its bootloader.
 * It then moves the adapter to 1 Mbit/s and probes up to four times. After the page-program
 * command, each 2048-byte page goes out through sendPage as 32 chunks of 64 bytes, followed by a
 * write command carrying the page's CRC; the boot command comes last. Every exchange passes
 * through command, which checks for a stop signal after each one, so a stop lands between
 * exchanges.
 */
#include "uploader.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "register.h"
#include "skelda.h"
#include "stopSignals.h"
#include "zk55Image.inc"

namespace zelvik {

namespace {

constexpr int pageSize = 2048;
constexpr int chunkSize = 64;
constexpr int frameBufferSize = 64;

constexpr unsigned char BOOT_FRAME_INIT = 0xA1;
constexpr unsigned char BOOT_FRAME_PAGE_PROGRAM = 0xA2;
constexpr unsigned char BOOT_FRAME_BOOT = 0xA3;
constexpr unsigned char BOOT_FRAME_WRITE = 0xA4;

constexpr uint32_t flashAddress = 0x08005000;

constexpr int resetTimeoutMs = 100;
constexpr int initTimeoutMs = 50;
constexpr int commandTimeoutMs = 500;
constexpr int probeAttempts = 4;
constexpr useconds_t pauseAfterWriteUs = 50;

struct CrcTable {
    uint32_t entry[256];
    // Built at compile time: each entry is its index shifted into the top byte and run through
    // eight MSB-first steps of the polynomial; the static_assert pins entry 1 to the polynomial
    // itself.
    constexpr CrcTable() : entry() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t reg = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
            }
            entry[i] = reg;
        }
    }
};

constexpr CrcTable crc_table;
static_assert(crc_table.entry[1] == 0x04C11DB7u, "MSB-first table of 0x04C11DB7");

void putLittleEndian(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

uint32_t CalcCRC(unsigned char* bytes, unsigned int length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < length; ++i) {
        // No final inversion follows the 0xFFFFFFFF start, so the register is returned as it
        // stands.
        crc = (crc << 8) ^ crc_table.entry[((crc >> 24) ^ bytes[i]) & 0xFF];
    }
    return crc;
}

void printProgress(double fraction) {
    static const char bar[] = "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
    // For 0.5 this gives percent 50, 30 filled bars and a 30-space gap, so the bar always spans 60
    // characters.
    const int percent = static_cast<int>(fraction * 100);
    const int filled = static_cast<int>(fraction * 60);
    const int gap = 60 - filled;
    printf("\r[SKELDA] %3d%% [%.*s%*s] Downloading... ", percent, filled, bar, gap, "");
    // Only a finished bar ends the line, through puts' newline; every earlier call returns to the
    // line's start and overwrites it.
    if (std::fabs(fraction - 1) < 0.00001) {
        puts("\r");
    }
    fflush(stdout);
}

Uploader::Uploader(Skelda* adapter) : adapter(adapter) {}

bool Uploader::perform(int canId, bool directly) {
    binLen = static_cast<int32_t>(zk55_bin_len);
    // Rounds up: a 5000-byte image gives (5000 + 2047) / 2048 = 3 pages, the last one partly
    // filled.
    pageCount = (binLen + pageSize - 1) / pageSize;
    currentPage = 0;
    this->canId = canId;

    if (!directly) {
        sendResetCmd();
    }
    // The bootloader only listens at 1 Mbit/s; the caller sets the rate back.
    if (adapter->getCurrentBaudrate() != BAUD_1M) {
        adapter->configSkeldaBaudrate(BAUD_1M, false);
    }

    bool detected = false;
    // Stops at the first answered probe, after at most probeAttempts tries.
    for (int attempt = 0; attempt < probeAttempts && !detected; ++attempt) {
        detected = sendInitCmd(directly);
    }
    // Short-circuit: the page-program command is only sent once the bootloader has answered a
    // probe.
    if (!detected || !sendPageProgCmd()) {
        return false;
    }

    while (currentPage < pageCount) {
        if (!sendPage()) {
            std::cout << std::endl;
            return false;
        }
        // sendPage has already advanced currentPage, so the last page reports 1.0 and ends the
        // progress line.
        printProgress(static_cast<double>(currentPage) / static_cast<double>(pageCount));
    }
    sendBootCmd();
    return true;
}

bool Uploader::command(const unsigned char* bytes, int length, int timeoutMs) {
    char tx[frameBufferSize] = {};
    char rx[frameBufferSize] = {};
    // length must not exceed frameBufferSize. rx starts zeroed, so an exchange that writes nothing
    // into it reads as a refusal.
    std::memcpy(tx, bytes, static_cast<size_t>(length));
    adapter->sendGenericFDCanFrame(static_cast<unsigned short>(canId), length, tx, rx, timeoutMs);
    stopIfRequested();
    return rx[0] == 'O' && rx[1] == 'K' && rx[2] == 0;
}

bool Uploader::commandOrReport(unsigned char commandByte, const char* failureLine) {
    const unsigned char frame[5] = {commandByte};
    if (command(frame, sizeof frame, commandTimeoutMs)) {
        return true;
    }
    std::cout << std::endl << failureLine << std::endl;
    return false;
}

void Uploader::sendResetCmd() {
    std::cout << "[SKELDA] Entering bootloader mode..." << std::endl;
    char tx[frameBufferSize] = {static_cast<char>(DRIVE_FRAME_RESTART_TO_BOOTLOADER), 0x00};
    char rx[frameBufferSize] = {};
    const bool answered = adapter->sendGenericFDCanFrame(static_cast<unsigned short>(canId), 2, tx,
                                                         rx, resetTimeoutMs);
    stopIfRequested();
    // A missing answer is only reported; the probes that follow decide whether the drive is in its
    // bootloader.
    if (!answered) {
        // Scripts and operators match this text as it stands, spelling included.
        std::cout << "[SKELDA] Error while sendind bootloader enter command! Checking if not "
                     "already in bootloader mode..."
                  << std::endl;
    }
}

bool Uploader::sendInitCmd(bool directly) {
    if (!directly) {
        std::cout << "[SKELDA] Detecting bootloader mode..." << std::endl;
    }
    unsigned char init[5] = {BOOT_FRAME_INIT};
    putLittleEndian(init + 1, flashAddress);
    bool ok = false;
    try {
        ok = command(init, sizeof init, initTimeoutMs);
    } catch (const char*) {
        // The transport throws once failures pile up and probing goes on,
        // so this is the one place where a stop signal must be looked for
        // after a thrown exchange too.
        stopIfRequested();
    }
    if (ok) {
        std::cout << "[SKELDA] Bootloader detected!" << std::endl;
        return true;
    }
    if (!directly) {
        std::cout << "[SKELDA] Bootloader mode could not be entered!" << std::endl;
    }
    return false;
}

bool Uploader::sendPageProgCmd() {
    return commandOrReport(BOOT_FRAME_PAGE_PROGRAM,
                           "[SKELDA] Error while sending page program command!");
}

bool Uploader::sendPage() {
    unsigned char page[pageSize] = {};
    const uint32_t left = zk55_bin_len - static_cast<uint32_t>(currentPage) * pageSize;
    // The image's tail is copied into a zeroed page. With 5000 bytes, page 2 gets 904 bytes and
    // 1144 zeros, yet all 32 chunks and the CRC still cover the full 2048 bytes.
    const uint32_t n = left <= pageSize - 1 ? left : pageSize;
    std::memcpy(page, zk55_bin + static_cast<size_t>(currentPage) * pageSize, n);

    for (int chunk = 0; chunk < pageSize / chunkSize; ++chunk) {
        if (!command(page + static_cast<ptrdiff_t>(chunk) * chunkSize, chunkSize,
                     commandTimeoutMs)) {
            std::cout << std::endl << "[SKELDA] Sending Page " << currentPage << " failed!";
            return false;
        }
    }
    ++currentPage;
    return sendWriteCmd(page, pageSize);
}

bool Uploader::sendWriteCmd(unsigned char* page, int length) {
    unsigned char write[5] = {BOOT_FRAME_WRITE};
    putLittleEndian(write + 1, CalcCRC(page, static_cast<unsigned int>(length)));
    const bool ok = command(write, sizeof write, commandTimeoutMs);
    // The pause follows every write command, whether it was answered or not.
    usleep(pauseAfterWriteUs);
    if (ok) {
        return true;
    }
    std::cout << std::endl << "[SKELDA] CRC fail!";
    return false;
}

bool Uploader::sendBootCmd() {
    return commandOrReport(BOOT_FRAME_BOOT, "[SKELDA] Error while sending boot command!");
}

}  // namespace zelvik
