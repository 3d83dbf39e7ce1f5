#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One exchange with the adapter as the library makes it: the frame, the
// answer length it asks for, the host's time-out, the bytes the answer must
// begin with, and the pause before the next frame.
struct Exchange {
    std::vector<uint8_t> frame;
    size_t answerLength;
    int timeoutMs;
    std::vector<uint8_t> answerStart;
    unsigned pauseUs = 0;

    bool accepts(const uint8_t* answer) const;
};

constexpr size_t genericHeaderLength = 5;  // before the drive payload
constexpr size_t genericAnswerLength = 66;
constexpr size_t updateBlockSize = 36;

// A bootloader command in a generic frame, answered "OK" by the drive.
Exchange bootloaderExchange(uint16_t canId, const std::vector<uint8_t>& command, int timeoutMs);

// The bootloader probe, answered "OK" by a drive waiting in its bootloader.
Exchange probeExchange(uint16_t canId);

// Everything ZELVIK_CAN_Flasher --id <canId> --baud 1M sends, byte for byte:
// adapter set-up, restart, probe, the embedded image page by page, boot.
std::vector<Exchange> flashExchanges(uint16_t canId);

// Reset, one add-drive frame per id, begin: the adapter then answers update
// frames for exactly these drives.
std::vector<Exchange> updateModeExchanges(const std::vector<uint16_t>& canIds);
Exchange endUpdateModeExchange();

// The update frame of idle command blocks that the library sends for freshly
// added drives, and whether its answer holds a reply block from each.
std::vector<uint8_t> idleUpdateFrame(const std::vector<uint16_t>& canIds);
bool everyDriveReplied(const std::vector<uint16_t>& canIds, const uint8_t* answer);
