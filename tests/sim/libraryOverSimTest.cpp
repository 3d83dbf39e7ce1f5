/*
 * Runs the library's Skelda object and register codec over a SimBus bound to a simulated adapter,
 * so that every frame the library sends is handled by the simulator. The Skelda constructor does
 * the adapter set-up and throws on a refused version. StdoutCapture keeps the library's printing
 * out of the test output, and take() returns it when a test checks it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "register.h"
#include "sim/simBus.h"
#include "skelda.h"
#include "stdoutCapture.h"

// The library's adapter object and register codec against the simulator, to
// show that the two agree on every frame they share.
namespace {

// The adapter is declared first, so it exists before the bus built on it.
struct Rig {
    sim::Adapter adapter;
    std::shared_ptr<sim::SimBus> bus = std::make_shared<sim::SimBus>(adapter);
};

TEST(LibraryOverSim, AdapterObjectComesUpPingsAndReadsRegisters) {
    Rig rig;
    rig.adapter.addDrive(100, 2);
    rig.adapter.addDrive(0x0234, 2).setRegister(0x805, {0x34, 0x12});
    zelvik_test::StdoutCapture quiet;
    zelvik::Skelda skelda(zelvik::BAUD_2M, false, rig.bus);
    EXPECT_EQ(skelda.ping(), (std::vector<unsigned short>{100, 0x0234}));
    zelvik::Register codec(&skelda);
    uint16_t status = 0;
    uint32_t version = 0;
    // The codec reads both registers in one request and decodes 0x802's four bytes as a word.
    EXPECT_TRUE(codec.read(0x0234, static_cast<zelvik::Zk55Reg_E>(0x805), status,
                           static_cast<zelvik::Zk55Reg_E>(0x802), version));
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(version, 0x02040072u);
    // A read from an id no drive has returns false.
    EXPECT_FALSE(codec.read(55, static_cast<zelvik::Zk55Reg_E>(0x805), status));
    quiet.take();
    // Set-up sent exactly one reset frame and left the adapter at the requested rate 2.
    EXPECT_EQ(rig.adapter.framesReceived(9), 1u);
    EXPECT_EQ(rig.adapter.rate(), 2);
}

TEST(LibraryOverSim, OutdatedAdapterFirmwareFailsTheSetUp) {
    Rig rig;
    rig.adapter.setVersion(sim::versionWord(2, 1, 0, 'r'));
    zelvik_test::StdoutCapture quiet;
    // The set-up throws a C string.
    EXPECT_THROW(zelvik::Skelda(zelvik::BAUD_1M, false, rig.bus), const char*);
    quiet.take();
}

TEST(LibraryOverSim, SharedIdInThePingEndsWithAnEmptyList) {
    Rig rig;
    rig.adapter.addDrive(10);
    rig.adapter.addDrive(10);
    zelvik_test::StdoutCapture capture;
    // The second argument turns on the printing that the test searches.
    zelvik::Skelda skelda(zelvik::BAUD_1M, true, rig.bus);
    EXPECT_TRUE(skelda.ping().empty());
    const std::string out = capture.take();
    EXPECT_NE(out.find("Probably two or more drives share same ID."), std::string::npos);
}

TEST(LibraryOverSim, GenericExchangeCarriesABootloaderProbe) {
    Rig rig;
    rig.adapter.addDrive(10).enterBootloader();
    zelvik_test::StdoutCapture quiet;
    zelvik::Skelda skelda(zelvik::BAUD_1M, false, rig.bus);
    quiet.take();
    const char probe[5] = {'\xA1', 0x00, 0x50, 0x00, 0x08};
    char reply[64];
    std::memset(reply, 0x77, sizeof reply);
    ASSERT_TRUE(skelda.sendGenericFDCanFrame(10, 5, probe, reply, 50));
    EXPECT_STREQ(reply, "OK");
    // The answer's 64 payload bytes overwrite the whole reply buffer.
    EXPECT_EQ(reply[63], 0);  // the answer's zero padding
    const auto frames = rig.adapter.log().framesFromHost();
    // The logged frame is tag 4, payload length 5, timeout byte 47, id 10 low and high, then the
    // payload.
    EXPECT_EQ(frames.back(), (std::vector<uint8_t>{4, 5, 47, 10, 0, 0xA1, 0x00, 0x50, 0x00, 0x08}));
    rig.adapter.addFault({sim::AnswerFault::Kind::WrongStatus, 1, 1, 4});
    std::memset(reply, 0x77, sizeof reply);
    EXPECT_FALSE(skelda.sendGenericFDCanFrame(10, 5, probe, reply, 50));
    // With a bad status the call returns false and leaves the reply untouched.
    EXPECT_EQ(reply[0], 0x77);
}

}  // namespace
