/*
 * Serves each chip-select period through the shared adapter while holding the mutex. A period with
 * any nonzero byte is a new frame: any answer still pending is dropped, the frame is exchanged,
 * and the answer is kept for later polls, unless the frame is an update frame. Periods that are
 * all zero first count down the poll delay, then copy out the kept answer piece by piece.
 */
#include "sim/spiSlave.h"

#include <algorithm>
#include <cstring>

#include "crc.h"
#include "sim/frameSplitter.h"

namespace sim {

namespace {
constexpr uint8_t frameUpdate = 8;
}

SpiSlave::SpiSlave(Adapter& a) : adapter(a) {}

void SpiSlave::setPollsBeforeAnswer(unsigned polls) {
    std::lock_guard<std::mutex> lock(mutex);
    pollsBeforeAnswer = polls;
}

// The frame is the whole period, unless the master clocked zero fill behind
// it; then its length comes from its id.
std::vector<uint8_t> SpiSlave::frameIn(const uint8_t* mosi, size_t len) const {
    std::vector<uint8_t> whole(mosi, mosi + len);
    Crc crc;
    // A good seal over the whole period takes it as it is; otherwise the splitter cuts the first
    // frame off the zero fill, and the whole period is passed on if it finds none.
    if (crc.checkCrcBuf(reinterpret_cast<char*>(whole.data()), static_cast<unsigned>(len))) {
        return whole;
    }
    FrameSplitter splitter(true, [this] { return adapter.registeredIds().size(); });
    const auto frames = splitter.feed(mosi, len);
    return frames.empty() ? whole : frames.front();
}

void SpiSlave::clock(const uint8_t* mosi, uint8_t* miso, size_t len) {
    std::lock_guard<std::mutex> lock(mutex);
    // MISO is zeroed first, so every early return clocks out zeros.
    std::memset(miso, 0, len);
    const bool carriesFrame = std::any_of(mosi, mosi + len, [](uint8_t b) { return b != 0; });
    if (!carriesFrame) {
        if (answerAt < answer.size()) {
            if (pollsLeft > 0) {
                --pollsLeft;
                return;
            }
            // A 10-byte answer over 4-byte periods goes out as 4, 4 and then 2 bytes followed by
            // two zeros.
            const size_t n = std::min(len, answer.size() - answerAt);
            std::memcpy(miso, &answer[answerAt], n);
            answerAt += n;
        }
        return;
    }
    // A new frame drops any answer not yet fully clocked out.
    answer.clear();
    answerAt = 0;
    const std::vector<uint8_t> frame = frameIn(mosi, len);
    const auto reply = adapter.exchange(frame, Adapter::Link::Sealed);
    if (!reply) {
        return;
    }
    if (frame[0] == frameUpdate) {
        std::memcpy(miso, reply->bytes.data(), std::min(len, reply->bytes.size()));
        return;
    }
    answer = reply->bytes;
    pollsLeft = pollsBeforeAnswer;
}

}  // namespace sim
