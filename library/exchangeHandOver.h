#pragma once

#include <condition_variable>
#include <mutex>

namespace zelvik {

// Keeps the caller's exchanges and the update loop's cycles apart on the one
// transport and its one receive buffer, so that each side reads only its own
// answer.
//
// States:
// - idle: no cycle in flight, no caller exchange;
// - cycle in flight: from claimCycle, before the update frame is sent, to
//   releaseCycle, once its answer is unpacked or given up;
// - caller exchanges: one or more running or waiting (an exchange may run
//   inside another on the caller's thread, e.g. a rate frame inside the
//   rate request).
// Rules:
// - a caller exchange waits while a cycle is in flight; one nested inside a
//   running exchange never waits (no cycle can be in flight then);
// - a cycle starts only when none is in flight and no caller exchange runs
//   or waits, so a waiting caller goes before the next cycle;
// - releasing a cycle and ending a caller exchange wake whoever waits.
// Threads: the caller's thread holds CallerTurns; the loop's transmitter
// claims each cycle, and whichever loop thread takes its answer releases it.
// Everything here is guarded by `mutex`; no lock is held across I/O.
class ExchangeHandOver {
public:
    // One caller exchange, for the life of the object.
    class CallerTurn {
    public:
        explicit CallerTurn(ExchangeHandOver& turns);
        ~CallerTurn();
        CallerTurn(const CallerTurn&) = delete;
        CallerTurn& operator=(const CallerTurn&) = delete;

    private:
        ExchangeHandOver& handOver;
    };

    void claimCycle();
    void releaseCycle();

    bool cycleInFlight() const;
    // Caller exchanges running or waiting.
    int callerExchanges() const;

private:
    void enterCaller();
    void leaveCaller();

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool inFlight = false;
    int callers = 0;
};

}  // namespace zelvik
