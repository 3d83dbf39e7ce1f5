/*
 * Stands in for the USB transport in the same process: transmit passes the command to the adapter,
 * schedules every byte of its reply (and of a second copy, if asked) at the reply's due time in a
 * queue sorted by time, and, when an answer is awaited, reads through receive. receive empties
 * rxBuffer and takes due bytes, sleeping until the next one while any is due before the time-out.
 * All of transmit's outcomes pass through manageMsgErrors.
 */
#include "sim/simBus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "bus.h"

namespace sim {

SimBus::SimBus(Adapter& a) : adapter(a), id(serialHash(a.serial())) { busType = zelvik::USB; }

unsigned long SimBus::serialHash(const std::string& serial) {
    // Starts at 5381 and for each character multiplies by 33 and adds the char's value, wrapping
    // on overflow; e.g. "A" gives 5381 * 33 + 65 = 177638.
    unsigned long h = 5381;
    for (char c : serial) {
        h = h * 33 + static_cast<unsigned long>(static_cast<long>(c));
    }
    return h;
}

bool SimBus::transmit(char* buffer, int commandLen, bool waitForResponse, int timeoutMs,
                      int responseLen, bool faultVerbose) {
    if (vanished) {
        std::cout << "[USB] Writing to USB Device failed. Device Unavailable! Error " << EIO
                  << " from tcgetattr: " << zelvik::errorText(EIO) << std::endl;
        return manageMsgErrors(false);
    }
    // A negative length gives an empty frame.
    const std::vector<uint8_t> frame(buffer, buffer + std::max(commandLen, 0));
    const auto reply = adapter.exchange(frame, Adapter::Link::Raw);
    if (reply) {
        // Both times count from this call, so a copy arrives copyAfterUs after the first.
        const auto at = Clock::now() + std::chrono::microseconds(reply->delayUs);
        enqueue(reply->bytes, at);
        if (reply->copyAfterUs) {
            enqueue(reply->bytes, at + std::chrono::microseconds(*reply->copyAfterUs));
        }
    }
    if (!waitForResponse) {
        return manageMsgErrors(true);
    }
    const bool ok = receive(responseLen, timeoutMs, false, faultVerbose);
    if (!ok && faultVerbose) {
        std::cout << "[USB] Did not receive response from USB Device." << std::endl;
    }
    return manageMsgErrors(ok);
}

// Behind every byte due by then, so a late answer does not hold back one due
// before it.
void SimBus::enqueue(const std::vector<uint8_t>& bytes, Clock::time_point at) {
    std::vector<Arrival> arrivals;
    arrivals.reserve(bytes.size());
    for (uint8_t b : bytes) {
        arrivals.push_back({b, at});
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    // Compares times only, so the bytes of one answer stay together and answers due at the same
    // moment keep the order they were enqueued in.
    const auto pos =
        std::upper_bound(inputQueue.begin(), inputQueue.end(), at,
                         [](Clock::time_point t, const Arrival& a) { return t < a.at; });
    inputQueue.insert(pos, arrivals.begin(), arrivals.end());
}

size_t SimBus::takeArrived(size_t wanted) {
    std::lock_guard<std::mutex> lock(queueMutex);
    const auto now = Clock::now();
    size_t taken = 0;
    // Stops at the first byte not yet due; bytes go after those this read already holds.
    while (taken < wanted && !inputQueue.empty() && inputQueue.front().at <= now) {
        rxBuffer[bytesReceived + taken] = static_cast<char>(inputQueue.front().byte);
        inputQueue.pop_front();
        ++taken;
    }
    return taken;
}

bool SimBus::nextArrivalBefore(Clock::time_point deadline, Clock::time_point& when) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (inputQueue.empty() || inputQueue.front().at > deadline) {
        return false;
    }
    when = inputQueue.front().at;
    return true;
}

bool SimBus::receive(int responseLen, int timeoutMs, bool, bool) {
    std::lock_guard<std::mutex> lock(rxMutex);
    std::memset(rxBuffer, 0, rxClearedSize);
    bytesReceived = 0;
    if (timeoutMs <= 0 || responseLen <= 0) {
        return false;
    }
    // A length above rxBufferSize is cut to it.
    const int wanted = std::min(responseLen, rxBufferSize);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytesReceived < wanted) {
        bytesReceived += static_cast<int32_t>(takeArrived(wanted - bytesReceived));
        if (bytesReceived == wanted) {
            break;
        }
        Clock::time_point next;
        if (nextArrivalBefore(deadline, next)) {
            std::this_thread::sleep_until(next);
            continue;
        }
        // Nothing more is due before the deadline: return now with what arrived, or, when waiting
        // out time-outs, sleep to the deadline and take once more whatever became due.
        if (waitOutTimeouts) {
            std::this_thread::sleep_until(deadline);
            bytesReceived += static_cast<int32_t>(takeArrived(wanted - bytesReceived));
        }
        break;
    }
    // A short read still counts as success.
    return bytesReceived > 0;
}

}  // namespace sim
