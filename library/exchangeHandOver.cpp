/*
 * Keeps caller exchanges and update cycles apart with one mutex, a count of callers and an
 * in-flight flag. One condition variable wakes every waiter whenever either of them changes.
 * CallerTurn enters when it is constructed and leaves when it is destroyed.
 */
#include "exchangeHandOver.h"

namespace zelvik {

ExchangeHandOver::CallerTurn::CallerTurn(ExchangeHandOver& turns) : handOver(turns) {
    handOver.enterCaller();
}

ExchangeHandOver::CallerTurn::~CallerTurn() { handOver.leaveCaller(); }

void ExchangeHandOver::enterCaller() {
    std::unique_lock<std::mutex> lock(mutex);
    // Counted while it waits, too, so that the next cycle lets it go first.
    ++callers;
    // A nested turn passes at once, because claimCycle sets inFlight only while callers is zero
    // and the outer turn keeps it above zero.
    changed.wait(lock, [this] { return !inFlight; });
}

void ExchangeHandOver::leaveCaller() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        --callers;
    }
    changed.notify_all();
}

void ExchangeHandOver::claimCycle() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !inFlight && callers == 0; });
    inFlight = true;
}

void ExchangeHandOver::releaseCycle() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        inFlight = false;
    }
    changed.notify_all();
}

bool ExchangeHandOver::cycleInFlight() const {
    std::lock_guard<std::mutex> lock(mutex);
    return inFlight;
}

int ExchangeHandOver::callerExchanges() const {
    std::lock_guard<std::mutex> lock(mutex);
    return callers;
}

}  // namespace zelvik
