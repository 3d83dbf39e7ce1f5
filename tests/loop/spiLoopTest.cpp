/*
 * Runs the update loop over SPI. A fake spidev node hands each transfer to a simulated SPI slave
 * in front of the simulated adapter, so the library's SPI path talks to the same adapter model as
 * over USB. On this link the tests show replies reaching the drives' state, failed cycles being
 * tolerated up to six in a row, and each cycle pausing once per listed drive at the data rate.
 * Frames from the host carry a 4-byte seal, which frames() strips before comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "fakeSpidev.h"
#include "loopSupport.h"
#include "messages.h"
#include "sim/adapter.h"
#include "sim/spiSlave.h"
#include "skelda.h"
#include "stdoutCapture.h"

using looptest::eventually;
using zelvik_test::failed;
using zelvik_test::StdoutCapture;

namespace {

using zelvik_test::Bytes;

const char* const node = "/dev/spidev-loop";

// The adapter object over SPI with drives listed on it; the simulator's log
// then starts empty.
class SpiLoop : public testing::Test {
protected:
    void SetUp() override {
        // Every transfer on the node is clocked through the slave, MOSI in and MISO out, with the
        // same length.
        fakespi::install(node, [this](const uint8_t* mosi, uint8_t* miso, size_t len) {
            slave.clock(mosi, miso, len);
        });
    }
    void TearDown() override {
        // The adapter object is destroyed while the fake node is still installed, so anything it
        // sends while closing still reaches the slave.
        skelda.reset();
        fakespi::uninstall();
    }

    void start(zelvik::SkeldaBaudrate_E rate, std::vector<uint16_t> ids) {
        StdoutCapture quiet;
        // The second argument true and the node select the SPI link.
        skelda = std::make_unique<zelvik::Skelda>(rate, true, zelvik::SPI, node);
        for (uint16_t id : ids) {
            // Each drive is added to the simulator at the same rate, passed as the enum's value
            // cast to a byte, before addZk55 lists it.
            adapter.addDrive(id, static_cast<uint8_t>(rate));
            ASSERT_TRUE(skelda->addZk55(id, true));
        }
        adapter.log().clear();
    }

    // Drops answers to update frames from the first-th one, counted from 1; a count of 0 drops all
    // that follow.
    void drop(unsigned first, unsigned count) {
        sim::AnswerFault fault;
        fault.kind = sim::AnswerFault::Kind::Drop;
        fault.frameId = 8;
        fault.first = first;
        fault.count = count;
        adapter.addFault(fault);
    }

    // The sealed frames as the adapter took them, seal removed.
    std::vector<Bytes> frames() {
        std::vector<Bytes> out;
        for (Bytes f : adapter.log().framesFromHost()) {
            // Strips the last 4 bytes, the seal.
            f.resize(f.size() - 4);
            out.push_back(f);
        }
        return out;
    }

    sim::Adapter adapter;
    // The slave refers to adapter, so it is declared after it; skelda comes last and is destroyed
    // first.
    sim::SpiSlave slave{adapter};
    std::unique_ptr<zelvik::Skelda> skelda;
};

TEST_F(SpiLoop, TransmitterAloneTakesTheRepliesIntoTheDrives) {
    start(zelvik::BAUD_2M, {33, 34});
    {
        auto lock = adapter.lock();
        adapter.drive(0).setRegisterFloat(0x064, 4.25f);
        adapter.drive(1).setRegisterFloat(0x064, -1.0f);
    }
    StdoutCapture out;
    ASSERT_TRUE(skelda->begin());
    zelvik::Zk55& first = skelda->getZk55FromList(33);
    zelvik::Zk55& second = skelda->getZk55FromList(34);
    EXPECT_TRUE(eventually([&] {
        auto lock = skelda->lockDrives();
        return first.state.reg64 == 4.25f && second.state.reg64 == -1.0f;
    }));
    EXPECT_TRUE(skelda->end());

    const std::vector<Bytes> sent = frames();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent.front(), (Bytes{6, 0}));
    EXPECT_EQ(sent[1].size(), 73u);
    EXPECT_EQ(sent[1][0], 8);
    EXPECT_EQ(sent[sent.size() - 3], (Bytes{7, 0}));
    // The last frame is the disable write to the last listed drive, whose id sits at byte 3.
    EXPECT_EQ(sent.back()[3], 34);
    EXPECT_EQ(out.text().find("Did not receive"), std::string::npos);
}

TEST_F(SpiLoop, FailedExchangesDoNotStopTheLoop) {
    start(zelvik::BAUD_8M, {33});
    // Answers to update frames 2 to 4 are lost. The loop must go on to at least 10 frames, and a
    // later register change must still arrive.
    drop(2, 3);
    StdoutCapture out;
    ASSERT_TRUE(skelda->begin());
    EXPECT_TRUE(eventually([&] { return adapter.framesReceived(8) >= 10; }));
    {
        auto lock = adapter.lock();
        adapter.drive(0).setRegisterFloat(0x062, 9.5f);
    }
    zelvik::Zk55& drive = skelda->getZk55FromList(33);
    EXPECT_TRUE(eventually([&] {
        auto lock = skelda->lockDrives();
        return drive.state.reg62 == 9.5f;
    }));
    EXPECT_TRUE(skelda->end());
}

TEST_F(SpiLoop, SixFailedCyclesInARowEndTheLoopButNotTheProcess) {
    start(zelvik::BAUD_8M, {33});
    // Frame 1 is answered and every later one is dropped.
    drop(2, 0);
    StdoutCapture out;
    ASSERT_TRUE(skelda->begin());
    const std::string fatal = "[SKELDA] Fatal communication error!" + failed + "\n";
    ASSERT_TRUE(eventually([&] { return out.count(fatal) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 7 = the one answered frame plus six failed cycles; after the sixth the loop stops for good.
    EXPECT_EQ(adapter.framesReceived(8), 7u);
    EXPECT_FALSE(skelda->begin());
    // end still succeeds once the loop has stopped, and it sends no further update frame.
    EXPECT_TRUE(skelda->end());
    EXPECT_EQ(adapter.framesReceived(8), 7u);
}

TEST_F(SpiLoop, CallerExchangesTakeTurnsWithTheCycles) {
    start(zelvik::BAUD_5M, {33});
    StdoutCapture out;
    ASSERT_TRUE(skelda->begin());
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(skelda->configSkeldaBaudrate(zelvik::BAUD_5M, false)) << i;
        EXPECT_TRUE(skelda->checkZk55ForBaudrate(33)) << i;
    }
    const unsigned updates = adapter.framesReceived(8);
    EXPECT_TRUE(eventually([&] { return adapter.framesReceived(8) >= updates + 3; }));
    EXPECT_TRUE(skelda->end());
    // None of the caller's exchanges may fail with an SPI error.
    EXPECT_EQ(out.text().find("[SPI]"), std::string::npos);
}

TEST_F(SpiLoop, EachCyclePausesPerListedDriveAtTheDataRate) {
    start(zelvik::BAUD_1M, {33, 34, 35});
    StdoutCapture out;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(skelda->begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    skelda->end();
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - begun)
                               .count();
    // 3 × 750 µs for the drives, then at least 20 µs.
    EXPECT_GE(adapter.framesReceived(8), 1u);
    // Three drives at 750 µs each plus at least 20 µs gives 2270 µs per cycle; 100 ms then allows
    // about 44 cycles, plus one.
    EXPECT_LE(adapter.framesReceived(8), static_cast<unsigned>(elapsedUs / 2270) + 1);
}

}  // namespace
