#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Wire time of the simulated CAN-FD bus. Off by default so that tests run
// at full speed; benchmarks switch it on.
struct TimingModel {
    bool enabled = false;
    uint32_t linkLatencyUs = 0;      // host to adapter, each way
    uint32_t driveTurnaroundUs = 0;  // from a drive's frame to its answer

    // One CAN-FD frame with an 11-bit id and bit-rate switching: arbitration
    // and end of frame at 1 Mbit/s nominal, data phase at the data rate,
    // worst-case stuff bits, the CRC field with its fixed stuff bits and the
    // interframe space. The payload is rounded up to a valid CAN-FD length.
    static double canFdFrameUs(size_t payloadBytes, uint8_t dataRateMbps);
    static size_t canFdLength(size_t payloadBytes);
};

}  // namespace sim
