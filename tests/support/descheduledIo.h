#pragma once

#include <chrono>
#include <functional>

namespace zelvik_test {

// Stand-ins for read() and ppoll() in a test binary that links
// zelvik_descheduled_io (link-time wraps; the library is linked unchanged).
// They play what a loaded machine does to a reader of the port: it is
// descheduled between two bursts, and it waits where another thread cannot
// see it. Unarmed, both pass every call through.

// The next read() of `fd` takes what is waiting, runs `meanwhile`, then holds
// its caller for `hold` before returning what it took.
void holdAfterNextRead(int fd, std::chrono::milliseconds hold, std::function<void()> meanwhile);

// Notes the ppoll() waits that any thread begins from its construction on.
class PollWatch {
public:
    PollWatch();
    // True once some thread has begun a wait; false when `timeoutMs` passes
    // first.
    bool waitForAWait(int timeoutMs) const;

private:
    long waitsBefore;
};

}  // namespace zelvik_test
