/*
 * Checks SimBus, the Bus implementation backed by the adapter model in process, against the USB
 * transport's contract. That covers reply buffering, short reads, queued answers for sends without
 * waiting, error printing and counting, and the vanished-device write. Fault tests add delayed and
 * doubled answers to the adapter and show where the extra bytes turn up. Timing tests turn on the
 * adapter's wire-time model and check it against CAN FD frame lengths. A two-thread test repeats
 * the update loop's split between a sending thread and a receiving thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/simBus.h"
#include "simTestSupport.h"
#include "stdoutCapture.h"

namespace {

using zelvik_test::Bytes;

Bytes rx(zelvik::Bus& bus, int n) {
    // Copies the first n bytes of the receive buffer, including bytes past the current answer, so
    // tests can see what an earlier answer left behind.
    const char* p = bus.getRxBuffer(0);
    return Bytes(p, p + n);
}

TEST(SimBus, ServesTheAnswerLikeTheUsbTransport) {
    sim::Adapter adapter;
    adapter.addDrive(100);
    sim::SimBus bus(adapter);
    EXPECT_EQ(bus.getType(), zelvik::USB);
    // An earlier, longer answer leaves nothing behind in bytes 0 to 1023.
    char ping[8] = {1, 0};
    // The 33-byte ping answer fills more of the buffer than the 2-byte reset answer that follows
    // it.
    ASSERT_TRUE(bus.transmit(ping, 2, true, 2000, 33, true));
    EXPECT_EQ(bus.getBytesReceived(), 33);
    char reset[8] = {9, 0};
    ASSERT_TRUE(bus.transmit(reset, 2, true, 100, 2, true));
    EXPECT_EQ(bus.getBytesReceived(), 2);
    // Bytes 2 and 3 are zero, so the earlier 33-byte answer was cleared and not partly
    // overwritten.
    EXPECT_EQ(rx(bus, 4), (Bytes{9, 1, 0, 0}));
    EXPECT_EQ(Bytes(reset, reset + 2), (Bytes{9, 0}));  // no seal written
    EXPECT_EQ(bus.messages(), 2u);
}

TEST(SimBus, MissingAnswerIsReportedAndCounted) {
    sim::Adapter adapter;
    sim::SimBus bus(adapter);
    char frame[8] = {5, 0};
    zelvik_test::StdoutCapture capture;
    // Frame id 5 gets no answer from an adapter without drives. Both calls fail, yet only one line
    // is printed, and both failures are counted.
    EXPECT_FALSE(bus.transmit(frame, 2, true, 10, 2, true));
    EXPECT_FALSE(bus.transmit(frame, 2, true, 10, 2, false));
    EXPECT_EQ(capture.take(), "[USB] Did not receive response from USB Device.\n");
    EXPECT_EQ(bus.errors(), 2u);
    EXPECT_EQ(bus.getBytesReceived(), 0);
    for (int i = 0; i < 3; ++i) {
        bus.transmit(frame, 2, true, 10, 2, false);
    }
    // Three more failures make five without a throw. The sixth in a row throws a const char*.
    EXPECT_THROW(bus.transmit(frame, 2, true, 10, 2, false), const char*);
}

TEST(SimBus, ShortReadLeavesTheRestForTheNextRead) {
    sim::Adapter adapter;
    sim::SimBus bus(adapter);
    char frame[8] = {2, 1};
    ASSERT_TRUE(bus.transmit(frame, 2, true, 50, 2, true));
    EXPECT_EQ(rx(bus, 2), (Bytes{2, 1}));
    // The reset answer (6 bytes) was read only 2 bytes at a time. The remaining 4 stay queued and
    // come with the next receive even though it asks for 10.
    ASSERT_TRUE(bus.receive(10, 50, false, false));
    EXPECT_EQ(bus.getBytesReceived(), 4);
    EXPECT_EQ(rx(bus, 5), (Bytes{'r', 0, 4, 2, 0}));
    // With the queue empty and a zero timeout, the receive fails at once.
    EXPECT_FALSE(bus.receive(10, 0, false, false));
}

TEST(SimBus, SendWithoutWaitQueuesTheAnswerForAReceive) {
    sim::Adapter adapter;
    sim::SimBus bus(adapter);
    char frame[8] = {6, 0};
    // With the wait flag false, transmit returns before any answer is read. The answer stays
    // queued for the receive below.
    ASSERT_TRUE(bus.transmit(frame, 2, false, 10, 2, true));
    EXPECT_EQ(bus.getBytesReceived(), 0);
    ASSERT_TRUE(bus.receive(2, 100, true, true));
    EXPECT_EQ(rx(bus, 2), (Bytes{6, 1}));
}

TEST(SimBus, VanishedAdapterFailsTheWrite) {
    sim::Adapter adapter;
    sim::SimBus bus(adapter);
    bus.setVanished(true);
    char frame[8] = {9, 0};
    zelvik_test::StdoutCapture capture;
    EXPECT_FALSE(bus.transmit(frame, 2, true, 10, 2, false));
    EXPECT_EQ(capture.take(),
              "[USB] Writing to USB Device failed. Device Unavailable! Error 5 from tcgetattr: "
              "Input/output error\n");
    // The failed write never reaches the adapter, so it counts no frame 9.
    EXPECT_EQ(adapter.framesReceived(9), 0u);
}

TEST(SimBus, DelayedAnswerMissesItsTimeoutAndComesAfterTheNextAnswer) {
    sim::Adapter adapter;
    adapter.addFault({sim::AnswerFault::Kind::Delay, 1, 1, 0, 0, 30000});
    sim::SimBus bus(adapter);
    char frame[8] = {9, 0};
    // The delay is far longer than the 5 ms time-out, so the reset fails while its answer is still
    // pending.
    EXPECT_FALSE(bus.transmit(frame, 2, true, 5, 2, false));
    char end[8] = {7, 0};
    // The end answer is read first, and the late reset answer only arrives after it.
    ASSERT_TRUE(bus.transmit(end, 2, true, 500, 2, false));
    EXPECT_EQ(rx(bus, 2), (Bytes{7, 1}));
    ASSERT_TRUE(bus.receive(2, 500, false, false));
    EXPECT_EQ(rx(bus, 2), (Bytes{9, 1}));  // the late answer
}

TEST(SimBus, DoubledAnswerWaitsForTheNextRead) {
    sim::Adapter adapter;
    adapter.addFault({sim::AnswerFault::Kind::Twice, 1, 1});
    adapter.addFault({sim::AnswerFault::Kind::Twice, 2, 1, 0, 0, 20000});
    sim::SimBus bus(adapter);
    char reset[8] = {9, 0};
    // Asking for 4 bytes picks up both copies of the reset answer in one read.
    ASSERT_TRUE(bus.transmit(reset, 2, true, 100, 4, false));
    EXPECT_EQ(rx(bus, 4), (Bytes{9, 1, 9, 1}));
    char end[8] = {7, 0};
    const auto sent = std::chrono::steady_clock::now();
    // The second fault holds frame 7's copy back. The transmit reads the first copy, and the copy
    // must not be ready until at least 20 ms later.
    ASSERT_TRUE(bus.transmit(end, 2, true, 100, 2, false));
    ASSERT_TRUE(bus.receive(2, 500, false, false));
    EXPECT_EQ(rx(bus, 2), (Bytes{7, 1}));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(20));
}

TEST(SimBus, IdAndNameAreConfigurable) {
    sim::AdapterConfig config;
    config.serial = "A";
    sim::Adapter adapter(config);
    sim::SimBus bus(adapter);
    // The default id is derived from the serial: with "A" it is 5381 * 33 + 65 = 177638. setId and
    // setDeviceName then override it.
    EXPECT_EQ(bus.getId(), 5381ul * 33 + 'A');
    bus.setId(42);
    bus.setDeviceName("/dev/ttyACM3");
    EXPECT_EQ(bus.getId(), 42ul);
    EXPECT_EQ(bus.getDeviceName(), "/dev/ttyACM3");
}

TEST(SimTiming, AnswerWaitsForItsWireTime) {
    sim::Adapter adapter;
    adapter.addDrive(10).enterBootloader();
    adapter.timing().enabled = true;
    adapter.timing().linkLatencyUs = 500;
    sim::SimBus bus(adapter);
    // Generic frame with a 64-byte payload to drive 10. The frame is 69 bytes: the 5 header bytes
    // plus the payload.
    char frame[80] = {4, 64, 97, 10, 0};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(bus.transmit(frame, 69, true, 500, 66, false));
    // Two link latencies, a 64-byte frame and a 2-byte answer at 1 Mbit/s.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::microseconds(1000 + 712 + 100));
    // The modelled wire time alone is over 1.8 ms, so a 1 ms time-out must expire.
    EXPECT_FALSE(bus.transmit(frame, 69, true, 1, 66, false));  // gone past a 1 ms wait
}

TEST(SimTiming, CanFdFrameTimes) {
    // 64 bytes at 1M: 17 + 4 + 13 nominal bits, 517 + 129 + 32 data bits.
    EXPECT_DOUBLE_EQ(sim::TimingModel::canFdFrameUs(64, 1), 712.0);
    // A larger second argument must give a shorter 64-byte frame time.
    EXPECT_LT(sim::TimingModel::canFdFrameUs(64, 8), sim::TimingModel::canFdFrameUs(64, 5));
    // Payload lengths round up to the next CAN FD data length: 9 becomes 12 and 33 becomes 48.
    EXPECT_EQ(sim::TimingModel::canFdLength(9), 12u);
    EXPECT_EQ(sim::TimingModel::canFdLength(33), 48u);
}

}  // namespace

namespace {

// The update loop's pattern: one thread sends without waiting, another
// reads each answer.
TEST(SimBus, SenderAndReceiverThreadsTakeTurns) {
    sim::Adapter adapter;
    adapter.addDrive(10);
    adapter.handleFrame({6, 0});
    sim::SimBus bus(adapter);
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::atomic<int> received{0};
    constexpr int cycles = 200;
    std::thread receiver([&] {
        for (int i = 0; i < cycles; ++i) {
            // The receiver waits for transmit number i before reading its answer, so every receive
            // has a frame in flight.
            while (sent.load() <= i) {
                std::this_thread::yield();
            }
            if (bus.receive(37, 100, true, true) && *bus.getRxBuffer(0) == 8 &&
                static_cast<uint8_t>(*bus.getRxBuffer(4)) == 0xA0) {
                ++answered;
            }
            ++received;
        }
    });
    for (int i = 0; i < cycles; ++i) {
        // The sender waits until the previous answer has been read, so at most one answer is
        // outstanding at a time.
        while (received.load() < i) {
            std::this_thread::yield();
        }
        char frame[40] = {8, 10, 0, 2, 0x05};
        bus.transmit(frame, 37, false, 100, 37, true);
        ++sent;
    }
    receiver.join();
    EXPECT_EQ(answered.load(), cycles);
    // Each update frame must reach drive 0 as exactly one command block, with none lost or
    // repeated.
    EXPECT_EQ(adapter.drive(0).counts().commandBlocks, static_cast<unsigned>(cycles));
}

}  // namespace
