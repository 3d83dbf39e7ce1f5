/*
 * Tests how Skelda is built, torn down and pinged over a RecordingBus that is scripted with
 * answers in the order the adapter will ask for them. Each test queues answers with answer,
 * noAnswer or scriptStartUp before it acts. It then checks three things: the frames recorded in
 * bus->sent, the stdout lines held by StdoutCapture, and whether the adapter is in the static
 * Skelda::instances list. Construction sends two frames and prints three lines, so later checks
 * either clear sent or compare only the tail of the output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapterFrames.h"
#include "messages.h"
#include "recordingBus.h"
#include "skelda.h"
#include "stdoutCapture.h"

using zelvik::Skelda;
using zelvik_test::baudrateAnswer;
using zelvik_test::Bytes;
using zelvik_test::RecordingBus;
using zelvik_test::StdoutCapture;

namespace {

// Searches the static instances list by pointer; a constructed adapter is expected to have added
// itself there.
bool listed(const Skelda* adapter) {
    return std::find(Skelda::instances.begin(), Skelda::instances.end(), adapter) !=
           Skelda::instances.end();
}

// Returns the C string the action throws, which is the form in which these errors are thrown;
// returns an empty string when nothing is thrown, and any other thrown type escapes to gtest.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const char* text) {
        return text;
    }
    return "";
}

TEST(LifeCycle, StartUpResetsSetsTheRateAndAnnouncesItselfInOrder) {
    // This ID and path reappear in the ready line, with the ID printed in lowercase hex.
    auto bus = std::make_shared<RecordingBus>(zelvik::USB, 0xABCDEF, "/dev/ttyACM3");
    zelvik_test::scriptStartUp(*bus);
    StdoutCapture out;
    {
        // Built in an inner scope so that the checks after the closing brace see what the
        // destructor left.
        Skelda adapter(zelvik::BAUD_2M, true, bus);
        EXPECT_EQ(out.lines(), (std::vector<std::string>{
                                   "[SKELDA] Skelda library version: v3.5.4",
                                   "[SKELDA] Device firmware version: v2.4.0",
                                   "[SKELDA] Skelda at /dev/ttyACM3, ID: 0xabcdef ready (USB)",
                               }));
        // Exactly two frames go out: the reset frame {9, 0}, whose answer is optional, then the
        // rate frame, whose second byte follows the rate (2 for BAUD_2M here, 8 for BAUD_8M in the
        // Ping tests).
        ASSERT_EQ(bus->sent.size(), 2u);
        EXPECT_EQ(bus->sent[0].bytes, (Bytes{9, 0}));
        EXPECT_EQ(bus->sent[1].bytes, (Bytes{2, 2}));
        EXPECT_EQ(adapter.getCurrentBaudrate(), zelvik::BAUD_2M);
        EXPECT_TRUE(listed(&adapter));
        EXPECT_FALSE(adapter.inUpdateMode());
    }
    // The destructor removed the adapter from the list and dropped its share of the bus, so only
    // the test's own pointer remains.
    EXPECT_TRUE(Skelda::instances.empty());
    EXPECT_EQ(bus.use_count(), 1);
}

TEST(LifeCycle, ReadyLineNamesTheKindOfBus) {
    // Only the USB ready line carries a path and an ID; for SPI and UART the line names just the
    // bus type.
    const std::vector<std::pair<zelvik::BusType_E, std::string>> cases = {
        {zelvik::SPI, "[SKELDA] Skelda ready (SPI)"},
        {zelvik::UART, "[SKELDA] Skelda ready (UART)"},
    };
    for (const auto& [type, line] : cases) {
        auto bus = std::make_shared<RecordingBus>(type, 0, "/dev/whatever");
        zelvik_test::scriptStartUp(*bus);
        StdoutCapture out;
        Skelda adapter(zelvik::BAUD_1M, true, bus);
        ASSERT_EQ(out.lines().size(), 3u);
        EXPECT_EQ(out.lines()[2], line);
    }
}

TEST(LifeCycle, MissingResetAnswerIsIgnored) {
    auto bus = std::make_shared<RecordingBus>();
    // The reset frame gets no answer, yet the rate answer alone lets construction succeed.
    bus->noAnswer();
    bus->answer(baudrateAnswer('r', 0, 4, 2));
    Skelda adapter(zelvik::BAUD_1M, false, bus);
    EXPECT_TRUE(listed(&adapter));
}

TEST(LifeCycle, OutdatedAdapterFailsTheSetUpAndLeavesNothingBehind) {
    // A 2.1 answer and a 2.2 answer carrying 'R' are both refused, while
    // MinimumAdapterVersionIsAccepted shows that 2.2 with 'r' passes.
    const std::vector<Bytes> outdated = {baudrateAnswer('r', 0, 1, 2),
                                         baudrateAnswer('R', 0, 2, 2)};
    for (const Bytes& answer : outdated) {
        auto bus = std::make_shared<RecordingBus>();
        bus->answer({9, 1});
        bus->answer(answer);
        StdoutCapture out;
        EXPECT_EQ(thrownText([&] { Skelda adapter(zelvik::BAUD_1M, true, bus); }),
                  "Failed to set up Skelda baudrate!");
        // The out-dated notice takes the place of the firmware line, and the failure line names
        // the requested rate.
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{
                      "[SKELDA] Skelda library version: v3.5.4",
                      "[SKELDA] Your Skelda device firmware seems to be out-dated. Please see the "
                      "manual for intructions on how to update.",
                      "[SKELDA] Failed to set up Skelda baudrate @1Mbps!" + zelvik_test::failed,
                  }));
        // A constructor that throws leaves nothing in instances and keeps no reference to the bus.
        EXPECT_TRUE(Skelda::instances.empty());
        EXPECT_EQ(bus.use_count(), 1);
    }
}

TEST(LifeCycle, MinimumAdapterVersionIsAccepted) {
    auto bus = std::make_shared<RecordingBus>();
    bus->answer({9, 1});
    bus->answer(baudrateAnswer('r', 0, 2, 2));
    StdoutCapture out;
    Skelda adapter(zelvik::BAUD_1M, true, bus);
    ASSERT_EQ(out.lines().size(), 3u);
    EXPECT_EQ(out.lines()[1], "[SKELDA] Device firmware version: v2.2.0");
}

TEST(LifeCycle, SilentAdapterFailsTheSetUpWithTheRequestedRate) {
    auto bus = std::make_shared<RecordingBus>();
    bus->answer({9, 1});
    // A silent rate frame also fails set-up, but it prints no out-dated notice, so only two lines
    // appear and the failure line names 5Mbps.
    bus->noAnswer();
    StdoutCapture out;
    EXPECT_EQ(thrownText([&] { Skelda adapter(zelvik::BAUD_5M, true, bus); }),
              "Failed to set up Skelda baudrate!");
    ASSERT_EQ(out.lines().size(), 2u);
    EXPECT_EQ(out.lines()[1],
              "[SKELDA] Failed to set up Skelda baudrate @5Mbps!" + zelvik_test::failed);
    EXPECT_TRUE(Skelda::instances.empty());
}

TEST(LifeCycle, InstancesFollowConstructionAndDestruction) {
    auto firstBus = std::make_shared<RecordingBus>(zelvik::USB, 1);
    auto secondBus = std::make_shared<RecordingBus>(zelvik::USB, 2);
    zelvik_test::scriptStartUp(*firstBus);
    zelvik_test::scriptStartUp(*secondBus);
    auto first = std::make_unique<Skelda>(zelvik::BAUD_1M, false, firstBus);
    {
        Skelda second(zelvik::BAUD_1M, false, secondBus);
        // instances keeps construction order; the inner object leaves the list at the end of its
        // scope while the outer one stays.
        EXPECT_EQ(Skelda::instances, (std::vector<Skelda*>{first.get(), &second}));
    }
    EXPECT_EQ(Skelda::instances, (std::vector<Skelda*>{first.get()}));
    first.reset();
    EXPECT_TRUE(Skelda::instances.empty());
}

TEST(LifeCycle, UnknownBusTypeThrowsBeforeAnyMessage) {
    StdoutCapture out;
    // Both makeBus and the constructor that takes a bus type reject the cast value with the same
    // text, before anything is printed or listed.
    EXPECT_EQ(thrownText([] { Skelda::makeBus(static_cast<zelvik::BusType_E>(3), ""); }),
              "Error wrong bus type specified!");
    EXPECT_EQ(thrownText([] {
                  Skelda adapter(zelvik::BAUD_1M, true, static_cast<zelvik::BusType_E>(3), "");
              }),
              "Error wrong bus type specified!");
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(Skelda::instances.empty());
}

class Ping : public ::testing::Test {
protected:
    // The adapter is started at 1M and the start-up frames are cleared, so each test counts only
    // its own frames and an argument-less ping uses 1M.
    Ping() : bus(std::make_shared<RecordingBus>()) {
        zelvik_test::scriptStartUp(*bus);
        adapter = std::make_unique<Skelda>(zelvik::BAUD_1M, true, bus);
        bus->sent.clear();
    }

    // Scripts the rate answer and a ping answer carrying these ids.
    void drivesAnswer(const std::vector<unsigned short>& ids) {
        // Every ping sets the rate first, so the rate answer must be queued ahead of the id list.
        bus->answer(baudrateAnswer('r', 0, 4, 2));
        // The answer is 33 bytes: a leading 1, then 16 two-byte slots with the low byte first, and
        // unused slots stay zero. For example, 2000 (0x7D0) is stored as 0xD0, 0x07.
        Bytes answer(33, 0);
        answer[0] = 1;
        for (size_t n = 0; n < ids.size(); ++n) {
            answer[1 + 2 * n] = static_cast<uint8_t>(ids[n] & 0xFF);
            answer[2 + 2 * n] = static_cast<uint8_t>(ids[n] >> 8);
        }
        bus->answer(answer);
    }

    std::shared_ptr<RecordingBus> bus;
    // Constructed after bus and before the constructor body builds the adapter, so the start-up
    // lines are captured too.
    StdoutCapture out;
    std::unique_ptr<Skelda> adapter;
};

TEST_F(Ping, ListsTheDrivesAfterSettingTheRate) {
    drivesAnswer({100, 2000, 5});
    // A ping with a rate sends the rate frame {2, 8}, then {1, 0} with a 2000 ms timeout and an
    // expected answer of 33 bytes.
    EXPECT_EQ(adapter->ping(zelvik::BAUD_8M), (std::vector<unsigned short>{100, 2000, 5}));
    ASSERT_EQ(bus->sent.size(), 2u);
    EXPECT_EQ(bus->sent[0].bytes, (Bytes{2, 8}));
    EXPECT_EQ(bus->sent[1].bytes, (Bytes{1, 0}));
    EXPECT_EQ(bus->sent[1].timeoutMs, 2000);
    EXPECT_EQ(bus->sent[1].responseLen, 33);
    const auto lines = out.lines();
    const std::vector<std::string> expected = {
        "[SKELDA] Starting pinging drives at baudrate: 8M",
        "[SKELDA] Found drives.",
        "[SKELDA] 1: ID = 100 (0x64)",
        "[SKELDA] 2: ID = 2000 (0x7d0)",
        "[SKELDA] 3: ID = 5 (0x5)",
    };
    // The start-up lines come first in the capture, so only the tail is compared.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
}

TEST_F(Ping, IdAboveTwoThousandEndsTheListEmpty) {
    // 2000 is accepted in the previous test, but 2100 is printed, followed by the error line, and
    // the whole list is discarded rather than cut short.
    drivesAnswer({100, 2100, 5});
    EXPECT_TRUE(adapter->ping(zelvik::BAUD_1M).empty());
    const auto lines = out.lines();
    const std::vector<std::string> expected = {
        "[SKELDA] Found drives.",
        "[SKELDA] 1: ID = 100 (0x64)",
        "[SKELDA] 2: ID = 2100 (0x834)",
        "[SKELDA] Error! This ID is invalid! Probably two or more drives share same "
        "ID.Communication will most likely be broken until IDs are unique!" +
            zelvik_test::failed,
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
}

TEST_F(Ping, SixteenIdsAreAllReturned) {
    std::vector<unsigned short> ids;
    // The 16 ids 10 to 25 fill every slot, so the list ends at the end of the answer and not at a
    // zero id.
    for (unsigned short id = 10; id < 26; ++id) {
        ids.push_back(id);
    }
    drivesAnswer(ids);
    EXPECT_EQ(adapter->ping(), ids);
    EXPECT_EQ(out.lines().back(), "[SKELDA] 16: ID = 25 (0x19)");
}

TEST_F(Ping, AnswerWithoutIdsFindsNoDrives) {
    // Every slot is zero, so the first id read ends the list before any drive is found.
    drivesAnswer({});
    EXPECT_TRUE(adapter->ping().empty());
    EXPECT_EQ(out.lines().back(), "[SKELDA] No drives found.");
}

TEST_F(Ping, ShortAnswerEndsTheListWhereItEnds) {
    // Getting {11, 12} requires the missing high byte of the second id, and everything after the
    // four-byte answer, to read as zero whatever soil(0x77) left behind.
    bus->soil(0x77);
    bus->answer(baudrateAnswer('r', 0, 4, 2));
    bus->answer({1, 0x0B, 0x00, 0x0C});
    EXPECT_EQ(adapter->ping(), (std::vector<unsigned short>{11, 12}));
}

TEST_F(Ping, FailedRateFrameEndsQuietly) {
    const size_t linesBefore = out.lines().size();
    // The rate frame fails, so ping returns an empty list without sending the ping frame or
    // printing the starting line.
    bus->noAnswer();
    EXPECT_TRUE(adapter->ping(zelvik::BAUD_2M).empty());
    EXPECT_EQ(bus->sent.size(), 1u);
    EXPECT_EQ(out.lines().size(), linesBefore);
}

TEST_F(Ping, FailedPingFrameEndsAfterTheStartingLine) {
    bus->answer(baudrateAnswer('r', 0, 4, 2));
    // The rate is set but the ping frame is unanswered, so the starting line, naming the 1M kept
    // from construction, is the last thing printed.
    bus->noAnswer();
    EXPECT_TRUE(adapter->ping().empty());
    EXPECT_EQ(out.lines().back(), "[SKELDA] Starting pinging drives at baudrate: 1M");
}

TEST_F(Ping, WithoutARateAsksAtTheRateLastRequestedEvenIfThatFailed) {
    bus->noAnswer();
    // The failed request still sets the rate an argument-less ping uses: sent[0] is the failed
    // frame, sent[1] is ping's rate frame {2, 2}, and sent[2] is the ping.
    EXPECT_FALSE(adapter->configSkeldaBaudrate(zelvik::BAUD_2M, false));
    drivesAnswer({7});
    EXPECT_EQ(adapter->ping(), (std::vector<unsigned short>{7}));
    ASSERT_EQ(bus->sent.size(), 3u);
    EXPECT_EQ(bus->sent[1].bytes, (Bytes{2, 2}));
}

}  // namespace
