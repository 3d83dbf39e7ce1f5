#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace looptest {

// Polls until the condition holds or a generous limit passes; the loop runs
// on a shared, noisy machine, so only the outcome is asserted, never speed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace looptest
