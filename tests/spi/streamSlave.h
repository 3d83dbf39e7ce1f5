#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// An SPI slave that clocks out a queue of bytes, and zero bytes once the
// queue is empty, whatever the master sends.
class StreamSlave {
public:
    void queue(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }
    void queueIdle(size_t count) { queue(std::vector<uint8_t>(count, 0)); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        pending.clear();
    }

    void clock(const uint8_t*, uint8_t* miso, size_t len) {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < len; ++i) {
            miso[i] = 0;
            if (!pending.empty()) {
                miso[i] = pending.front();
                pending.pop_front();
            }
        }
    }

private:
    std::mutex mutex;
    std::deque<uint8_t> pending;
};
