/*
 * Link-time wraps of read() and ppoll() that let a test stage a descheduled reader.
 * holdAfterNextRead arms one plan under heldMutex, and the next read of that descriptor takes it
 * out again, so only that one read is held. Every ppoll() bumps a shared counter, and PollWatch
 * compares the counter with the value it saw when built.
 */
#include "descheduledIo.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

extern "C" {
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __wrap_read(int fd, void* buffer, size_t count);
int __real_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
int __wrap_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
}

namespace {

struct HeldRead {
    int fd = -1;
    std::chrono::milliseconds hold{0};
    std::function<void()> meanwhile;
};

std::mutex heldMutex;
HeldRead held;
// Counts the ppoll() calls begun by any thread. It is not reset, so each PollWatch compares it
// with its own snapshot.
std::atomic<long> waitsBegun{0};

// Disarms as it hands the plan out, so that only one read is held.
HeldRead takeHeldRead(int fd) {
    std::lock_guard<std::mutex> lock(heldMutex);
    if (held.fd != fd) {
        return {};
    }
    return std::exchange(held, HeldRead{});
}

}  // namespace

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    // The real read happens first, so the caller is held with the bytes already taken, as a thread
    // descheduled between two bursts would be.
    const ssize_t n = __real_read(fd, buffer, count);
    const HeldRead plan = takeHeldRead(fd);
    // An unmatched descriptor gets a default plan with no callback, so it returns at once. A plan
    // armed with an empty callback skips the sleep as well.
    if (plan.meanwhile) {
        plan.meanwhile();
        std::this_thread::sleep_for(plan.hold);
    }
    return n;
}

int __wrap_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    // The counter rises before the call can block, so a watcher learns of the wait as soon as it
    // begins.
    ++waitsBegun;
    return __real_ppoll(fds, count, timeout, mask);
}

namespace zelvik_test {

void holdAfterNextRead(int fd, std::chrono::milliseconds hold, std::function<void()> meanwhile) {
    std::lock_guard<std::mutex> lock(heldMutex);
    held = HeldRead{fd, hold, std::move(meanwhile)};
}

PollWatch::PollWatch() : waitsBefore(waitsBegun) {}

bool PollWatch::waitForAWait(int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checks the counter every millisecond until it differs from the snapshot. Any thread's ppoll
    // counts, including unrelated ones.
    while (waitsBegun == waitsBefore) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zelvik_test
