#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "adapterSlave.h"
#include "fakeSpidev.h"
#include "sim/adapter.h"
#include "skelda.h"

namespace {

using testing::HasSubstr;

const char* const defaultNode = "/dev/spidev0.0";

class SkeldaOverSpi : public testing::Test {
protected:
    void SetUp() override {
        fakespi::install(defaultNode, [this](const uint8_t* mosi, uint8_t* miso, size_t len) {
            slave.clock(mosi, miso, len);
        });
    }
    void TearDown() override { fakespi::uninstall(); }

    sim::Adapter adapter;
    AdapterSlave slave{adapter};
};

TEST_F(SkeldaOverSpi, ComesUpOnTheDefaultNode) {
    testing::internal::CaptureStdout();
    zelvik::Skelda skelda(zelvik::BAUD_2M, true, zelvik::SPI, "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[SKELDA] Device firmware version: v2.4.0\n"));
    EXPECT_THAT(out, HasSubstr("[SKELDA] Skelda ready (SPI)\n"));
    EXPECT_EQ(adapter.framesReceived(9), 1u);
    EXPECT_EQ(adapter.framesReceived(2), 1u);
    EXPECT_EQ(adapter.rate(), 2);

    EXPECT_EQ(skelda.makeBus(zelvik::SPI, "")->getDeviceName(), defaultNode);
    EXPECT_EQ(skelda.createSpi()->getDeviceName(), defaultNode);
}

TEST_F(SkeldaOverSpi, MissingNodePassesTheTransportsFailureThrough) {
    testing::internal::CaptureStdout();
    try {
        zelvik::Skelda skelda(zelvik::BAUD_1M, true, zelvik::SPI, "/dev/spidev1.0");
        ADD_FAILURE() << "constructed";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[SPI] Could not open the SPI device... (is SPI bus available on your device?)");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[SPI] Could not open the SPI device... (is SPI bus available on your device?)\n");
}

}  // namespace
