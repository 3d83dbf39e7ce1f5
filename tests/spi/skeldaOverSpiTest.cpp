/*
 * Runs the adapter library end to end over SPI against a simulated adapter. Each test installs a
 * fake spidev node, and its exchanges are clocked through sim::SpiSlave into sim::Adapter, so the
 * adapter's counters show which frames reached it. The tests cover start-up on the default node, a
 * failing open whose text is passed through unchanged, the poll budget at its edge, and a 37-byte
 * update frame that is answered within its own transfer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fakeSpidev.h"
#include "sim/adapter.h"
#include "sim/spiSlave.h"
#include "skelda.h"
#include "spiDevice.h"
#include "stdoutCapture.h"

namespace {

using testing::HasSubstr;

const char* const defaultNode = "/dev/spidev0.0";

class SkeldaOverSpi : public testing::Test {
protected:
    void SetUp() override {
        // The fake must be installed before any SpiDevice or Skelda opens the node. TearDown
        // removes it, so the next test starts with no node.
        fakespi::install(defaultNode, [this](const uint8_t* mosi, uint8_t* miso, size_t len) {
            slave.clock(mosi, miso, len);
        });
    }
    void TearDown() override { fakespi::uninstall(); }

    sim::Adapter adapter;
    sim::SpiSlave slave{adapter};
};

TEST_F(SkeldaOverSpi, ComesUpOnTheDefaultNode) {
    zelvik_test::StdoutCapture capture;
    // The empty device path falls back to defaultNode, as the getDeviceName checks below show.
    // Start-up is checked through its printed lines, the adapter counting one frame each of 9 and
    // 2, and rate() reading 2 after BAUD_2M.
    zelvik::Skelda skelda(zelvik::BAUD_2M, true, zelvik::SPI, "");
    const std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr("[SKELDA] Device firmware version: v2.4.0\n"));
    EXPECT_THAT(out, HasSubstr("[SKELDA] Skelda ready (SPI)\n"));
    EXPECT_EQ(adapter.framesReceived(9), 1u);
    EXPECT_EQ(adapter.framesReceived(2), 1u);
    EXPECT_EQ(adapter.rate(), 2);

    EXPECT_EQ(skelda.makeBus(zelvik::SPI, "")->getDeviceName(), defaultNode);
    EXPECT_EQ(skelda.createSpi()->getDeviceName(), defaultNode);
}

TEST_F(SkeldaOverSpi, MissingNodePassesTheTransportsFailureThrough) {
    zelvik_test::StdoutCapture capture;
    try {
        // No fake serves this path, so the open fails and the constructor throws the same text
        // that SpiDevice prints and throws.
        zelvik::Skelda skelda(zelvik::BAUD_1M, true, zelvik::SPI, "/dev/spidev1.0");
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(
            text, "[SPI] Could not open the SPI device... (is SPI bus available on your device?)");
    }
    EXPECT_EQ(capture.take(),
              "[SPI] Could not open the SPI device... (is SPI bus available on your device?)\n");
}

TEST_F(SkeldaOverSpi, AnswerOnTheLastPollOfTheBudgetIsRead) {
    SpiDevice spi(defaultNode);
    // A 2 ms budget allows 5 polls. With 4 idle polls the answer lands on the fifth and last poll
    // and is read. With 5 idle polls the budget is used up, so transmit returns false.
    for (const auto& [pollsBefore, answered] : {std::pair{4u, true}, std::pair{5u, false}}) {
        slave.setPollsBeforeAnswer(pollsBefore);
        // One frame byte plus four spare bytes for the seal that transmit writes behind it.
        char frame[5] = {0x09};
        EXPECT_EQ(spi.transmit(frame, 1, true, 2, 2, false), answered) << pollsBefore;
        if (answered) {
            EXPECT_EQ(spi.getBytesReceived(), 2);
            EXPECT_EQ(spi.getRxBuffer(0)[0], 0x09);
            EXPECT_EQ(spi.getRxBuffer(0)[1], 0x01);
        }
    }
}

TEST_F(SkeldaOverSpi, UpdateFrameIsAnsweredInTheSameExchange) {
    adapter.addDrive(100);
    SpiDevice spi(defaultNode);
    char addDrive[7] = {0x03, 100, 0};
    ASSERT_TRUE(spi.transmit(addDrive, 3, true, 10, 2, true));
    char begin[6] = {0x06, 0x00};
    ASSERT_TRUE(spi.transmit(begin, 2, true, 10, 2, true));
    // One command block, addressed to drive 100.
    std::vector<char> update(1 + 36 + 4, 0);
    update[0] = 0x08;
    update[1] = 100;
    // Frame and answer are both 37 bytes, so a single exchange carries the command out and drive
    // 100's reply back. The 4 extra bytes of the vector hold the seal.
    EXPECT_TRUE(spi.transfer(update.data(), 37, 37));
    EXPECT_EQ(spi.getBytesReceived(), 37);
    EXPECT_EQ(spi.getRxBuffer(0)[0], 0x08);
    // Drive 100's reply block.
    EXPECT_EQ(spi.getRxBuffer(0)[1], 100);
}

}  // namespace
