#include "sim/timingModel.h"

namespace sim {

namespace {
constexpr double nominalMbps = 1.0;
// SOF, 11-bit id, RRS, IDE, FDF, res, BRS.
constexpr unsigned arbitrationBits = 17;
// CRC delimiter, ACK slot, ACK delimiter, end of frame, interframe space.
constexpr unsigned trailerBits = 1 + 1 + 1 + 7 + 3;
constexpr size_t fdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
}  // namespace

size_t TimingModel::canFdLength(size_t payloadBytes) {
    for (size_t length : fdLengths) {
        if (payloadBytes <= length) {
            return length;
        }
    }
    return 64;
}

double TimingModel::canFdFrameUs(size_t payloadBytes, uint8_t dataRateMbps) {
    const size_t n = canFdLength(payloadBytes);
    const unsigned crcBits = n > 16 ? 21 : 17;
    // Stuff count (4 bits) and CRC carry a fixed stuff bit every 4 bits.
    const unsigned crcField = 4 + crcBits + (4 + crcBits + 3) / 4;
    const unsigned headerAndData = 1 + 4 + 8 * static_cast<unsigned>(n);  // ESI, DLC, data
    const unsigned dataBits = headerAndData + headerAndData / 4 + crcField;
    const unsigned nominalBits = arbitrationBits + (arbitrationBits - 1) / 4 + trailerBits;
    const double rate = dataRateMbps ? dataRateMbps : nominalMbps;
    return nominalBits / nominalMbps + dataBits / rate;
}

}  // namespace sim
