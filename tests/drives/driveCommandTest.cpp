/*
 * Runs a table of Skelda's one-frame drive commands through a simulated adapter. Each row is
 * checked three ways: it must send exactly one register frame with its payload and print its
 * success line; it must print its failure line and return false when that frame fails; and it must
 * send the same frame silently on a Skelda built with false. Further tests cover how
 * controlZk55Mode updates the listed drive's mode, and how configZk55Can checks its ID and
 * watchdog ranges, sends one frame and reports each setting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adapterFrames.h"
#include "messages.h"
#include "register.h"
#include "simRig.h"
#include "stdoutCapture.h"

using zelvik::Skelda;
using zelvik_test::Bytes;
using zelvik_test::failed;
using zelvik_test::ok;
using zelvik_test::registerFrame;
using zelvik_test::SimRig;
using zelvik_test::skeldaLine;
using zelvik_test::StdoutCapture;

namespace {

constexpr uint16_t id = 33;

// One row per command: call runs it on the Skelda under test, payload is what registerFrame wraps
// for the expected single frame, and the texts lack the status suffix that outcome appends.
struct Command {
    std::string name;
    std::function<bool(Skelda&)> call;
    Bytes payload;
    std::string success;  // empty: the operation prints nothing
    std::string failure;
};

// A function-local static, built on first use and shared by all three table tests; the lambdas use
// the file's id, and the rows named for a drive object go through getZk55FromList, so the drive
// must be listed before call runs.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"current limit",
         [](Skelda& s) { return s.configZk55SetCurrentLimit(id, 1.5f); },
         {0x40, 0x00, 0x16, 0x00, 0x00, 0x00, 0xC0, 0x3F},
         "Setting new current limit successful at ID: 33",
         "Setting new current limit failed at ID: 33"},
        {"torque bandwidth",
         [](Skelda& s) { return s.configZk55TorqueBandwidth(id, 300); },
         {0x40, 0x00, 0x18, 0x00, 0x2C, 0x01, 0x85, 0x00, 0x01},
         "Bandwidth succesfully changed at ID: 33",
         "Bandwidth change failed at ID: 33"},
        {"mode",
         [](Skelda& s) { return s.controlZk55Mode(id, zelvik::ZK55_MODE_VELOCITY); },
         {0x40, 0x00, 0x40, 0x01, 0x02},
         "Setting control mode successful at ID: 33",
         "Setting control mode failed at ID: 33"},
        {"mode of a drive object",
         [](Skelda& s) { return s.controlZk55Mode(s.getZk55FromList(id), zelvik::ZK55_MODE_5); },
         {0x40, 0x00, 0x40, 0x01, 0x05},
         "Setting control mode successful at ID: 33",
         "Setting control mode failed at ID: 33"},
        {"enable",
         [](Skelda& s) { return s.controlZk55Enable(id, true); },
         {0x40, 0x00, 0x42, 0x01, 0x27, 0x00},
         "Enabling successful at ID: 33",
         "Enabling/Disabling failed at ID: 33"},
        {"disable a drive object",
         [](Skelda& s) { return s.controlZk55Enable(s.getZk55FromList(id), false); },
         {0x40, 0x00, 0x42, 0x01, 0x40, 0x00},
         "Disabling successful at ID: 33",
         "Enabling/Disabling failed at ID: 33"},
        {"clear errors",
         [](Skelda& s) { return s.setupZk55ClearErrors(id); },
         {0x40, 0x00, 0x8A, 0x00, 0x01},
         "",
         ""},
        {"clear warnings",
         [](Skelda& s) { return s.setupZk55ClearWarnings(id); },
         {0x40, 0x00, 0x89, 0x00, 0x01},
         "",
         ""},
        {"save",
         [](Skelda& s) { return s.configZk55Save(id); },
         {0x40, 0x00, 0x80, 0x00, 0x01},
         "Saving in flash successful at ID: 33",
         "Saving in flash failed at ID: 33"},
        {"main encoder test",
         [](Skelda& s) { return s.setupZk55TestMainEncoder(id); },
         {0x40, 0x00, 0x81, 0x00, 0x01},
         "Main encoder test in progress at ID: 33",
         "Main encoder test failed at ID: 33"},
        {"output encoder test",
         [](Skelda& s) { return s.setupZk55TestOutputEncoder(id); },
         {0x40, 0x00, 0x82, 0x00, 0x01},
         "Output encoder test in progress at ID: 33",
         "Output encoder test failed at ID: 33"},
        {"calibration",
         [](Skelda& s) { return s.setupZk55Calibration(id); },
         {0x40, 0x00, 0x83, 0x00, 0x01},
         "Starting calibration at ID: 33",
         "Starting calibration failed at ID: 33"},
        {"output calibration",
         [](Skelda& s) { return s.setupZk55CalibrationOutput(id); },
         {0x40, 0x00, 0x84, 0x00, 0x01},
         "Starting output encoder calibration at ID: 33",
         "Starting output encoder calibration failed at ID: 33"},
        {"reset",
         [](Skelda& s) { return s.setupZk55PerformReset(id); },
         {0x40, 0x00, 0x88, 0x00, 0x01},
         "Reset in progress at ID: 33",
         "Reset failed at ID: 33"},
        {"blink",
         [](Skelda& s) { return s.configZk55Blink(id); },
         {0x40, 0x00, 0x8B, 0x00, 0x01},
         "LEDs blining at ID:33",
         "Blinking failed at ID: 33"},
        {"zero",
         [](Skelda& s) { return s.controlZk55SetEncoderZero(id); },
         {0x40, 0x00, 0x8C, 0x00, 0x01},
         "Setting new zero position successful at ID: 33",
         "Setting new zero position failed at ID: 33"},
        {"zero of a drive object",
         [](Skelda& s) { return s.controlZk55SetEncoderZero(s.getZk55FromList(id)); },
         {0x40, 0x00, 0x8C, 0x00, 0x01},
         "Setting new zero position successful at ID: 33",
         "Setting new zero position failed at ID: 33"},
        {"any one-shot register",
         [](Skelda& s) {
             // executeCommand takes the failure prefix before the success prefix, and the id
             // follows the prefix directly, giving "yes 33" or "no 33".
             return s.executeCommand(id, zelvik::REG_CAN_CONFIG_APPLY, "no ", "yes ");
         },
         {0x40, 0x00, 0x8D, 0x00, 0x01},
         "yes 33",
         "no 33"},
    };
    return table;
}

// An empty text expects no line at all; otherwise one line, such as "Reset in progress at ID: 33"
// followed by ok, passed through skeldaLine.
std::vector<std::string> outcome(const std::string& text, const std::string& status) {
    if (text.empty()) {
        return {};
    }
    return {skeldaLine(text + status)};
}

TEST(DriveCommands, EachSendsOneWriteFrameAndReportsTheOutcome) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        // A fresh rig per row, so no frame or printed line carries over from the row before.
        SimRig rig;
        rig.listedDrive(id);
        StdoutCapture out;
        EXPECT_TRUE(c.call(*rig.skelda));
        EXPECT_EQ(out.lines(), outcome(c.success, ok));
        EXPECT_EQ(rig.frames(), (std::vector<Bytes>{registerFrame(id, c.payload)}));
    }
}

TEST(DriveCommands, FailedExchangeGivesTheFailureLine) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.listedDrive(id);
        // Failing from the first generic frame makes the one exchange fail; exactly one frame is
        // still expected, so the test expects no retry.
        rig.failGenericFrom(1);
        StdoutCapture out;
        EXPECT_FALSE(c.call(*rig.skelda));
        EXPECT_EQ(out.lines(), outcome(c.failure, failed));
        EXPECT_EQ(rig.frames().size(), 1u);
    }
}

TEST(DriveCommands, SilentAdapterObjectSendsTheSameAndPrintsNothing) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        // Built with false, the Skelda is expected to send the very same frame and print nothing,
        // success lines included.
        SimRig rig(false);
        rig.listedDrive(id);
        StdoutCapture out;
        EXPECT_TRUE(c.call(*rig.skelda));
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(rig.frames(), (std::vector<Bytes>{registerFrame(id, c.payload)}));
    }
}

TEST(ControlZk55Mode, SetsTheDriveObjectsModeOnlyOnSuccess) {
    SimRig rig;
    rig.listedDrive(id);
    StdoutCapture out;
    zelvik::Zk55& drive = rig.skelda->getZk55FromList(id);
    // The failed call must leave the drive in IDLE, its mode when listed; only the next,
    // successful call sets IMPEDANCE on the same object.
    rig.failGenericFrom(1);
    EXPECT_FALSE(rig.skelda->controlZk55Mode(id, zelvik::ZK55_MODE_IMPEDANCE));
    EXPECT_EQ(drive.controlMode, zelvik::ZK55_MODE_IDLE);
    EXPECT_TRUE(rig.skelda->controlZk55Mode(id, zelvik::ZK55_MODE_IMPEDANCE));
    EXPECT_EQ(drive.controlMode, zelvik::ZK55_MODE_IMPEDANCE);
}

TEST(ControlZk55Mode, UnlistedIdThrowsBeforeAnythingHappens) {
    SimRig rig;
    // Known to the adapter but not listed by Skelda, so the lookup throws before any line or
    // frame.
    rig.adapter.addDrive(id);
    StdoutCapture out;
    try {
        rig.skelda->controlZk55Mode(id, zelvik::ZK55_MODE_POSITION);
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "getZk55FromList(id): Id not found on the list!");
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(rig.frames().empty());
}

TEST(ConfigZk55Can, WritesTheCanSettingsInOneFrameAndReportsThem) {
    SimRig rig;
    // Drive 5 is only on the adapter, not on Skelda's list; the CAN change is expected to work on
    // it anyway.
    rig.adapter.addDrive(5);
    StdoutCapture out;
    EXPECT_TRUE(rig.skelda->configZk55Can(5, 20, zelvik::BAUD_2M, 100, true));
    // The settings go out in one frame, and the report then gives one line per setting before the
    // success line.
    EXPECT_EQ(rig.frames(),
              (std::vector<Bytes>{registerFrame(
                  5, {0x40, 0x00, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x80, 0x84,
                      0x1E, 0x00, 0x03, 0x00, 0x64, 0x00, 0x04, 0x00, 0x01, 0x8D, 0x00, 0x01})}));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               skeldaLine("Drive ID: 5 was changed to ID: 20"),
                               skeldaLine("It's baudrate is now 2Mbps"),
                               skeldaLine("It's CAN timeout (watchdog) is now 100ms"),
                               skeldaLine("It's CAN termination resistor is enabled"),
                               skeldaLine("CAN config change successful!" + ok),
                           }));
    // Afterwards the simulated drive answers at 20, while Skelda's own bus rate stays at BAUD_1M:
    // only the drive's settings change.
    EXPECT_NE(rig.adapter.findDrive(20), nullptr);
    EXPECT_EQ(rig.skelda->getCurrentBaudrate(), zelvik::BAUD_1M);
}

TEST(ConfigZk55Can, ZeroWatchdogAndNoTerminationReadDisabled) {
    SimRig rig;
    rig.adapter.addDrive(5);
    StdoutCapture out;
    EXPECT_TRUE(rig.skelda->configZk55Can(5, 2000, zelvik::BAUD_8M, 0, false));
    const Bytes frame = rig.frames().at(0);
    // Each offset adds 5 for the bytes ahead of the payload; the slices are compared as raw bytes.
    EXPECT_EQ(Bytes(frame.begin() + 5 + 4, frame.begin() + 5 + 8), (Bytes{0xD0, 0x07, 0x00, 0x00}));
    EXPECT_EQ(Bytes(frame.begin() + 5 + 10, frame.begin() + 5 + 14),
              (Bytes{0x00, 0x12, 0x7A, 0x00}));
    EXPECT_EQ(out.lines().at(1), skeldaLine("It's baudrate is now 8Mbps"));
    // A watchdog of 0 is reported as disabled rather than as 0ms.
    EXPECT_EQ(out.lines().at(2), skeldaLine("It's CAN timeout (watchdog) is now disabled"));
    EXPECT_EQ(out.lines().at(3), skeldaLine("It's CAN termination resistor is disabled"));
}

TEST(ConfigZk55Can, RefusesIdsOutsideTenToTwoThousandWithoutSending) {
    SimRig rig;
    rig.adapter.addDrive(5);
    StdoutCapture out;
    // 9 and 2001 lie just outside the accepted 10 to 2000; both give the same refusal line and
    // send nothing, and 10 itself is accepted.
    EXPECT_FALSE(rig.skelda->configZk55Can(5, 9, zelvik::BAUD_1M, 0, false));
    EXPECT_FALSE(rig.skelda->configZk55Can(5, 2001, zelvik::BAUD_1M, 0, false));
    const std::string refusal = skeldaLine(
        "CAN config change failed, ID out of range! Please use a valid ID [10-2000]" + failed);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{refusal, refusal}));
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_TRUE(rig.skelda->configZk55Can(5, 10, zelvik::BAUD_1M, 0, false));
}

TEST(ConfigZk55Can, RefusesAWatchdogTheRegisterCannotHold) {
    SimRig rig;
    rig.adapter.addDrive(5);
    StdoutCapture out;
    // 65536 is refused and 65535 accepted, so the watchdog must fit in 16 bits.
    EXPECT_FALSE(rig.skelda->configZk55Can(5, 20, zelvik::BAUD_1M, 65536, false));
    // Only the start of the last line is checked.
    EXPECT_EQ(out.lines().back().find("[SKELDA] CAN config change failed"), 0u);
    EXPECT_TRUE(rig.frames().empty());
    EXPECT_TRUE(rig.skelda->configZk55Can(5, 20, zelvik::BAUD_1M, 65535, false));
}

TEST(ConfigZk55Can, FailedExchangeIsReported) {
    SimRig rig;
    StdoutCapture out;
    // No drive is on the adapter, so the exchange fails and only the failure line appears, none of
    // the per-setting lines.
    EXPECT_FALSE(rig.skelda->configZk55Can(5, 20, zelvik::BAUD_1M, 10, true));
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{skeldaLine("CAN config change failed!" + failed)}));
}

}  // namespace
