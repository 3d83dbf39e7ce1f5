#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/adapter.h"

namespace sim {

// The simulated adapter as an SPI slave. Each clock() call is one
// chip-select period: `len` bytes go out of `mosi` while `len` bytes come
// into `miso`. A period that carries a sealed frame gets zero bytes back;
// the sealed answer then waits until the master polls: after
// pollsBeforeAnswer periods of zero bytes, the next periods clock the answer
// out, and zero bytes once it is through. An update frame (8) is answered in
// the same period, full duplex. A frame with a bad seal gets no answer.
// clock() may be called from any thread.
class SpiSlave {
public:
    explicit SpiSlave(Adapter& adapter);

    void clock(const uint8_t* mosi, uint8_t* miso, size_t len);
    void setPollsBeforeAnswer(unsigned polls);

private:
    std::vector<uint8_t> frameIn(const uint8_t* mosi, size_t len) const;

    Adapter& adapter;
    std::mutex mutex;
    unsigned pollsBeforeAnswer = 0;
    unsigned pollsLeft = 0;
    std::vector<uint8_t> answer;
    size_t answerAt = 0;
};

}  // namespace sim
