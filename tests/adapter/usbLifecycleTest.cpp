/*
 * Runs Skelda start-up over USB against simulated adapters, each started as a separate process at
 * /dev/ttyACM<index> with its own serial and its own drive list. Each test starts the simulators
 * first and then builds adapters from the bus type alone. It then compares the Skelda lines,
 * device ids, ping results and the instances list.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakeUdev.h"
#include "messages.h"
#include "recordingBus.h"
#include "simProcess.h"
#include "skelda.h"
#include "stdoutCapture.h"

using zelvik::Skelda;
using zelvik_test::SimProcess;
using zelvik_test::StdoutCapture;

namespace {

// The options of a simulated adapter at /dev/ttyACM<index>.
std::vector<std::string> adapterAt(int index, const std::string& serial,
                                   const std::vector<std::string>& extra = {}) {
    // Options from the caller follow the serial and link options, in the order given.
    std::vector<std::string> args = {"--serial", serial, "--link",
                                     "/dev/ttyACM" + std::to_string(index)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> skeldaLines(const StdoutCapture& out) {
    std::vector<std::string> lines;
    for (const std::string& line : out.lines()) {
        // rfind at position 0 matches only a leading prefix, so output from other sources in the
        // capture is dropped.
        if (line.rfind("[SKELDA] ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class UsbLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        zelvik_test::requirePrivateDev();
        zelvik_test::clearFakeLogs();
    }
};

TEST_F(UsbLifeCycle, StartUpOverTheSimulatedAdapter) {
    SimProcess sim(adapterAt(0, "SIMA0001", {"--drive", "10"}));
    StdoutCapture out;
    Skelda adapter(zelvik::BAUD_1M, true, zelvik::USB, "");
    EXPECT_EQ(skeldaLines(out),
              (std::vector<std::string>{
                  "[SKELDA] Skelda library version: v3.5.4",
                  "[SKELDA] Device firmware version: v2.4.0",
                  "[SKELDA] Skelda at /dev/ttyACM0, ID: 0x1ae641c0b737f0 ready (USB)",
              }));
    // getDeviceId returns the same value that the ready line prints in hex.
    EXPECT_EQ(adapter.getDeviceId(), 0x1ae641c0b737f0u);
    EXPECT_EQ(adapter.ping(), (std::vector<unsigned short>{10}));
}

TEST_F(UsbLifeCycle, OutdatedAdapterIsRefused) {
    // The same refusal as in the RecordingBus test, seen here through a simulator that reports
    // version 2.1.0r.
    SimProcess sim(adapterAt(0, "SIMA0001", {"--adapter-version", "2.1.0r"}));
    StdoutCapture out;
    try {
        Skelda adapter(zelvik::BAUD_1M, true, zelvik::USB, "");
        ADD_FAILURE() << "an out-dated adapter was accepted";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Failed to set up Skelda baudrate!");
    }
    const auto lines = skeldaLines(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "[SKELDA] Your Skelda device firmware seems to be out-dated. Please see the manual "
              "for intructions on how to update.");
    EXPECT_EQ(lines[2], "[SKELDA] Failed to set up Skelda baudrate @1Mbps!" + zelvik_test::failed);
    EXPECT_TRUE(Skelda::instances.empty());
}

TEST_F(UsbLifeCycle, EachObjectTakesAnAdapterOfItsOwn) {
    SimProcess first(adapterAt(0, "SIMA0001", {"--drive", "10"}));
    SimProcess second(adapterAt(1, "SIMB0002", {"--drive", "20"}));
    StdoutCapture out;
    // Two objects on two simulators get different ids and each pings only its own drive; a third
    // finds no adapter free and throws before being listed.
    Skelda one(zelvik::BAUD_1M, false, zelvik::USB, "");
    Skelda two(zelvik::BAUD_1M, false, zelvik::USB, "");
    EXPECT_EQ(one.getDeviceId(), 0x1ae641c0b737f0u);
    EXPECT_EQ(two.getDeviceId(), 0x1ae641c0c95072u);
    EXPECT_EQ(one.ping(), (std::vector<unsigned short>{10}));
    EXPECT_EQ(two.ping(), (std::vector<unsigned short>{20}));
    try {
        Skelda three(zelvik::BAUD_1M, false, zelvik::USB, "");
        ADD_FAILURE() << "a third object found an adapter";
    } catch (const char* text) {
        EXPECT_STREQ(text, "[USB] Failed to create USB object");
    }
    EXPECT_EQ(Skelda::instances, (std::vector<Skelda*>{&one, &two}));
}

TEST_F(UsbLifeCycle, AdapterLeftByADestroyedObjectIsFreeAgain) {
    SimProcess sim(adapterAt(0, "SIMA0001"));
    StdoutCapture out;
    { Skelda first(zelvik::BAUD_1M, false, zelvik::USB, ""); }
    Skelda again(zelvik::BAUD_1M, false, zelvik::USB, "");
    EXPECT_EQ(again.getDeviceId(), 0x1ae641c0b737f0u);
}

}  // namespace
