/*
 * Tests how Skelda keeps its list of up to sixteen ZK55 drives. addZk55 registers a drive with the
 * adapter, reads its firmware version and warns about other versions, lists it, then reads its
 * state. getZk55FromList throws a const char* for an id that is not listed, updateZk55State
 * refreshes a listed drive's state, and checkZk55ForBaudrate reads a status word without listing
 * anything. One test scripts a RecordingBus to check exact bytes and time-outs; the rest use a
 * SimRig with a simulated adapter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "adapterFrames.h"
#include "messages.h"
#include "recordingBus.h"
#include "simRig.h"
#include "stdoutCapture.h"

using zelvik_test::Bytes;
using zelvik_test::failed;
using zelvik_test::ok;
using zelvik_test::RecordingBus;
using zelvik_test::registerFrame;
using zelvik_test::SimRig;
using zelvik_test::skeldaLine;
using zelvik_test::StdoutCapture;

namespace {

const std::string notListed = "getZk55FromList(id): Id not found on the list!";

// Returns the text getZk55FromList throws, or an empty string when the id is found; throws of
// other types pass through.
std::string thrownBy(zelvik::Skelda& skelda, unsigned short canId) {
    try {
        skelda.getZk55FromList(canId);
    } catch (const char* text) {
        return text;
    }
    return "";
}

// The same request is expected both from addZk55 and from updateZk55State; each value slot is
// zero, and the last entry is shorter than the others.
const Bytes stateRead = {
    0x41, 0x00,              // read frame
    0x63, 0x00, 0, 0, 0, 0,  // reg63
    0x62, 0x00, 0, 0, 0, 0,  // reg62
    0x64, 0x00, 0, 0, 0, 0,  // reg64
    0x24, 0x00, 0, 0, 0, 0,  // reg24
    0x23, 0x00, 0, 0, 0, 0,  // reg23
    0x07, 0x08, 0, 0, 0, 0,  // reg807, a float
    0x05, 0x08, 0, 0,        // status word
};

TEST(AddZk55, RegistersReadsTheVersionThenTheStateInExactFrames) {
    auto bus = std::make_shared<RecordingBus>();
    zelvik_test::scriptStartUp(*bus);
    // Answers are taken in order: the registration, then the version read, then the state read,
    // whose values follow the request's register order.
    bus->answer({3, 1});
    bus->answer({4, 1, 0x41, 0x00, 0x02, 0x08, 'r', 0, 4, 2});
    bus->answer({
        4,    1,                             // adapter: generic frame done
        0x41, 0x00,                          // drive's header
        0x63, 0x00, 0x00, 0x00, 0x80, 0x3F,  // 1.0
        0x62, 0x00, 0x00, 0x00, 0x00, 0x40,  // 2.0
        0x64, 0x00, 0x00, 0x00, 0x40, 0x40,  // 3.0
        0x24, 0x00, 0x00, 0x00, 0x80, 0x40,  // 4.0
        0x23, 0x00, 0x00, 0x00, 0xA0, 0x40,  // 5.0
        0x07, 0x08, 0x00, 0x00, 0xE0, 0x40,  // 7.0
        0x05, 0x08, 0x23, 0x81,              // 0x8123
    });
    StdoutCapture out;
    zelvik::Skelda skelda(zelvik::BAUD_1M, true, bus);
    EXPECT_TRUE(skelda.addZk55(300, true));

    // Five frames in all; the first two belong to the start-up scripted above, so addZk55's three
    // are sent[2] to sent[4].
    ASSERT_EQ(bus->sent.size(), 5u);
    EXPECT_EQ(bus->sent[2].bytes, (Bytes{3, 0x2C, 0x01}));
    // Registration waits 2 ms for a two-byte answer; both register reads wait 10 ms.
    EXPECT_EQ(bus->sent[2].timeoutMs, 2);
    EXPECT_EQ(bus->sent[2].responseLen, 2);
    EXPECT_EQ(bus->sent[3].bytes, registerFrame(300, {0x41, 0x00, 0x02, 0x08, 0, 0, 0, 0}));
    EXPECT_EQ(bus->sent[3].timeoutMs, 10);
    EXPECT_EQ(bus->sent[4].bytes, registerFrame(300, stateRead));
    EXPECT_EQ(bus->sent[4].timeoutMs, 10);
    EXPECT_EQ(out.lines().back(), skeldaLine("Added ZK55 with ID: 300" + ok));

    const zelvik::Zk55::State& state = skelda.getZk55FromList(300).state;
    EXPECT_EQ(state.reg63, 1.0f);
    EXPECT_EQ(state.reg62, 2.0f);
    EXPECT_EQ(state.reg64, 3.0f);
    EXPECT_EQ(state.reg24, 4.0f);
    EXPECT_EQ(state.reg23, 5.0f);
    // The float 7.0 in register 0x807 ends up as the integer 7.
    EXPECT_EQ(state.reg807, 7);
    EXPECT_EQ(state.status, 0x8123);
    EXPECT_EQ(skelda.getZk55FromList(300).controlMode, zelvik::ZK55_MODE_IDLE);
}

TEST(AddZk55, WarnsAboutOtherFirmwareVersionsBeforeAddingTheDrive) {
    const std::string outdated =
        "ZK55's firmware with ID: 77 is outdated. Please update it using ZELVIK_CAN_Flasher." +
        failed;
    const std::string future =
        "ZK55's firmware with ID: 77 is a future version. Some features may not work as "
        "expected!" +
        failed;
    struct Case {
        uint32_t version;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {sim::versionWord(2, 3, 9, 'r'), outdated}, {sim::versionWord(2, 4, 0, 'R'), outdated},
        {sim::versionWord(1, 9, 0, 'r'), outdated}, {sim::versionWord(2, 4, 0, 'r'), ""},
        {sim::versionWord(2, 4, 7, 'r'), ""},       {sim::versionWord(2, 4, 0, 's'), ""},
        {sim::versionWord(2, 5, 0, 'r'), future},   {sim::versionWord(3, 0, 0, 'r'), future},
        {sim::versionWord(3, 3, 0, 'r'), future},
    };
    // Each version gets a fresh rig; a warning line, if any, comes before the added line, and the
    // drive is listed either way: versionWord(2, 3, 9, 'r') warns it is outdated, (2, 4, 0, 's')
    // passes, and (2, 5, 0, 'r') warns of a future version.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SimRig rig;
        rig.adapter.addDrive(77, 1, c.version);
        StdoutCapture out;
        EXPECT_TRUE(rig.skelda->addZk55(77, true));
        std::vector<std::string> expected;
        if (!c.warning.empty()) {
            expected.push_back(skeldaLine(c.warning));
        }
        expected.push_back(skeldaLine("Added ZK55 with ID: 77" + ok));
        EXPECT_EQ(out.lines(), expected);
        EXPECT_EQ(rig.skelda->getZk55FromList(77).canId, 77);
    }
}

TEST(AddZk55, ListedIdIsReportedWithoutSendingAndKeepsItsState) {
    SimRig rig;
    sim::Drive& drive = rig.listedDrive(50);
    // The register is changed after the drive was listed, and the second add sends nothing, so the
    // stored status stays 0.
    drive.setRegisterU32(0x805, 0x4321);
    StdoutCapture out;
    EXPECT_TRUE(rig.skelda->addZk55(50, false));
    const std::string listed = skeldaLine("ZK55 with ID: 50 is already on the update list." + ok);
    EXPECT_EQ(out.lines(), std::vector<std::string>{listed});
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_EQ(rig.skelda->getZk55FromList(50).state.status, 0);
}

TEST(AddZk55, SixteenDrivesFillTheList) {
    SimRig rig;
    // Ids 100 to 115 are sixteen drives, which fills the list.
    for (uint16_t id = 100; id < 116; ++id) {
        rig.adapter.addDrive(id);
        StdoutCapture quiet;
        ASSERT_TRUE(rig.skelda->addZk55(id, true)) << id;
    }
    rig.adapter.addDrive(116);
    rig.adapter.log().clear();
    StdoutCapture out;
    // 116 is refused without any frame, while re-adding 115 still gives the already-listed line,
    // so a listed id is reported even when the list is full.
    EXPECT_FALSE(rig.skelda->addZk55(116, true));
    EXPECT_TRUE(rig.skelda->addZk55(115, true));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               skeldaLine("Cannot add more than 16 ZK55s" + failed),
                               skeldaLine("ZK55 with ID: 115 is already on the update list." + ok),
                           }));
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_EQ(thrownBy(*rig.skelda, 116), notListed);
}

TEST(AddZk55, RefusedRegistrationIsReportedOnlyWhenAsked) {
    for (bool printFailure : {true, false}) {
        SimRig rig;
        rig.adapter.addDrive(40);
        sim::AnswerFault refuse;
        refuse.kind = sim::AnswerFault::Kind::WrongStatus;
        refuse.frameId = zelvik::BUS_FRAME_ADD_DRIVE;
        // The adapter answers the registration with a wrong status, so only that one frame goes
        // out and the drive stays unlisted; the failure line is printed only when printFailure is
        // true.
        rig.adapter.addFault(refuse);
        StdoutCapture out;
        EXPECT_FALSE(rig.skelda->addZk55(40, printFailure));
        EXPECT_EQ(out.lines(), printFailure ? std::vector<std::string>{skeldaLine(
                                                  "Failed to add ZK55 with ID: 40" + failed)}
                                            : std::vector<std::string>{});
        EXPECT_EQ(rig.frames(), (std::vector<Bytes>{{3, 40, 0}}));
        EXPECT_EQ(thrownBy(*rig.skelda, 40), notListed);
    }
}

TEST(AddZk55, SilentDriveIsNotListedAndIsRegisteredAgainNextTime) {
    SimRig rig;
    StdoutCapture out;
    // No drive answers at 41, so the version read fails and the drive is not listed; the second
    // call, after adding it, sends the registration again, two in all.
    EXPECT_FALSE(rig.skelda->addZk55(41, true));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{skeldaLine(
                               "Unable to read ZK55's firmware version! Please check the ID, or "
                               "update the ZK55 with ZELVIK_CAN_Flasher." +
                               failed)}));
    EXPECT_EQ(thrownBy(*rig.skelda, 41), notListed);
    rig.adapter.addDrive(41);
    EXPECT_TRUE(rig.skelda->addZk55(41, true));
    EXPECT_EQ(rig.adapter.framesReceived(zelvik::BUS_FRAME_ADD_DRIVE), 2u);
}

TEST(AddZk55, FailedStateReadStillAddsTheDriveWithAZeroState) {
    SimRig rig;
    sim::Drive& drive = rig.adapter.addDrive(42);
    drive.setRegisterU32(0x805, 0x1111);
    drive.setRegisterFloat(0x063, 9.0f);
    rig.failGenericFrom(2);  // the version read goes through, the state read does not
    StdoutCapture out;
    // The drive is still added, and its state stays all zero rather than taking the drive's
    // values.
    EXPECT_TRUE(rig.skelda->addZk55(42, true));
    const zelvik::Zk55::State& state = rig.skelda->getZk55FromList(42).state;
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(state.reg63, 0.0f);
}

TEST(GetZk55FromList, ThrowsForAnEmptyListAndAnUnlistedId) {
    SimRig rig;
    EXPECT_EQ(thrownBy(*rig.skelda, 10), notListed);
    rig.listedDrive(10);
    EXPECT_EQ(thrownBy(*rig.skelda, 10), "");
    EXPECT_EQ(thrownBy(*rig.skelda, 11), notListed);
}

TEST(UpdateZk55State, OverwritesTheStateAndBringsRegister807IntoOneByte) {
    struct Case {
        float reg807;
        uint8_t expected;
    };
    // Register 0x807 is cut to an integer and held within 0 to 255: 7.9 gives 7, negatives and NaN
    // give 0, and 300 or 1e30 give 255.
    const std::vector<Case> cases = {{7.9f, 7},
                                     {0.0f, 0},
                                     {-3.0f, 0},
                                     {255.0f, 255},
                                     {300.0f, 255},
                                     {1e30f, 255},
                                     {std::numeric_limits<float>::quiet_NaN(), 0}};
    SimRig rig;
    sim::Drive& drive = rig.listedDrive(60);
    zelvik::Zk55& listed = rig.skelda->getZk55FromList(60);
    // The same listed object is refreshed for each case, and the other fields are overwritten each
    // time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg807);
        drive.setRegisterFloat(0x807, c.reg807);
        drive.setRegisterU32(0x805, 0xBEEF);
        drive.setRegisterFloat(0x024, -2.5f);
        rig.skelda->updateZk55State(listed);
        EXPECT_EQ(listed.state.reg807, c.expected);
        EXPECT_EQ(listed.state.status, 0xBEEF);
        EXPECT_EQ(listed.state.reg24, -2.5f);
    }
    EXPECT_EQ(rig.frames().back(), registerFrame(60, stateRead));
}

TEST(CheckZk55ForBaudrate, ReadsTheStateWordOfAnyDriveSilently) {
    SimRig rig;
    rig.adapter.addDrive(70);
    StdoutCapture out;
    // Drive 70 answers and 71 does not; both get the same status-word read, nothing is printed,
    // and 70 is not listed afterwards.
    EXPECT_TRUE(rig.skelda->checkZk55ForBaudrate(70));
    EXPECT_FALSE(rig.skelda->checkZk55ForBaudrate(71));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(rig.frames(), (std::vector<Bytes>{
                                registerFrame(70, {0x41, 0x00, 0x05, 0x08, 0, 0}),
                                registerFrame(71, {0x41, 0x00, 0x05, 0x08, 0, 0}),
                            }));
    EXPECT_EQ(thrownBy(*rig.skelda, 70), notListed);
}

}  // namespace
