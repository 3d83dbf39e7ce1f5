// The hand-over between the caller's exchanges and the loop's cycles, on
// threads of the test's own; each waits for a state of the hand-over, never
// for a time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchangeHandOver.h"

namespace {

using zelvik::ExchangeHandOver;

// Collects event names from several threads under one mutex; all() hands back a copy taken under
// the lock, so a test can compare the order in which the threads reached their steps.
class Journal {
public:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;
};

// Spins with yield instead of sleeping, so a test waits only for a state of the hand-over; a
// condition that never comes true hangs the test rather than failing it.
template <typename Condition>
void waitUntil(Condition condition) {
    while (!condition()) std::this_thread::yield();
}

TEST(ExchangeHandOver, StartsIdle) {
    ExchangeHandOver handOver;
    EXPECT_FALSE(handOver.cycleInFlight());
    EXPECT_EQ(handOver.callerExchanges(), 0);
}

TEST(ExchangeHandOver, ACallerWaitsForTheCycleInFlight) {
    ExchangeHandOver handOver;
    handOver.claimCycle();
    std::atomic<bool> entered{false};
    std::thread caller([&] {
        ExchangeHandOver::CallerTurn turn(handOver);
        entered = true;
    });
    // The count reaching 1 is taken to mean the caller is inside the CallerTurn constructor and
    // waiting there, which is why entered must still be false.
    waitUntil([&] { return handOver.callerExchanges() == 1; });
    EXPECT_FALSE(entered) << "the caller exchanged while a cycle was in flight";
    handOver.releaseCycle();
    caller.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(handOver.callerExchanges(), 0);
}

// Otherwise the loop, which claims its next cycle at once, would starve the
// caller.
TEST(ExchangeHandOver, AWaitingCallerGoesBeforeTheNextCycle) {
    ExchangeHandOver handOver;
    Journal journal;
    std::promise<void> callerMayLeave;
    handOver.claimCycle();
    std::thread caller([&] {
        ExchangeHandOver::CallerTurn turn(handOver);
        journal.note("caller in");
        callerMayLeave.get_future().wait();
        journal.note("caller out");
    });
    waitUntil([&] { return handOver.callerExchanges() == 1; });
    // Releasing the cycle while a caller is counted as waiting; the loop thread then claims its
    // next cycle straight away.
    handOver.releaseCycle();
    std::thread loop([&] {
        handOver.claimCycle();
        journal.note("cycle");
        handOver.releaseCycle();
    });
    // Only the first entry matters here: had the cycle gone first, the journal would start with
    // "cycle" instead.
    waitUntil([&] { return !journal.all().empty(); });
    EXPECT_EQ(journal.all(), std::vector<std::string>{"caller in"});
    // The promise has kept the caller inside its turn until now, so the loop thread's claimCycle
    // is still blocked.
    callerMayLeave.set_value();
    caller.join();
    loop.join();
    EXPECT_EQ(journal.all(), (std::vector<std::string>{"caller in", "caller out", "cycle"}));
}

TEST(ExchangeHandOver, ACycleWaitsForARunningCallerExchange) {
    ExchangeHandOver handOver;
    std::atomic<bool> claimed{false};
    std::thread loop;
    {
        ExchangeHandOver::CallerTurn turn(handOver);
        loop = std::thread([&] {
            handOver.claimCycle();
            claimed = true;
        });
        // One yield gives the loop thread a chance to reach claimCycle before the two checks.
        std::this_thread::yield();
        EXPECT_FALSE(claimed) << "a cycle started during a caller exchange";
        EXPECT_FALSE(handOver.cycleInFlight());
    }
    // Closing the block ended the turn and let the pending claim proceed; nothing releases the
    // cycle, so it is still in flight after the join.
    loop.join();
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(handOver.cycleInFlight());
}

TEST(ExchangeHandOver, NestedCallerExchangesNeverWait) {
    ExchangeHandOver handOver;
    {
        ExchangeHandOver::CallerTurn outer(handOver);
        // A second turn taken on the same thread while the first is held returns at once, and the
        // count reaches 2; afterwards a cycle can still be claimed, so the nesting left nothing
        // behind.
        ExchangeHandOver::CallerTurn inner(handOver);
        EXPECT_EQ(handOver.callerExchanges(), 2);
    }
    EXPECT_EQ(handOver.callerExchanges(), 0);
    handOver.claimCycle();
    EXPECT_TRUE(handOver.cycleInFlight());
}

}  // namespace
