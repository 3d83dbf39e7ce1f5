#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sim/adapter.h"
#include "sim/frameSplitter.h"
#include "sim/pty.h"
#include "sim/simOptions.h"

namespace sim {

// Serves one simulated adapter on a pseudo-terminal, single-threaded: puts
// the stale bytes in the host's input queue, reads the host's bytes, cuts
// them into frames, writes each answer when its wire time (and any injected
// delay) has passed, and at the end writes the image files and the frame log.
class Server {
public:
    Server(const Options& opts, Adapter& a);
    ~Server();

    // Until `stop` is set (or the host ends it through standard input).
    // Answers the exit status.
    int run(volatile std::sig_atomic_t& stop);

private:
    using Clock = std::chrono::steady_clock;
    struct Scheduled {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    void announce();
    void createLink();
    void removeLink();
    void readHost();
    bool readControl();
    void handle(const std::vector<uint8_t>& frame);
    void writeDue();
    void writeAll(const std::vector<uint8_t>& bytes);
    void vanish();
    void vanishOnceRead();
    timespec untilNextWake() const;
    bool writeOutputs() const;

    const Options& options;
    Adapter& adapter;
    Pty pty;
    FrameSplitter splitter;
    std::vector<Scheduled> scheduled;
    Clock::time_point lastByte;
    unsigned framesHandled = 0;
    std::string udevRecord;
    bool linkCreated = false;
    std::optional<Clock::time_point> vanishBy;
    bool answerSeenUnread = false;
};

}  // namespace sim
