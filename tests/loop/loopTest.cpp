/*
 * Tests the adapter object's update loop against a simulated adapter. begin sends frame 6 and
 * starts cycles of frame 8. end sends frame 7 and then a register write that disables each listed
 * drive. Each test reads the simulator's log of frames from the host and its per-id frame counts,
 * and compares the captured standard output with the exact lines printed. Faults added to the
 * simulator drop or delay answers to chosen frames, which shows how a lost answer to begin, to a
 * cycle or to end leaves the mode. Waits go through eventually, so only outcomes are asserted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapterFrames.h"
#include "loopSupport.h"
#include "messages.h"
#include "simRig.h"
#include "stdoutCapture.h"

using looptest::eventually;
using zelvik::Skelda;
using zelvik_test::Bytes;
using zelvik_test::failed;
using zelvik_test::ok;
using zelvik_test::registerFrame;
using zelvik_test::SimRig;
using zelvik_test::skeldaLine;
using zelvik_test::StdoutCapture;

namespace {

// A frame id followed by one zero byte, as the simulator logs begin and end.
const Bytes beginFrame = {6, 0};
const Bytes endFrame = {7, 0};
// The register payload that end writes to each listed drive; registerFrame pairs it with the
// drive's id.
const Bytes disablePayload = {0x40, 0x00, 0x42, 0x01, 0x40, 0x00};

// Withholds answers to frames of frameId, starting with the first-th one counted from 1, for count
// of them; a count of 0 drops every answer from there on. For example, (8, 3, 0) lets two update
// frames be answered and drops the third and all that follow.
void dropAnswers(sim::Adapter& adapter, uint8_t frameId, unsigned first, unsigned count) {
    sim::AnswerFault fault;
    fault.kind = sim::AnswerFault::Kind::Drop;
    fault.frameId = frameId;
    fault.first = first;
    fault.count = count;
    adapter.addFault(fault);
}

// Counts only frame-8 arrivals, bounded by eventually's limit.
bool updateFramesReach(sim::Adapter& adapter, unsigned n) {
    return eventually([&] { return adapter.framesReceived(8) >= n; });
}

// Two listed drives: 33 idle, 34 in velocity mode with a target and a torque
// limit; the simulator's log starts empty.
struct TwoDrives : SimRig {
    // The setup runs before begin with its output swallowed; clearing the log means a test's frame
    // 0 is the first frame that test causes.
    TwoDrives() {
        listedDrive(33);
        listedDrive(34);
        zelvik_test::StdoutCapture quiet;
        skelda->controlZk55Mode(34, zelvik::ZK55_MODE_VELOCITY);
        zelvik::Zk55& drive = skelda->getZk55FromList(34);
        drive.velocityTarget = 1.5f;
        drive.setMaxTorque(2.0f);
        adapter.log().clear();
    }
};

TEST(UpdateLoop, BeginSendsFrameSixAndEndSendsFrameSevenThenDisablesInListOrder) {
    TwoDrives rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    EXPECT_TRUE(rig.skelda->inUpdateMode());
    ASSERT_TRUE(updateFramesReach(rig.adapter, 3));
    EXPECT_TRUE(rig.skelda->end());
    EXPECT_FALSE(rig.skelda->inUpdateMode());
    EXPECT_FALSE(rig.adapter.inUpdateMode());

    const std::vector<Bytes> frames = rig.frames();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames.front(), beginFrame);
    // The last three frames are frame 7 and then one disable per drive, so every frame between the
    // begin frame and tail is an update frame.
    const size_t tail = frames.size() - 3;
    for (size_t i = 1; i < tail; ++i) {
        // 73 bytes are the id byte 8 plus one 36-byte command block for each of the two drives.
        ASSERT_EQ(frames[i].size(), 73u) << i;
        EXPECT_EQ(frames[i][0], 8) << i;
    }
    EXPECT_EQ(frames[tail], endFrame);
    EXPECT_EQ(frames[tail + 1], registerFrame(33, disablePayload));
    EXPECT_EQ(frames[tail + 2], registerFrame(34, disablePayload));
    // The whole output is compared, so the messages must match the library's text exactly as
    // printed.
    EXPECT_EQ(out.text(), skeldaLine("Beginnig auto update loop mode" + ok + "\n") +
                              skeldaLine("Disabling successful at ID: 33" + ok + "\n") +
                              skeldaLine("Disabling successful at ID: 34" + ok + "\n") +
                              skeldaLine("Ending auto update loop mode" + ok + "\n"));
}

TEST(UpdateLoop, UpdateFrameCarriesEveryCommandBlockInListOrder) {
    TwoDrives rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    ASSERT_TRUE(updateFramesReach(rig.adapter, 1));
    rig.skelda->end();

    // Each block is 36 bytes and opens with the drive's id: 0x21 is 33 and 0x22 is 34.
    const Bytes idle33 = {0x21, 0x00, 0x02, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bytes 5 to 8 hold velocityTarget 1.5f as a little-endian float; the later check for -2.0f
    // reads the same positions.
    const Bytes targets34 = {0x22, 0x00, 0x1C, 0x14, 0x00, 0x00, 0x00, 0xC0, 0x3F,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00,
                             0xC0, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The id byte 8 comes first, then the blocks in list order, 33 before 34, giving 1 + 36 + 36 =
    // 73 bytes.
    Bytes expected = {8};
    expected.insert(expected.end(), idle33.begin(), idle33.end());
    expected.insert(expected.end(), targets34.begin(), targets34.end());
    // Index 1 skips the begin frame, so this is the first update frame.
    EXPECT_EQ(rig.frames().at(1), expected);
}

TEST(UpdateLoop, RepliesReachEachDrivesStateAndHooksRunUnderTheLock) {
    TwoDrives rig;
    {
        // The registers are set under the simulator's lock before begin, so even the first replies
        // carry them; drive(0) answers for 33 and drive(1) for 34.
        auto lock = rig.adapter.lock();
        rig.adapter.drive(0).setRegisterFloat(0x063, 12.5f);
        rig.adapter.drive(0).setRegister(0x805, {0x34, 0x12});
        rig.adapter.drive(1).setRegisterFloat(0x063, -3.0f);
        rig.adapter.drive(1).setRegisterFloat(0x023, 7.0f);
    }
    int commands = 0;
    int replies = 0;
    for (uint16_t id : {33, 34}) {
        zelvik::Zk55& drive = rig.skelda->getZk55FromList(id);
        // The hooks bump plain ints that are read only while lockDrives is held, which relies on
        // the hooks running under that lock.
        drive.commandHook = [&commands] { ++commands; };
        drive.responseHook = [&replies] { ++replies; };
    }
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    zelvik::Zk55& first = rig.skelda->getZk55FromList(33);
    zelvik::Zk55& second = rig.skelda->getZk55FromList(34);
    EXPECT_TRUE(eventually([&] {
        auto lock = rig.skelda->lockDrives();
        // At least 4 replies means both drives have each been answered at least twice.
        return first.state.reg63 == 12.5f && second.state.reg23 == 7.0f && replies >= 4;
    }));
    {
        auto lock = rig.skelda->lockDrives();
        // Register 0x805 was given the bytes 0x34, 0x12, which reach status as the little-endian
        // value 0x1234.
        EXPECT_EQ(first.state.status, 0x1234);
        EXPECT_EQ(second.state.reg63, -3.0f);
        EXPECT_GE(commands, 4);
        // The caller's settings reach the next frames.
        second.velocityTarget = -2.0f;
    }
    EXPECT_TRUE(eventually([&] {
        auto lock = rig.adapter.lock();
        const Bytes& block = rig.adapter.drive(1).lastCommandBlock();
        // -2.0f in little-endian order is 00 00 00 C0, so this block was built after the caller's
        // change.
        return block.size() == 36 && block[5] == 0x00 && block[6] == 0x00 && block[7] == 0x00 &&
               block[8] == 0xC0;
    }));
    EXPECT_TRUE(rig.skelda->end());
}

// With no drives listed the loop still cycles, and each update frame is only the id byte.
TEST(UpdateLoop, WithoutDrivesEachFrameIsTheSingleByteEight) {
    SimRig rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    ASSERT_TRUE(updateFramesReach(rig.adapter, 3));
    EXPECT_TRUE(rig.skelda->end());
    const std::vector<Bytes> frames = rig.frames();
    // At least 5 frames: the begin frame, 3 update frames and the end frame; the loop checks
    // everything between the first and the last.
    ASSERT_GE(frames.size(), 5u);
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i], Bytes{8}) << i;
    }
    EXPECT_EQ(frames.back(), endFrame);
}

TEST(UpdateLoop, SecondBeginRefusesAndSendsNothing) {
    TwoDrives rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    EXPECT_FALSE(rig.skelda->begin());
    const std::string refusal =
        skeldaLine("Cannot run 'begin', already in update mode." + failed + "\n");
    EXPECT_EQ(out.count(refusal), 1u);
    rig.skelda->end();
    // Only one frame 6 was ever received, so the refused begin sent nothing.
    EXPECT_EQ(rig.adapter.framesReceived(6), 1u);
}

TEST(UpdateLoop, UnansweredBeginStartsNothingAndEndThenSendsNothing) {
    TwoDrives rig;
    dropAnswers(rig.adapter, 6, 1, 1);
    StdoutCapture out;
    EXPECT_FALSE(rig.skelda->begin());
    EXPECT_FALSE(rig.skelda->inUpdateMode());
    EXPECT_FALSE(rig.skelda->end());
    // The pause gives any stray thread time to send; the log then holds only the unanswered begin
    // frame, so end sent no frame 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.frames(), std::vector<Bytes>{beginFrame});
    // The first line comes from the link layer, without the Skelda prefix.
    EXPECT_EQ(out.text(), "[USB] Did not receive response from USB Device.\n" +
                              skeldaLine("Failed to begin auto update loop mode" + failed + "\n"));
}

TEST(UpdateLoop, MissingAnswerStopsBothThreadsUntilEnd) {
    TwoDrives rig;
    dropAnswers(rig.adapter, 8, 3, 0);
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    const std::string missing = skeldaLine("Did not receive response from Skelda!" + failed + "\n");
    ASSERT_TRUE(eventually([&] { return out.count(missing) == 1; }));
    EXPECT_FALSE(rig.skelda->begin());
    EXPECT_TRUE(rig.skelda->inUpdateMode());
    // No frame follows the one that went unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still 3 after 50 ms: the loop stopped at the unanswered frame and did not send again.
    EXPECT_EQ(rig.adapter.framesReceived(8), 3u);

    EXPECT_TRUE(rig.skelda->end());
    EXPECT_EQ(rig.adapter.framesReceived(8), 3u);
    EXPECT_EQ(out.count(missing), 1u);
    const std::vector<Bytes> frames = rig.frames();
    // 7 frames: begin at 0, three update frames at 1 to 3, frame 7 at 4, then the two disables.
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[4], endFrame);
    EXPECT_EQ(frames[5], registerFrame(33, disablePayload));
    EXPECT_EQ(frames[6], registerFrame(34, disablePayload));
}

TEST(UpdateLoop, UnansweredEndKeepsUpdateModeUntilASecondEndIsAnswered) {
    TwoDrives rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    ASSERT_TRUE(updateFramesReach(rig.adapter, 2));
    // Drops the answer to the first frame 7 only, so the second end is answered.
    dropAnswers(rig.adapter, 7, 1, 1);
    const unsigned writesBefore = rig.adapter.framesReceived(4);
    // The failed end sends no disable writes, but it still prints a failure for each drive and for
    // the end. Update mode stays on, and begin keeps refusing.
    EXPECT_FALSE(rig.skelda->end());
    EXPECT_TRUE(rig.skelda->inUpdateMode());
    // Sampled after the failed end; the later equality shows that no update frame followed, even
    // though the mode stayed on.
    const unsigned updates = rig.adapter.framesReceived(8);
    EXPECT_EQ(rig.adapter.framesReceived(4), writesBefore);
    const std::string afterFirstEnd = out.text();
    EXPECT_NE(afterFirstEnd.find(skeldaLine("Enabling/Disabling failed at ID: 33" + failed + "\n") +
                                 skeldaLine("Enabling/Disabling failed at ID: 34" + failed + "\n") +
                                 skeldaLine("Ending auto update loop mode" + failed + "\n")),
              std::string::npos);
    EXPECT_FALSE(rig.skelda->begin());

    EXPECT_TRUE(rig.skelda->end());
    EXPECT_FALSE(rig.skelda->inUpdateMode());
    EXPECT_EQ(rig.adapter.framesReceived(7), 2u);
    EXPECT_EQ(rig.adapter.framesReceived(8), updates);
    // The second end sends a second frame 7 and, this time, both disable writes.
    EXPECT_EQ(rig.adapter.framesReceived(4), writesBefore + 2);
}

TEST(UpdateLoop, DestructorEndsARunningLoop) {
    TwoDrives rig;
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    ASSERT_TRUE(updateFramesReach(rig.adapter, 1));
    // Resetting the pointer runs the destructor, which ends the loop as end does: frame 7 third
    // from last, and the disable for 34 last.
    rig.skelda.reset();
    EXPECT_FALSE(rig.adapter.inUpdateMode());
    const std::vector<Bytes> frames = rig.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[frames.size() - 3], endFrame);
    EXPECT_EQ(frames.back(), registerFrame(34, disablePayload));
    EXPECT_EQ(out.count("Ending auto update loop mode" + ok), 1u);
}

TEST(UpdateLoop, CallerExchangesTakeTurnsWithTheCycles) {
    TwoDrives rig;
    // Each update answer is still on its way when the caller's turn comes.
    sim::AnswerFault late;
    // A 2 ms delay on every update answer (count 0) makes the caller's exchanges arrive while a
    // cycle is still waiting. Each of the 30 rounds must still get its own answer, and no "Did not
    // receive" may be printed.
    late.kind = sim::AnswerFault::Kind::Delay;
    late.frameId = 8;
    late.count = 0;
    late.delayUs = 2000;
    rig.adapter.addFault(late);
    StdoutCapture out;
    ASSERT_TRUE(rig.skelda->begin());
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(rig.skelda->configSkeldaBaudrate(zelvik::BAUD_1M, false)) << i;
        EXPECT_TRUE(rig.skelda->checkZk55ForBaudrate(34)) << i;
        EXPECT_EQ(rig.skelda->ping(), (std::vector<unsigned short>{33, 34})) << i;
    }
    const unsigned updates = rig.adapter.framesReceived(8);
    // The loop must still be cycling after the caller's exchanges.
    EXPECT_TRUE(updateFramesReach(rig.adapter, updates + 3));
    EXPECT_TRUE(rig.skelda->end());
    EXPECT_EQ(out.count("Did not receive"), 0u);
}

// One drive operation and the exact text it prints when refused; an empty string means it prints
// nothing.
struct Refusal {
    std::string name;
    std::function<bool(Skelda&)> call;
    std::string output;
};

TEST(UpdateLoop, DriveOperationsRefuseAndSendNothingWhileTheLoopRuns) {
    const std::vector<Refusal> table = {
        {"current limit", [](Skelda& s) { return s.configZk55SetCurrentLimit(33, 1.0f); },
         skeldaLine("Setting new current limit failed at ID: 33" + failed + "\n")},
        {"mode", [](Skelda& s) { return s.controlZk55Mode(33, zelvik::ZK55_MODE_POSITION); },
         skeldaLine("Setting control mode failed at ID: 33" + failed + "\n")},
        {"enable", [](Skelda& s) { return s.controlZk55Enable(34, true); },
         skeldaLine("Enabling/Disabling failed at ID: 34" + failed + "\n")},
        {"save", [](Skelda& s) { return s.configZk55Save(33); },
         skeldaLine("Saving in flash failed at ID: 33" + failed + "\n")},
        {"clear errors", [](Skelda& s) { return s.setupZk55ClearErrors(33); }, ""},
        {"diagnostics", [](Skelda& s) { return s.setupZk55DiagnosticExtended(34); },
         skeldaLine("Extended diagnostic failed at ID: 34\n")},
        {"add a drive", [](Skelda& s) { return s.addZk55(40, true); }, ""},
    };
    TwoDrives rig;
    // Drive 40 exists on the simulator but is not listed, so a refused add leaves
    // getZk55FromList(40) throwing.
    rig.adapter.addDrive(40);
    {
        StdoutCapture quiet;
        ASSERT_TRUE(rig.skelda->begin());
    }
    // Counts of frames 3 and 4, taken before the refusals; they are unchanged afterwards, so
    // nothing was sent.
    const unsigned addsBefore = rig.adapter.framesReceived(3);
    const unsigned writesBefore = rig.adapter.framesReceived(4);
    for (const Refusal& refusal : table) {
        StdoutCapture out;
        EXPECT_FALSE(refusal.call(*rig.skelda)) << refusal.name;
        EXPECT_EQ(out.text(), refusal.output) << refusal.name;
    }
    EXPECT_EQ(rig.adapter.framesReceived(3), addsBefore);
    EXPECT_EQ(rig.adapter.framesReceived(4), writesBefore);
    EXPECT_THROW(rig.skelda->getZk55FromList(40), const char*);
    StdoutCapture quiet;
    rig.skelda->end();
}

TEST(UpdateLoop, CycleRateIsMeasuredAndKeptAcrossLoops) {
    TwoDrives rig;
    StdoutCapture out;
    // 0 before any loop has run. The value measured by the first loop survives end and the start
    // of the next loop, whose first window has not yet closed.
    EXPECT_EQ(rig.skelda->getActualCommunicationFrequency(), 0);
    ASSERT_TRUE(rig.skelda->begin());
    ASSERT_TRUE(eventually([&] { return rig.skelda->getActualCommunicationFrequency() > 0; }));
    rig.skelda->end();
    const int measured = rig.skelda->getActualCommunicationFrequency();
    EXPECT_GT(measured, 0);
    // A window of the new loop then lasts longer than this test.
    rig.skelda->setTransmitDelayUs(200000);
    ASSERT_TRUE(rig.skelda->begin());
    EXPECT_EQ(rig.skelda->getActualCommunicationFrequency(), measured);
    rig.skelda->end();
}

TEST(UpdateLoop, TransmitDelayPacesTheCycles) {
    TwoDrives rig;
    StdoutCapture out;
    rig.skelda->setTransmitDelayUs(50000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.skelda->begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.skelda->end();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // With a 50 ms delay, about 200 ms gives a bound of 4 cycles, so at most 5 update frames; only
    // this bound and at least one frame are asserted.
    const auto cycles =
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 50000;
    EXPECT_GE(rig.adapter.framesReceived(8), 1u);
    EXPECT_LE(rig.adapter.framesReceived(8), static_cast<unsigned>(cycles) + 1);
}

}  // namespace
