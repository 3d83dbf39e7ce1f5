#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Every frame the simulated adapter received and every answer it sent, with
// a monotonic time stamp. Safe to use from several threads.
class FrameLog {
public:
    enum class Direction { FromHost, ToHost };

    struct Entry {
        Direction direction;
        std::vector<uint8_t> bytes;
        uint64_t timeUs;  // since the log was created
    };

    FrameLog();

    void record(Direction direction, const std::vector<uint8_t>& bytes);
    std::vector<Entry> entries() const;
    std::vector<std::vector<uint8_t>> framesFromHost() const;
    std::vector<std::vector<uint8_t>> answersToHost() const;
    void clear();

    // One line a frame: "<time us> RX|TX <hex bytes>".
    std::string toText() const;
    bool writeFile(const std::string& path) const;

    static std::string hex(const std::vector<uint8_t>& bytes);

private:
    std::vector<std::vector<uint8_t>> select(Direction direction) const;

    const std::chrono::steady_clock::time_point start;
    mutable std::mutex mutex;
    std::vector<Entry> log;
};

}  // namespace sim
