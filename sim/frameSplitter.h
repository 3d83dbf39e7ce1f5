#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// Cuts the byte stream of a serial link into adapter frames. The link does
// not delimit frames, so the length comes from the frame id: 2 bytes for
// frames 1, 2, 6, 7 and 9, 3 for frame 3, 5 plus byte 1 for frame 4, and
// 1 + 36 per drive registered with the adapter for frame 8; a sealed link
// adds 4 seal bytes. A byte that cannot begin a frame (the UART wake-up
// bytes 0x55 among them) is dropped. When the stream stops in the middle
// of a frame for longer than the quiet gap, what has arrived is taken as the
// frame, so a frame 8 for another number of drives is still answered.
class FrameSplitter {
public:
    FrameSplitter(bool sealed, std::function<size_t()> registeredDrives);

    // Complete frames among the bytes received so far.
    std::vector<std::vector<uint8_t>> feed(const uint8_t* bytes, size_t count);
    // The pending partial frame after a quiet gap, or nothing.
    std::vector<uint8_t> takePartial();
    bool hasPartial() const { return !pending.empty(); }
    size_t droppedBytes() const { return dropped; }

private:
    // 0 while the length is not yet known.
    size_t expectedLength() const;

    bool sealed;
    std::function<size_t()> registeredDrives;
    std::vector<uint8_t> pending;
    size_t dropped = 0;
};

}  // namespace sim
