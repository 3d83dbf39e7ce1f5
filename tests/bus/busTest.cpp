/*
 * Tests the message and error counting in the Bus base class through ScriptedBus, whose transmit
 * only passes an outcome chosen by the test to manageMsgErrors. The counters msgCount and
 * errorCount are read and preset directly. The tests check these rules: the sixth failure in a row
 * throws, a success clears the error count, counting restarts once 1001 exchanges are reached, and
 * two threads sending at once lose no count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus.h"

namespace {

// A bus whose exchanges are decided by the test.
class ScriptedBus : public zelvik::Bus {
public:
    bool transmit(char*, int, bool, int, int, bool) override {
        // All arguments are ignored; only the scripted outcome reaches the counting.
        return manageMsgErrors(nextOutcome);
    }
    unsigned long getId() override { return 0; }
    std::string getDeviceName() override { return "scripted"; }

    uint32_t messages() const { return msgCount; }
    uint32_t errors() const { return errorCount; }
    void preset(uint32_t messages, uint32_t errors) {
        msgCount = messages;
        errorCount = errors;
    }
    bool exchange(bool ok) {
        nextOutcome = ok;
        char frame[1] = {0};
        return transmit(frame, 1, false, 0, 0, false);
    }

private:
    // Atomic because two threads call exchange in CountingIsIndivisibleAcrossSendingThreads.
    std::atomic<bool> nextOutcome{true};
};

bool throwsFatal(ScriptedBus& bus, bool ok) {
    try {
        bus.exchange(ok);
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
        return true;
    }
    return false;
}

TEST(Bus, FreshTransportHasZeroCounters) {
    ScriptedBus bus;
    EXPECT_EQ(bus.messages(), 0u);
    EXPECT_EQ(bus.errors(), 0u);
    EXPECT_EQ(bus.getBytesReceived(), 0);
    // getRxBuffer takes a byte offset into a single receive buffer.
    EXPECT_EQ(bus.getRxBuffer(5), bus.getRxBuffer(0) + 5);
}

TEST(Bus, SixthFailureInARowThrowsUntilASuccess) {
    ScriptedBus bus;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(bus.exchange(false));
    }
    // The sixth and seventh failures both throw while errors keeps counting to 7; one success
    // resets it to 0, and a later failure only returns false again.
    EXPECT_TRUE(throwsFatal(bus, false));
    EXPECT_TRUE(throwsFatal(bus, false));
    EXPECT_EQ(bus.errors(), 7u);
    EXPECT_TRUE(bus.exchange(true));
    EXPECT_EQ(bus.errors(), 0u);
    EXPECT_FALSE(bus.exchange(false));
}

TEST(Bus, CountersStartOverAfter1001Exchanges) {
    struct Case {
        uint32_t messages, errors;
        std::vector<bool> outcomes;
        bool throwsAtLast;
        uint32_t messagesAfter, errorsAfter;
    };
    const std::vector<Case> cases = {
        // The fourth failure is exchange 1001: the run of failures is cut.
        {997, 0, {false, false, false, false}, false, 0, 0},
        // The sixth failure in a row is exchange 1001: thrown, nothing reset.
        {995, 0, {false, false, false, false, false, false}, true, 1001, 6},
        // A success as exchange 1001.
        {1000, 3, {true}, false, 0, 0},
        {999, 0, {true}, false, 1000, 0},
    };
    // In the last case the success is exchange 1000, short of the cycle, so only the error count
    // is reset.
    for (const auto& c : cases) {
        ScriptedBus bus;
        bus.preset(c.messages, c.errors);
        bool thrown = false;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            // throwsFatal returns false for a success or a quiet failure, so no outcome before the
            // last may throw.
            thrown = throwsFatal(bus, c.outcomes[i]);
            if (i + 1 < c.outcomes.size()) {
                ASSERT_FALSE(thrown);
            }
        }
        EXPECT_EQ(thrown, c.throwsAtLast) << "from " << c.messages;
        EXPECT_EQ(bus.messages(), c.messagesAfter) << "from " << c.messages;
        EXPECT_EQ(bus.errors(), c.errorsAfter) << "from " << c.messages;
    }
}

TEST(Bus, RunOfFailuresStartsOverAfterTheCycleReset) {
    ScriptedBus bus;
    bus.preset(997, 0);
    // These four failures reach exchange 1001 and reset both counters, so the run of failures
    // counted below starts from zero.
    for (int i = 0; i < 4; ++i) {
        bus.exchange(false);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(bus.exchange(false));
    }
    EXPECT_TRUE(throwsFatal(bus, false));
}

TEST(Bus, BaseTransferAndReceiveFailQuietlyAndCountNothing) {
    ScriptedBus bus;
    char frame[8] = {};
    // The base transfer and receive return false and leave the message count untouched.
    EXPECT_FALSE(bus.transfer(frame, 2, 2));
    EXPECT_FALSE(bus.receive(2, 10, true, true));
    EXPECT_EQ(bus.messages(), 0u);
}

TEST(Bus, CountingIsIndivisibleAcrossSendingThreads) {
    ScriptedBus bus;
    auto send = [&bus] {
        for (int i = 0; i < 400; ++i) {
            bus.exchange(true);
        }
    };
    std::thread a(send), b(send);
    a.join();
    b.join();
    // Two threads make 400 exchanges each, so any lost increment would leave the count below 800.
    EXPECT_EQ(bus.messages(), 800u);
}

}  // namespace
