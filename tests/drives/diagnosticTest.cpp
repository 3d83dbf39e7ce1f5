/*
 * Tests setupZk55DiagnosticExtended, which reads a listed drive's diagnostic registers into its
 * register mirror. DiagnosticRig lists one simulated drive and fills every register with a value
 * derived from its own number and a generation, so each mirror field can be traced to its source
 * and to the read that brought it. The read goes out as twelve fixed frames, one per group, in
 * order. A failure injected from group N must stop after frame N, print one line naming that
 * group, and leave that group and all later ones as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "simRig.h"
#include "stdoutCapture.h"

using zelvik::Zk55RegisterMirror_t;
using zelvik_test::Bytes;
using zelvik_test::diagnosticSuffixes;
using zelvik_test::SimRig;
using zelvik_test::skeldaLine;
using zelvik_test::StdoutCapture;

namespace {

constexpr uint16_t id = 12;
const uint32_t firmware = sim::versionWord(2, 4, 3, 'r');
// Exactly 24 and 8 characters, the sizes of reg10 and reg801 in the mirror, which the test
// compares by sizeof.
const std::string text24 = "ZK55 drive 24-byte text!";
const std::string text8 = "ABCDEFGH";

const std::vector<uint16_t> bytes1 = {0x004, 0x01E, 0x020, 0x025, 0x026,
                                      0x160, 0x803, 0x804, 0x808};
const std::vector<uint16_t> bytes2 = {0x003, 0x018, 0x01D, 0x805};
const std::vector<uint16_t> ints4 = {0x002, 0x011, 0x022, 0x800, 0x809, 0x80A,
                                     0x80B, 0x80C, 0x80D, 0x80E, 0x810};
const std::vector<uint16_t> floats = {0x012, 0x016, 0x017, 0x019, 0x01A, 0x01B, 0x01C, 0x021,
                                      0x023, 0x024, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105,
                                      0x110, 0x111, 0x112, 0x113, 0x114, 0x115, 0x120, 0x121,
                                      0x122, 0x123, 0x700, 0x806, 0x807};

// Every diagnostic register gets a value that names it, shifted by `generation`
// so that a later read is told apart from an earlier one.
void fillRegisters(sim::Drive& drive, uint8_t generation) {
    // One-byte registers keep only the low byte of reg + generation, so 0x160 is stored as 0x60,
    // which groupHolds checks for reg160.
    for (uint16_t reg : bytes1) {
        drive.setRegister(reg, {static_cast<uint8_t>(reg + generation)});
    }
    for (uint16_t reg : bytes2) {
        drive.setRegisterU32(reg, reg + generation);
    }
    for (uint16_t reg : ints4) {
        // Four-byte values are lifted by 0xA0000000 so the top byte is not zero and a value cut
        // short would not match; register 0x800 holds 0xA0000800.
        drive.setRegisterU32(reg, 0xA0000000u + reg + generation);
    }
    for (uint16_t reg : floats) {
        // Float values carry a .5, so register 0x016 holds 22.5 and only a value read back as a
        // float matches.
        drive.setRegisterFloat(reg, reg + 0.5f + generation);
    }
    // The two text registers are set whole and do not change with generation.
    drive.setRegister(0x010, Bytes(text24.begin(), text24.end()));
    drive.setRegister(0x801, Bytes(text8.begin(), text8.end()));
}

// Drive 12, 10 ms told to the adapter as 7; each read frame names its
// registers, each followed by as many zero bytes as its value is long.
const std::vector<Bytes> twelveReads = {
    {4,    62, 7, 12, 0,    0x41, 0x00, 0x10, 0x00, 0, 0,    0,    0, 0, 0, 0,    0,
     0,    0,  0, 0,  0,    0,    0,    0,    0,    0, 0,    0,    0, 0, 0, 0,    0x00,
     0x08, 0,  0, 0,  0,    0x01, 0x08, 0,    0,    0, 0,    0,    0, 0, 0, 0x02, 0x08,
     0,    0,  0, 0,  0x1B, 0x00, 0,    0,    0,    0, 0x1C, 0x00, 0, 0, 0, 0},
    {4,    60,   7,    12,   0,    0x41, 0x00, 0x16, 0x00, 0,    0, 0,    0,    0x11, 0x00, 0,    0,
     0,    0,    0x12, 0x00, 0,    0,    0,    0,    0x17, 0x00, 0, 0,    0,    0,    0x04, 0x08, 0,
     0x03, 0x00, 0,    0,    0x18, 0x00, 0,    0,    0x02, 0x00, 0, 0,    0,    0,    0x05, 0x08, 0,
     0,    0x06, 0x08, 0,    0,    0,    0,    0x1D, 0x00, 0,    0, 0x03, 0x08, 0},
    {4, 53,   7,    12, 0,    0x41, 0x00, 0x1A, 0x00, 0, 0,    0,    0, 0x19, 0x00,
     0, 0,    0,    0,  0x20, 0x00, 0,    0x21, 0x00, 0, 0,    0,    0, 0x22, 0x00,
     0, 0,    0,    0,  0x07, 0x08, 0,    0,    0,    0, 0x08, 0x08, 0, 0x04, 0x00,
     0, 0x24, 0x00, 0,  0,    0,    0,    0x23, 0x00, 0, 0,    0,    0},
    {4,    41,   7,    12,   0, 0x41, 0x00, 0x25, 0x00, 0,    0x00, 0x01, 0,    0,    0, 0,
     0x01, 0x01, 0,    0,    0, 0,    0x02, 0x01, 0,    0,    0,    0,    0x03, 0x01, 0, 0,
     0,    0,    0x04, 0x01, 0, 0,    0,    0,    0x05, 0x01, 0,    0,    0,    0},
    {4, 44, 7,    12,   0,    0x41, 0x00, 0x09, 0x08, 0,    0,    0, 0, 0x0A, 0x08, 0,    0,
     0, 0,  0x0B, 0x08, 0,    0,    0,    0,    0x0C, 0x08, 0,    0, 0, 0,    0x0D, 0x08, 0,
     0, 0,  0,    0x0E, 0x08, 0,    0,    0,    0,    0x10, 0x08, 0, 0, 0,    0},
    {4, 5, 7, 12, 0, 0x41, 0x00, 0x26, 0x00, 0},
    {4, 5, 7, 12, 0, 0x41, 0x00, 0x1E, 0x00, 0},
    {4, 8, 7, 12, 0, 0x41, 0x00, 0x00, 0x07, 0, 0, 0, 0},
    {4, 14, 7, 12, 0, 0x41, 0x00, 0x11, 0x01, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 0},
    {4, 26, 7, 12,   0,    0x41, 0x00, 0x14, 0x01, 0,    0,    0, 0, 0x15, 0x01, 0,
     0, 0,  0, 0x12, 0x01, 0,    0,    0,    0,    0x13, 0x01, 0, 0, 0,    0},
    {4, 26, 7, 12,   0,    0x41, 0x00, 0x21, 0x01, 0,    0,    0, 0, 0x22, 0x01, 0,
     0, 0,  0, 0x23, 0x01, 0,    0,    0,    0,    0x20, 0x01, 0, 0, 0,    0},
    {4, 5, 7, 12, 0, 0x41, 0x00, 0x60, 0x01, 0},
};

// One field of each read group, and the value the drive gave it.
bool groupHolds(const Zk55RegisterMirror_t& m, int group, uint8_t generation) {
    // g turns the generation into a float so the float cases compare float sums; group 4 at
    // generation 1 wants reg105 to be 0x105 + 1.5.
    const float g = generation;
    switch (group) {
        case 1:
            return m.reg800 == 0xA0000800u + generation;
        case 2:
            return m.canDataRate == 0xA0000002u + generation;
        case 3:
            return m.reg22 == 0xA0000022u + generation;
        case 4:
            return m.reg105 == 0x105 + 0.5f + g;
        case 5:
            return m.reg810 == 0xA0000810u + generation;
        case 6:
            return m.outputEncoderCalibrationMode == 0x26 + generation;
        case 7:
            return m.motorCalibrationMode == 0x1E + generation;
        case 8:
            return m.shuntResistance == 0x700 + 0.5f + g;
        case 9:
            return m.positionLimit110 == 0x110 + 0.5f + g;
        case 10:
            return m.motionLimit113 == 0x113 + 0.5f + g;
        case 11:
            return m.accelerationControl120 == 0x120 + 0.5f + g;
        // Group 12 and any other number check reg160, whose one byte wraps with the generation.
        default:
            return m.reg160 == static_cast<uint8_t>(0x60 + generation);
    }
}

// Lists one drive on both the simulated adapter and Skelda, then fills its registers; the
// listing's output goes into a discarded capture and the adapter log is cleared, so frames() holds
// only what the test itself causes.
struct DiagnosticRig : SimRig {
    DiagnosticRig() : drive(adapter.addDrive(id, 1, firmware)) {
        zelvik_test::StdoutCapture quiet;
        skelda->addZk55(id, true);
        fillRegisters(drive, 0);
        adapter.log().clear();
    }
    // Looks the drive up on every call, so it throws a const char* if the id is not listed.
    Zk55RegisterMirror_t& mirror() { return skelda->getZk55FromList(id).registerMirror; }
    sim::Drive& drive;
};

TEST(ExtendedDiagnostic, ReadsTwelveGroupsInFixedFramesIntoTheMirror) {
    DiagnosticRig rig;
    StdoutCapture out;
    EXPECT_TRUE(rig.skelda->setupZk55DiagnosticExtended(id));
    EXPECT_EQ(out.text(), "");
    // The frames must match twelveReads byte for byte and in order, one per group.
    EXPECT_EQ(rig.frames(), twelveReads);

    const Zk55RegisterMirror_t& m = rig.mirror();
    EXPECT_EQ(m.firmwareVersion.word(), firmware);
    EXPECT_EQ(std::string(m.reg10, sizeof m.reg10), text24);
    EXPECT_EQ(std::string(m.reg801, sizeof m.reg801), text8);
    EXPECT_EQ(m.reg800, 0xA0000800u);
    EXPECT_EQ(m.reg1B, 0x01B + 0.5f);
    EXPECT_EQ(m.reg1C, 0x01C + 0.5f);

    EXPECT_EQ(m.currentLimit, 0x016 + 0.5f);
    EXPECT_EQ(m.reg11, 0xA0000011u);
    EXPECT_EQ(m.reg12, 0x012 + 0.5f);
    EXPECT_EQ(m.reg17, 0x017 + 0.5f);
    EXPECT_EQ(m.reg804, 0x04);
    EXPECT_EQ(m.canWatchdog, 0x003);
    EXPECT_EQ(m.torqueBandwidth, 0x018);
    EXPECT_EQ(m.canDataRate, 0xA0000002u);
    EXPECT_EQ(m.status, 0x805);
    EXPECT_EQ(m.reg806, 0x806 + 0.5f);
    EXPECT_EQ(m.reg1D, 0x01D);
    EXPECT_EQ(m.reg803, 0x03);

    EXPECT_EQ(m.reg1A, 0x01A + 0.5f);
    EXPECT_EQ(m.reg19, 0x019 + 0.5f);
    EXPECT_EQ(m.reg20, 0x20);
    EXPECT_EQ(m.reg21, 0x021 + 0.5f);
    EXPECT_EQ(m.reg22, 0xA0000022u);
    EXPECT_EQ(m.reg807, 0x807 + 0.5f);
    EXPECT_EQ(m.reg808, 0x08);
    EXPECT_EQ(m.canTermination, 0x04);
    EXPECT_EQ(m.reg24, 0x024 + 0.5f);
    EXPECT_EQ(m.reg23, 0x023 + 0.5f);

    EXPECT_EQ(m.reg25, 0x25);
    // reg100 to reg105 follow one another, so register 0x100 + n holds 0x100 + n + 0.5.
    const float group4[] = {m.reg100, m.reg101, m.reg102, m.reg103, m.reg104, m.reg105};
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(group4[n], 0x100 + n + 0.5f) << n;
    }
    // reg809 to reg80E likewise hold 0xA0000809 + n.
    const uint32_t group5[] = {m.reg809, m.reg80A, m.reg80B, m.reg80C, m.reg80D, m.reg80E};
    for (uint32_t n = 0; n < 6; ++n) {
        EXPECT_EQ(group5[n], 0xA0000809u + n) << n;
    }
    EXPECT_EQ(m.reg810, 0xA0000810u);

    EXPECT_EQ(m.outputEncoderCalibrationMode, 0x26);
    EXPECT_EQ(m.motorCalibrationMode, 0x1E);
    EXPECT_EQ(m.shuntResistance, 0x700 + 0.5f);
    EXPECT_EQ(m.positionLimit110, 0x110 + 0.5f);
    EXPECT_EQ(m.positionLimit111, 0x111 + 0.5f);
    EXPECT_EQ(m.motionLimit112, 0x112 + 0.5f);
    EXPECT_EQ(m.motionLimit113, 0x113 + 0.5f);
    EXPECT_EQ(m.motionLimit114, 0x114 + 0.5f);
    EXPECT_EQ(m.motionLimit115, 0x115 + 0.5f);
    EXPECT_EQ(m.accelerationControl120, 0x120 + 0.5f);
    EXPECT_EQ(m.accelerationControl121, 0x121 + 0.5f);
    EXPECT_EQ(m.accelerationControl122, 0x122 + 0.5f);
    EXPECT_EQ(m.accelerationControl123, 0x123 + 0.5f);
    EXPECT_EQ(m.reg160, 0x60);
}

TEST(ExtendedDiagnostic, FailedGroupIsNamedAndStopsTheReads) {
    for (int group = 1; group <= 12; ++group) {
        SCOPED_TRACE(group);
        DiagnosticRig rig;
        // The failed group's frame is the last one sent, so frames() counts group frames; the one
        // printed line ends with that group's suffix, and only groups before it reach the mirror.
        rig.failGenericFrom(static_cast<unsigned>(group));
        StdoutCapture out;
        EXPECT_FALSE(rig.skelda->setupZk55DiagnosticExtended(id));
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{skeldaLine("Extended diagnostic failed at ID: 12" +
                                                       diagnosticSuffixes[group - 1])}));
        EXPECT_EQ(rig.frames().size(), static_cast<size_t>(group));
        for (int other = 1; other <= 12; ++other) {
            EXPECT_EQ(groupHolds(rig.mirror(), other, 0), other < group) << "group " << other;
        }
    }
}

TEST(ExtendedDiagnostic, FailureKeepsTheValuesOfAnEarlierReadFromTheFailedGroupOn) {
    DiagnosticRig rig;
    ASSERT_TRUE(rig.skelda->setupZk55DiagnosticExtended(id));
    // The second fill uses generation 1 and the failure starts at group 8, the shunt resistance
    // read; groups 1 to 7 must show the new values while 8 to 12 keep those of the first read.
    fillRegisters(rig.drive, 1);
    rig.failGenericFrom(8);
    StdoutCapture out;
    EXPECT_FALSE(rig.skelda->setupZk55DiagnosticExtended(id));
    EXPECT_EQ(out.text(),
              "[SKELDA] Extended diagnostic failed at ID: 12 while reading "
              "shuntResistance register\n");
    for (int group = 1; group <= 12; ++group) {
        EXPECT_TRUE(groupHolds(rig.mirror(), group, group < 8 ? 1 : 0)) << group;
    }
}

TEST(ExtendedDiagnostic, FailureOfTheFirstGroupLeavesTheWholeMirror) {
    DiagnosticRig rig;
    unsigned char before[sizeof(Zk55RegisterMirror_t)];
    // A raw copy of the whole mirror, compared byte for byte after the failed call, shows that a
    // failure in group 1 changes nothing.
    std::memcpy(before, &rig.mirror(), sizeof before);
    rig.failGenericFrom(1);
    StdoutCapture out;
    EXPECT_FALSE(rig.skelda->setupZk55DiagnosticExtended(id));
    EXPECT_EQ(std::memcmp(before, &rig.mirror(), sizeof before), 0);
}

TEST(ExtendedDiagnostic, SilentAdapterObjectFailsWithoutALine) {
    // A rig built with false makes Skelda print nothing, even for a failure part way through.
    SimRig rig(false);
    rig.listedDrive(id);
    rig.failGenericFrom(3);
    StdoutCapture out;
    EXPECT_FALSE(rig.skelda->setupZk55DiagnosticExtended(id));
    EXPECT_EQ(out.text(), "");
}

TEST(ExtendedDiagnostic, UnlistedIdThrowsBeforeAnythingIsSent) {
    SimRig rig;
    rig.adapter.addDrive(id);
    StdoutCapture out;
    // getZk55FromList throws a const char*, and does so before any frame or line goes out.
    try {
        rig.skelda->setupZk55DiagnosticExtended(id);
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "getZk55FromList(id): Id not found on the list!");
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(rig.frames().empty());
}

}  // namespace
