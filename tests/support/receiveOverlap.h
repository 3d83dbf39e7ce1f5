#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "bus.h"
#include "descheduledIo.h"
#include "ptyFixture.h"

namespace zelvik_test {

// One thread waits in receive for an answer that never comes; once it is
// waiting, a second thread sends a request that waits for its own answer.
// Answers how long after the receive began the request reached the adapter
// (`requestLen` bytes on the wire), or -1 when it never came. A transport
// that keeps the two apart holds the request until the receive has returned,
// `receiveTimeoutMs` later at the earliest.
inline long msUntilARequestPassesAWaitingReceive(zelvik::Bus& transport, FakeAcm& adapter,
                                                 size_t requestLen, int receiveTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const PollWatch watch;
    const Clock::time_point started = Clock::now();
    std::thread receiver([&] { transport.receive(2, receiveTimeoutMs, true, false); });
    long arrivedMs = -1;
    if (watch.waitForAWait(5000)) {
        std::thread sender([&] {
            char frame[8] = {0x06};
            transport.transmit(frame, 1, true, 50, 2, false);
        });
        const bool arrived =
            adapter.receive(requestLen, 10 * receiveTimeoutMs).size() == requestLen;
        const auto since = Clock::now() - started;
        if (arrived) {
            arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        }
        sender.join();
    }
    receiver.join();
    return arrivedMs;
}

}  // namespace zelvik_test
