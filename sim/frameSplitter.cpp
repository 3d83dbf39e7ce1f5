/*
 * Gathers bytes into a pending frame and hands the frame out once it reaches the length its id
 * byte gives; bytes that arrive between frames and cannot start one are counted, not kept.
 */
#include "sim/frameSplitter.h"

namespace sim {

namespace {
constexpr size_t sealSize = 4;
constexpr size_t blockSize = 36;
}  // namespace

FrameSplitter::FrameSplitter(bool isSealed, std::function<size_t()> drives)
    : sealed(isSealed), registeredDrives(std::move(drives)) {}

size_t FrameSplitter::expectedLength() const {
    size_t body = 0;
    switch (pending[0]) {
        case 1:
        case 2:
        case 6:
        case 7:
        case 9:
            body = 2;
            break;
        case 3:
            body = 3;
            break;
        case 4:
            if (pending.size() < 2) {
                return 0;
            }
            body = 5 + pending[1];
            break;
        case 8:
            // The drive count is read through the callback each time, so it follows drives added
            // after construction; e.g. 2 drives on a raw link give 1 + 72 = 73 bytes.
            body = 1 + blockSize * registeredDrives();
            break;
        default:
            return 0;
    }
    return body + (sealed ? sealSize : 0);
}

std::vector<std::vector<uint8_t>> FrameSplitter::feed(const uint8_t* bytes, size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        const bool startsFrame = (b >= 1 && b <= 4) || (b >= 6 && b <= 9);
        if (pending.empty() && !startsFrame) {
            ++dropped;
            continue;
        }
        pending.push_back(b);
        const size_t length = expectedLength();
        // Only frame 4 before its second byte has length 0 here, since every other id that passes
        // startsFrame has a fixed case.
        if (length != 0 && pending.size() == length) {
            frames.push_back(std::move(pending));
            pending.clear();
        }
    }
    return frames;
}

std::vector<uint8_t> FrameSplitter::takePartial() {
    std::vector<uint8_t> partial = std::move(pending);
    pending.clear();
    return partial;
}

}  // namespace sim
