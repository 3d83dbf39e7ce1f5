/*
 * Tests how a Zk55 drive object builds its 36-byte command block from its mode, its targets, its
 * limits and any pending regulator parameters, and how it reads its state back from a reply block.
 * block() builds each expected frame byte by byte. nextCycle() runs one __updateCommandFrame and
 * copies commandFrame raw, and driveIn() sets the mode before anything else is touched. The
 * regulator tests depend on two flags: setPositionControllerParams and
 * setImpedanceControllerParams raise regulatorsAdjusted, setVelocityControllerParams raises
 * velocityRegulatorAdjusted, and a cycle that sends the matching block lowers it. Parameters must
 * therefore be set before the cycle that should carry them. The reply tests place the block at an
 * odd address inside a larger buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "zk55.h"

using zelvik::Zk55;
using zelvik::Zk55Mode_E;

namespace {

using zelvik_test::Bytes;

// Each constant is compared byte for byte with the built frame, so only its bytes matter and the
// names only label it; nan is what the tests expect in a limit slot that was never set.
const Bytes nan = {0x00, 0x00, 0xC0, 0x7F};
const Bytes zero = {0x00, 0x00, 0x00, 0x00};
const Bytes f0_125 = {0x00, 0x00, 0x00, 0x3E};
const Bytes f0_25 = {0x00, 0x00, 0x80, 0x3E};
const Bytes f0_5 = {0x00, 0x00, 0x00, 0x3F};
const Bytes f1 = {0x00, 0x00, 0x80, 0x3F};
const Bytes f2 = {0x00, 0x00, 0x00, 0x40};
const Bytes f2_5 = {0x00, 0x00, 0x20, 0x40};
const Bytes f3 = {0x00, 0x00, 0x40, 0x40};
const Bytes f4 = {0x00, 0x00, 0x80, 0x40};
const Bytes f5 = {0x00, 0x00, 0xA0, 0x40};
const Bytes f6 = {0x00, 0x00, 0xC0, 0x40};
const Bytes fMinus1 = {0x00, 0x00, 0x80, 0xBF};

// The CAN id shared by every drive and reply block below; block() and replyBlock() write it low
// byte first.
constexpr uint16_t id = 0x012A;

// CAN id 0x012A, the length byte, a frame id with its zero byte, then six
// 4-byte values; the rest of the 36 bytes zero.
Bytes block(uint8_t length, uint8_t frameId, const std::vector<Bytes>& values) {
    // Header: the id low byte then high byte (0x2A, 0x01 for 0x012A), the length byte, the frame
    // id, and a zero that puts the first value at byte 5.
    Bytes b = {0x2A, 0x01, length, frameId, 0x00};
    for (const Bytes& v : values) {
        b.insert(b.end(), v.begin(), v.end());
    }
    // Six values end at byte 28, so resize only pads with zeros here; a seventh or eighth value
    // would be cut off at 36.
    b.resize(36, 0);
    return b;
}

Bytes commandBytes(const Zk55& drive) {
    // The frame is read as raw bytes, so sizeof commandFrame must be 36 for the comparison with
    // block() to hold.
    const auto* p = reinterpret_cast<const uint8_t*>(&drive.commandFrame);
    return Bytes(p, p + sizeof drive.commandFrame);
}

Bytes nextCycle(Zk55& drive) {
    // One control cycle: the command hook runs first and the block is built afterwards, as
    // CommandHookRunsBeforeTheBlockIsBuilt shows.
    drive.__updateCommandFrame();
    return commandBytes(drive);
}

// The cast accepts any byte, which lets tests use mode numbers outside the named enumerators, such
// as 255.
Zk55 driveIn(uint8_t mode) {
    Zk55 drive(id);
    drive.__setControlMode(static_cast<Zk55Mode_E>(mode));
    return drive;
}

// A new drive, with no mode set, sends frame 0x05 with length 2 and an all-zero payload.
TEST(Zk55CommandBlock, NewDriveSendsTheIdleBlock) {
    Zk55 drive(id);
    EXPECT_EQ(nextCycle(drive), block(2, 0x05, {}));
}

TEST(Zk55CommandBlock, MotionTargetsBlockCarriesTargetsAndUnsetLimitsAsNan) {
    // With no regulator pending, every motion mode sends frame 0x14 with length 28. Its slots are
    // velocity, position and torque target, then max torque, profile velocity and profile
    // acceleration, and the three limits stay nan until their setters run.
    for (uint8_t mode : {1, 2, 3, 4, 7, 8}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Zk55 drive = driveIn(mode);
        EXPECT_EQ(nextCycle(drive), block(28, 0x14, {zero, zero, zero, nan, nan, nan}));
        drive.velocityTarget = 1;
        drive.positionTarget = 2;
        drive.torqueTarget = 3;
        drive.setMaxTorque(4);
        EXPECT_EQ(nextCycle(drive), block(28, 0x14, {f1, f2, f3, f4, nan, nan}));
        drive.setProfileVelocity(5);
        drive.setProfileAcceleration(6);
        EXPECT_EQ(nextCycle(drive), block(28, 0x14, {f1, f2, f3, f4, f5, f6}));
    }
}

// Each case raises one regulator flag and sets one target or limit. It expects a single length-32
// block whose first four slots are the gains and whose last two carry mode-specific values. In
// frame 0x10 these are profile velocity and position target, in 0x11 max torque and velocity
// target, and in 0x12 the two gains are followed by the position, velocity and torque targets and
// then max torque.
TEST(Zk55CommandBlock, RegulatorBlocksGoOutOnceAfterTheirParametersAreSet) {
    struct Case {
        uint8_t mode;
        // A plain function pointer; the lambdas capture nothing, so they convert to it.
        void (*adjust)(Zk55&);
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {1,
         [](Zk55& d) {
             d.setPositionControllerParams(1, 2, 3, 4);
             d.positionTarget = 0.5;
         },
         block(32, 0x10, {f1, f2, f3, f4, nan, f0_5})},
        {7,
         [](Zk55& d) {
             d.setPositionControllerParams(1, 2, 3, 4);
             d.setProfileVelocity(5);
         },
         block(32, 0x10, {f1, f2, f3, f4, f5, zero})},
        {2,
         [](Zk55& d) {
             d.setVelocityControllerParams(4, 3, 2, 1);
             d.velocityTarget = -1;
         },
         block(32, 0x11, {f4, f3, f2, f1, nan, fMinus1})},
        {8,
         [](Zk55& d) {
             d.setVelocityControllerParams(4, 3, 2, 1);
             d.setMaxTorque(2.5);
         },
         block(32, 0x11, {f4, f3, f2, f1, f2_5, zero})},
        {3,
         [](Zk55& d) {
             d.setImpedanceControllerParams(0.25, 0.125);
             d.positionTarget = 2;
             d.velocityTarget = 1;
             d.torqueTarget = 3;
         },
         block(32, 0x12, {f0_25, f0_125, f2, f1, f3, nan})},
        {4,
         [](Zk55& d) {
             d.setImpedanceControllerParams(0.25, 0.125);
             d.setMaxTorque(2.5);
         },
         block(32, 0x12, {f0_25, f0_125, zero, zero, zero, f2_5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Zk55 drive = driveIn(c.mode);
        c.adjust(drive);
        EXPECT_EQ(nextCycle(drive), c.expected);
        // Both flags must be down after the regulator cycle, and byte 3, the frame id, must show
        // the following cycle back on 0x14.
        EXPECT_FALSE(drive.regulatorsAdjusted);
        EXPECT_FALSE(drive.velocityRegulatorAdjusted);
        EXPECT_EQ(nextCycle(drive)[3], 0x14);
    }
}

// With both flags up, position mode sends 0x10 first and 0x11 on the next cycle. Slot 6 is zero in
// both because no target was set, and slot 5 stays nan because no limit was set.
TEST(Zk55CommandBlock, PositionModeSendsBothPendingRegulatorsOnePerCycle) {
    Zk55 drive = driveIn(1);
    drive.setVelocityControllerParams(4, 3, 2, 1);
    drive.setPositionControllerParams(1, 2, 3, 4);
    EXPECT_EQ(nextCycle(drive), block(32, 0x10, {f1, f2, f3, f4, nan, zero}));
    EXPECT_EQ(nextCycle(drive), block(32, 0x11, {f4, f3, f2, f1, nan, zero}));
    EXPECT_EQ(nextCycle(drive), block(28, 0x14, {zero, zero, zero, nan, nan, nan}));
}

// The velocity flag alone is enough for position mode to send 0x11, and regulatorsAdjusted, never
// raised, stays down.
TEST(Zk55CommandBlock, PositionModeWithOnlyTheVelocityFlagSendsTheVelocityBlock) {
    Zk55 drive = driveIn(1);
    drive.setVelocityControllerParams(4, 3, 2, 1);
    EXPECT_EQ(nextCycle(drive)[3], 0x11);
    EXPECT_FALSE(drive.regulatorsAdjusted);
}

// In impedance mode, setPositionControllerParams raises the flag but the block sent is 0x12 with
// the impedance gains set earlier; the position gains 1 to 4 appear nowhere.
TEST(Zk55CommandBlock, ImpedanceModeSendsImpedanceParametersWhenPositionOnesChange) {
    Zk55 drive = driveIn(3);
    drive.setImpedanceControllerParams(0.25, 0.125);
    nextCycle(drive);
    drive.setPositionControllerParams(1, 2, 3, 4);
    EXPECT_EQ(nextCycle(drive), block(32, 0x12, {f0_25, f0_125, zero, zero, zero, nan}));
}

// Velocity mode ignores regulatorsAdjusted and keeps it up. After the switch to impedance that
// flag yields 0x12, while the velocity flag, which impedance does not use, waits until velocity
// mode sends 0x11.
TEST(Zk55CommandBlock, FlagsAModeDoesNotSendWaitForAModeThatDoes) {
    Zk55 drive = driveIn(2);
    drive.setPositionControllerParams(1, 2, 3, 4);
    EXPECT_EQ(nextCycle(drive)[3], 0x14);
    EXPECT_TRUE(drive.regulatorsAdjusted);
    drive.__setControlMode(zelvik::ZK55_MODE_IMPEDANCE);
    drive.setVelocityControllerParams(4, 3, 2, 1);
    EXPECT_EQ(nextCycle(drive)[3], 0x12);
    EXPECT_EQ(nextCycle(drive)[3], 0x14);
    EXPECT_TRUE(drive.velocityRegulatorAdjusted);
    drive.__setControlMode(zelvik::ZK55_MODE_VELOCITY);
    EXPECT_EQ(nextCycle(drive)[3], 0x11);
}

// Idle rewrites only the length and frame id, so the payload of the earlier 0x11 block is still in
// place.
TEST(Zk55CommandBlock, IdleKeepsThePayloadOfTheBlockBefore) {
    Zk55 drive = driveIn(2);
    drive.setVelocityControllerParams(4, 3, 2, 1);
    nextCycle(drive);
    drive.__setControlMode(zelvik::ZK55_MODE_IDLE);
    EXPECT_EQ(nextCycle(drive), block(2, 0x05, {f4, f3, f2, f1, nan, zero}));
}

// For modes 5, 6, 9 and 255 a cycle runs the hook once and writes nothing. A fresh drive shows
// only its id bytes, and a used drive keeps its last frame byte for byte with its velocity flag
// still pending.
TEST(Zk55CommandBlock, ModesWithoutABlockLeaveItUnchangedButRunTheHook) {
    for (uint8_t mode : {5, 6, 9, 255}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Zk55 fresh = driveIn(mode);
        int hookRuns = 0;
        fresh.commandHook = [&hookRuns] { ++hookRuns; };
        // The id bytes are present before any cycle, so the constructor writes them into the
        // frame.
        Bytes untouched = {0x2A, 0x01};
        untouched.resize(36, 0);
        EXPECT_EQ(nextCycle(fresh), untouched);
        EXPECT_EQ(hookRuns, 1);

        Zk55 used = driveIn(2);
        const Bytes before = nextCycle(used);
        used.__setControlMode(static_cast<Zk55Mode_E>(mode));
        used.setVelocityControllerParams(1, 1, 1, 1);
        EXPECT_EQ(nextCycle(used), before);
        EXPECT_TRUE(used.velocityRegulatorAdjusted);
    }
}

// The hook's change to velocityTarget lands in the first slot of the same cycle's block.
TEST(Zk55CommandBlock, CommandHookRunsBeforeTheBlockIsBuilt) {
    Zk55 drive = driveIn(2);
    drive.commandHook = [&drive] { drive.velocityTarget = 1; };
    EXPECT_EQ(nextCycle(drive), block(28, 0x14, {f1, zero, zero, nan, nan, nan}));
}

// A null command hook must not be called, and the cycle must not throw.
TEST(Zk55CommandBlock, EmptyHookIsSkipped) {
    Zk55 drive(id);
    drive.commandHook = nullptr;
    drive.responseHook = nullptr;
    EXPECT_NO_THROW(drive.__updateCommandFrame());
}

// A reply block as it stands in an update reply: status 0x9234 (bit 15 set),
// byte 0x07, the floats 1 to 5, then bytes the drive object does not read.
Bytes replyBlock(uint16_t canId, uint8_t frameId) {
    // Id low byte first, a zero, the frame id, the status low byte first (0x34, 0x92 giving
    // 0x9234), then the byte read as reg807.
    Bytes b = {static_cast<uint8_t>(canId),
               static_cast<uint8_t>(canId >> 8),
               0x00,
               frameId,
               0x34,
               0x92,
               0x07};
    for (const Bytes& v : {f1, f2, f3, f4, f5}) {
        b.insert(b.end(), v.begin(), v.end());
    }
    // The unread tail is filled with 0xEE rather than zero, so a read past the five floats would
    // show up as a wrong value.
    b.resize(36, 0xEE);
    return b;
}

// The blocks stand at 1 + 36 * i in the update reply, so at odd addresses.
struct UpdateReply {
    // The first block stays zeroed and the second starts at byte 37; only the second is handed to
    // the drive.
    explicit UpdateReply(const Bytes& second) {
        bytes.resize(1 + 2 * 36, 0);
        std::copy(second.begin(), second.end(), bytes.begin() + 1 + 36);
    }
    zelvik::StdZk55ResponseFrame_t* secondBlock() {
        // The pointer is deliberately unaligned, so __updateResponseData must read the fields
        // without assuming alignment.
        return reinterpret_cast<zelvik::StdZk55ResponseFrame_t*>(bytes.data() + 1 + 36);
    }
    Bytes bytes;
};

TEST(Zk55ReplyBlock, TakesEveryStateFieldAndRoutesBit15ByMode) {
    struct Case {
        uint8_t mode;
        uint8_t positionBit;
        uint8_t velocityBit;
    };
    // Bit 15 of the status goes to positionModeBit15 only in modes 1 and 7 and to
    // velocityModeBit15 only in modes 2 and 8; every other mode sets neither.
    const std::vector<Case> cases = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 0, 0}, {4, 0, 0},
                                     {5, 0, 0}, {6, 0, 0}, {7, 1, 0}, {8, 0, 1}, {9, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Zk55 drive = driveIn(c.mode);
        int hookRuns = 0;
        drive.responseHook = [&hookRuns] { ++hookRuns; };
        UpdateReply reply(replyBlock(id, 0xA0));
        drive.__updateResponseData(reply.secondBlock());
        // The five floats land in the order reg63, reg62, reg64, reg24, reg23, and the hook runs
        // exactly once per accepted block.
        EXPECT_EQ(drive.state.status, 0x9234);
        EXPECT_EQ(drive.state.reg807, 0x07);
        EXPECT_EQ(drive.state.reg63, 1.0f);
        EXPECT_EQ(drive.state.reg62, 2.0f);
        EXPECT_EQ(drive.state.reg64, 3.0f);
        EXPECT_EQ(drive.state.reg24, 4.0f);
        EXPECT_EQ(drive.state.reg23, 5.0f);
        EXPECT_EQ(drive.positionModeBit15, c.positionBit);
        EXPECT_EQ(drive.velocityModeBit15, c.velocityBit);
        EXPECT_EQ(hookRuns, 1);
    }
}

TEST(Zk55ReplyBlock, ClearBit15IsCopiedAsZero) {
    Zk55 drive = driveIn(2);
    drive.velocityModeBit15 = 1;
    Bytes b = replyBlock(id, 0xA0);
    // Byte 5 is the status high byte, and 0x12 has bit 15 clear, so the copied flag must drop from
    // 1 to 0 instead of being left alone.
    b[5] = 0x12;  // status 0x1234
    UpdateReply reply(b);
    drive.__updateResponseData(reply.secondBlock());
    EXPECT_EQ(drive.velocityModeBit15, 0);
}

TEST(Zk55ReplyBlock, ForeignOrInvalidBlockChangesNothing) {
    // Three rejected blocks: the next id, frame 0xA1, and the id with its bytes swapped (0x2A00 |
    // 0x01 is 0x2A01, sent as 0x01, 0x2A). Each must leave the state at zero and the hook unrun.
    for (const Bytes& foreign :
         {replyBlock(id + 1, 0xA0), replyBlock(id, 0xA1), replyBlock(0x2A00 | (id >> 8), 0xA0)}) {
        Zk55 drive = driveIn(1);
        int hookRuns = 0;
        drive.responseHook = [&hookRuns] { ++hookRuns; };
        UpdateReply reply(foreign);
        drive.__updateResponseData(reply.secondBlock());
        EXPECT_EQ(drive.state.status, 0);
        EXPECT_EQ(drive.state.reg63, 0.0f);
        EXPECT_EQ(drive.positionModeBit15, 0);
        EXPECT_EQ(hookRuns, 0);
    }
}

TEST(Zk55ReplyBlock, StateRecordReplacesTheStateOnly) {
    Zk55 drive = driveIn(1);
    int hookRuns = 0;
    drive.responseHook = [&hookRuns] { ++hookRuns; };
    // Aggregate order reg63, reg62, reg64, reg24, reg23, reg807, status, as the checks below
    // confirm for the first, fifth, sixth and seventh fields.
    const Zk55::State record{1, 2, 3, 4, 5, 6, 0x8000};
    drive.__updateResponseData(record);
    EXPECT_EQ(drive.state.reg63, 1.0f);
    EXPECT_EQ(drive.state.reg23, 5.0f);
    EXPECT_EQ(drive.state.reg807, 6);
    EXPECT_EQ(drive.state.status, 0x8000);
    // Unlike the block overload, the State overload neither routes bit 15 (set here, in mode 1)
    // nor runs the response hook.
    EXPECT_EQ(drive.positionModeBit15, 0);
    EXPECT_EQ(hookRuns, 0);
}

}  // namespace
